#pragma once
// The host's thread for programs without an event loop: the component's dispatcher puts
// handler calls into a queue that the program's own thread drains, each when its delay is
// over.
#include "component/GhostScript.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

class TQueueHost {
  public:
    using Clock = std::chrono::steady_clock;

    TDispatcher Dispatcher() {
        return [this](std::function<void()> action, int delayMs) {
            std::lock_guard lock(FMutex);
            FActions.emplace_back(Clock::now() + std::chrono::milliseconds(delayMs),
                                  std::move(action));
            FChanged.notify_all();
        };
    }

    // Runs what is due until `done` holds; false when `limit` passes first. It sleeps only
    // while nothing is due, and looks at `done` again at least every 2 ms, since that may
    // turn true without an action.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            std::function<void()> action;
            {
                std::unique_lock lock(FMutex);
                const auto look = std::min(Clock::now() + std::chrono::milliseconds(2), NextDue());
                FChanged.wait_until(lock, look, [&] { return FirstDue() != FActions.end(); });
                if (const auto it = FirstDue(); it != FActions.end()) {
                    action = std::move(it->second);
                    FActions.erase(it);
                }
            }
            if (action)
                action();
        }
        return true;
    }

  private:
    using TActions = std::deque<std::pair<Clock::time_point, std::function<void()>>>;

    // The first action in the queue whose delay is over (callers hold FMutex).
    TActions::iterator FirstDue() {
        const auto now = Clock::now();
        return std::find_if(FActions.begin(), FActions.end(),
                            [&](const auto& a) { return a.first <= now; });
    }
    Clock::time_point NextDue() const {
        auto next = Clock::time_point::max();
        for (const auto& a : FActions)
            next = std::min(next, a.first);
        return next;
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    TActions FActions;
};
