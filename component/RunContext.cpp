// A run's handler calls on their way to the host's thread, and its answers.
#include "RunContext.h"

#include <algorithm>
#include <utility>

// --- The run's handler calls ----------------------------------------------------------

void TEventQueue::Push(std::function<void()> action) {
    bool wake = false;
    {
        std::lock_guard lock(FMutex);
        FActions.push_back(std::move(action));
        wake = !std::exchange(FWakePending, true);
    }
    if (wake)
        FDispatcher([self = shared_from_this()] { self->Drain(); }, 0);
}

void TEventQueue::Drain() {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(FMutex);
            if (FActions.empty()) {
                FWakePending = false;
                return;
            }
            action = std::move(FActions.front());
            FActions.pop_front();
        }
        action();
    }
}

void TEventQueue::Clear() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(FMutex);
        dropped.swap(FActions);
    }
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
    Queue->Push([self, action, answered] {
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
    });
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
