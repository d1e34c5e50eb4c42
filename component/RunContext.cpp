// A run's handler calls on their way to the host's thread, and its answers.
#include "RunContext.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

// --- The run's handler calls ----------------------------------------------------------

namespace {

// What the host's thread gives a run's handler calls before its windows' turn, and how often
// it takes them while they keep coming.
constexpr std::chrono::milliseconds FrameBudget{10};
constexpr std::chrono::milliseconds FrameEvery{16};
// Calls queued beyond which the run waits for the host (a flood of console text stays in
// bounded memory), and from half of which the host takes them without waiting for its frame.
constexpr std::size_t QueueRoom = 4096;

} // namespace

void TEventQueue::Push(std::function<void()> action, bool waited) {
    bool wake = false;
    {
        std::unique_lock lock(FMutex);
        // Woken once the host has taken half, not at every call it takes.
        if (FActions.size() >= QueueRoom && !FCleared && std::this_thread::get_id() != FHost) {
            ++FWaitingForRoom;
            FRoom.wait(lock, [this] { return FActions.size() <= QueueRoom / 2 || FCleared; });
            --FWaitingForRoom;
        }
        FActions.emplace_back(std::move(action), waited);
        FWaited += waited ? 1 : 0;
        // A paced Drain is on its way; a caller that waits does not wait for it. One Drain
        // on its way at a time: the host's turn runs all it was handed, each Drain with a
        // frame's budget of its own, before its windows take input.
        wake = (!std::exchange(FWakePending, true) || (waited && FPaced) ||
                FActions.size() == QueueRoom / 2) &&
               !std::exchange(FPosted, true);
    }
    if (wake)
        FDispatcher([self = shared_from_this()] { self->Drain(); }, 0);
}

void TEventQueue::DrainLater(TClock::duration delay) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    FDispatcher([self = shared_from_this()] { self->Drain(); }, int(std::max<long>(ms.count(), 1)));
}

void TEventQueue::Drain() {
    const TClock::time_point start = FNow();
    const TClock::time_point until = start + FrameBudget;
    std::unique_lock lock(FMutex);
    FPaced = false;
    FPosted = false;
    // Soon after the last batch, and nobody waits: the rest of the frame for more to come.
    const std::size_t queued = FTaken.size() + FActions.size();
    if (queued > 0 && FWaited == 0 && FTakenWaited == 0 && !FCleared && queued < QueueRoom / 2 &&
        start < FLastBatch + FrameEvery) {
        FPaced = true;
        lock.unlock();
        DrainLater(FLastBatch + FrameEvery - start);
        return;
    }
    FLastBatch = start;
    lock.unlock();
    // Taken all at once: the run's thread goes on queueing without meeting the host's. A
    // Drain within a handler (a dialog's event loop) goes on with the same batch, in order.
    for (;;) {
        if (FTaken.empty()) {
            lock.lock();
            if (FActions.empty()) {
                FWakePending = false;
                return;
            }
            FTaken.swap(FActions);
            FTakenWaited = std::exchange(FWaited, 0);
            const bool room = FWaitingForRoom > 0;
            lock.unlock();
            if (room)
                FRoom.notify_all();
        }
        // The rest of the batch stays taken, ahead of what came since: the run's thread
        // waits for room while the host works through it, so a host slower than the run
        // holds no more than two queues' worth.
        if (FNow() >= until) {
            lock.lock();
            const bool post = !std::exchange(FPosted, true);
            lock.unlock();
            if (post)
                FDispatcher([self = shared_from_this()] { self->Drain(); }, 0);
            return;
        }
        const std::function<void()> action = std::move(FTaken.front().first);
        FTakenWaited -= FTaken.front().second ? 1 : 0;
        FTaken.pop_front();
        action();
    }
}

void TEventQueue::Clear() {
    const auto taken = std::move(FTaken);
    FTaken.clear();
    FTakenWaited = 0;
    std::deque<std::pair<std::function<void()>, bool>> dropped;
    {
        std::lock_guard lock(FMutex);
        dropped.swap(FActions);
        FWaited = 0;
        FCleared = true;
    }
    FRoom.notify_all();
}

void TRunContext::Post(std::function<void()> action) {
    if (Inline()) {
        action();
        return;
    }
    Queue->Push([self = shared_from_this(), action = std::move(action)] {
        if (!self->Delivering)
            return;
        try {
            action();
        } catch (...) {
            KeepFirst(self->HostFault, std::current_exception());
        }
    });
}

bool TRunContext::Ask(const std::function<void()>& action) {
    if (Inline()) {
        action();
        return true;
    }
    {
        std::lock_guard lock(AnswerMutex);
        if (Abandoned)
            return false;
        Answered = false;
        AskRan = false;
        AskError = nullptr;
    }
    // Answered once the call has run, or once it is dropped unrun.
    auto self = shared_from_this();
    std::shared_ptr<void> answered(nullptr, [self](void*) {
        {
            std::lock_guard lock(self->AnswerMutex);
            self->Answered = true;
        }
        self->AnswerChanged.notify_all();
    });
    Queue->Push(
        [self, action, answered] {
            if (!self->Delivering)
                return;
            {
                std::lock_guard lock(self->AnswerMutex);
                self->AskRunning = true;
            }
            std::exception_ptr error;
            try {
                action();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(self->AnswerMutex);
                self->AskRunning = false;
                self->AskRan = true;
                self->AskError = error;
            }
            self->AnswerChanged.notify_all();
        },
        true);
    answered.reset();
    std::unique_lock lock(AnswerMutex);
    // A handler that stops the run still has what it was handed until it returns.
    AnswerChanged.wait(lock, [&] { return Answered || (Abandoned && !AskRunning); });
    if (!Answered || !AskRan)
        return false;
    if (AskError)
        std::rethrow_exception(AskError);
    return true;
}

void TRunContext::Abandon() {
    Delivering = false;
    {
        std::lock_guard lock(AnswerMutex);
        Abandoned = true;
    }
    AnswerChanged.notify_all();
}

bool TRunContext::Console(THandlerOf handler, std::string& text, int len) {
    if (Inline() || WaitForConsole)
        return Ask([&] {
            if (Owner && (Owner->*handler)())
                (Owner->*handler)()(text, len);
        });
    Post([self = shared_from_this(), handler, text, len]() mutable {
        if (self->Owner && (self->Owner->*handler)())
            (self->Owner->*handler)()(text, len);
    });
    return true;
}

// Keeps the first line starting "Error: " for the host's report of a failed run.
void TRunContext::ConsoleText(std::string_view text) {
    if (!FirstErrorLine.empty())
        return;
    PartialLine.append(text);
    for (std::size_t end = PartialLine.find('\n'); end != std::string::npos;
         end = PartialLine.find('\n')) {
        std::string line = PartialLine.substr(0, end);
        PartialLine.erase(0, end + 1);
        if (line.rfind("Error: ", 0) == 0) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            FirstErrorLine = std::move(line);
            PartialLine.clear();
            return;
        }
    }
    // A line without its end stays short: only its start can matter.
    if (PartialLine.size() > 4096)
        PartialLine.erase(0, PartialLine.size() - 4096);
}
