/*
 * Carries closures from posting threads to the inbox's own thread. A poster queues under the mutex
 * and writes to an eventfd; the notifier then wakes Drain, which takes the whole queue and runs it
 * in order. The shared state is held by the inbox and its posters alike, so a poster that outlives
 * the inbox finds Open false and drops its closure.
 */
#include "ThreadInbox.h"

#include <QSocketNotifier>

#include <cstdint>
#include <deque>
#include <iterator>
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
    int Depth = 0; // batches running, one within the other (a dialog's event loop)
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

bool TThreadInbox::InBatch() const {
    return FShared->Depth > 0;
}

void TThreadInbox::Drain() {
    std::uint64_t count = 0;
    // Resets the counter before the queue is taken. The other way round, a post arriving between
    // the two steps would lose its wake-up.
    [[maybe_unused]] const auto read = ::read(FShared->Event, &count, sizeof count);
    // A closure may end the inbox itself.
    const std::shared_ptr<TShared> shared = FShared;
    // Copied because the member goes with the inbox if a closure ends it.
    const std::function<void()> batchEnd = FBatchEnd;
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(shared->Mutex);
        // Swapped out so that closures run without the mutex held and can post again themselves.
        batch.swap(shared->Actions);
    }
    // A closure that raises leaves the rest of its batch queued ahead of what came since.
    struct TRequeue {
        TShared& Shared;
        std::deque<std::function<void()>>& Rest;
        ~TRequeue() {
            if (Rest.empty())
                return;
            std::lock_guard lock(Shared.Mutex);
            if (!Shared.Open)
                return;
            Shared.Actions.insert(Shared.Actions.begin(), std::make_move_iterator(Rest.begin()),
                                  std::make_move_iterator(Rest.end()));
            // The earlier wake-up is already used up, so the requeued closures need a new one.
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = write(Shared.Event, &one, sizeof one);
        }
    } requeue{*shared, batch};
    // Declared after the requeue guard and so destroyed first: the batch end is called before
    // leftovers go back, also when a closure raises.
    struct TBatchEnd {
        TShared& Shared;
        const std::function<void()>& End;
        ~TBatchEnd() {
            --Shared.Depth;
            if (End)
                End();
        }
    } end{*shared, batchEnd};
    ++shared->Depth;
    while (!batch.empty()) {
        std::function<void()> action = std::move(batch.front());
        // Removed before it runs, so a closure that raises is not repeated: if B of A, B, C
        // throws, only C is requeued.
        batch.pop_front();
        action();
    }
}

} // namespace platform
