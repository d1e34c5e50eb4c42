#include "ThreadInbox.h"

#include <QSocketNotifier>

#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace platform {

struct TThreadInbox::TShared {
    std::mutex Mutex;
    std::deque<std::function<void()>> Actions;
    bool Open = true;
    int Event = -1;
    ~TShared() {
        if (Event >= 0)
            close(Event);
    }
};

TThreadInbox::TThreadInbox(QObject* parent)
    : QObject(parent), FShared(std::make_shared<TShared>()) {
    FShared->Event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FNotifier = new QSocketNotifier(FShared->Event, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { Drain(); });
}

TThreadInbox::~TThreadInbox() {
    std::lock_guard lock(FShared->Mutex);
    FShared->Open = false;
    FShared->Actions.clear();
}

TThreadInbox::TPost TThreadInbox::Poster() const {
    return [shared = FShared](std::function<void()> action) {
        std::lock_guard lock(shared->Mutex);
        if (!shared->Open)
            return;
        shared->Actions.push_back(std::move(action));
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(shared->Event, &one, sizeof one);
    };
}

void TThreadInbox::Drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(FShared->Event, &count, sizeof count);
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(FShared->Mutex);
            if (FShared->Actions.empty())
                return;
            action = std::move(FShared->Actions.front());
            FShared->Actions.pop_front();
        }
        action();
    }
}

} // namespace platform
