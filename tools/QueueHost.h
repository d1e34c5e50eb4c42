#pragma once
// The host's thread for programs without an event loop: the component's dispatcher puts
// handler calls into a queue that the program's own thread drains, each when its delay is
// over.
#include "component/GhostScript.h"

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

    // Runs what is due until `done` holds; false when `limit` passes first.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            std::function<void()> action;
            {
                std::unique_lock lock(FMutex);
                FChanged.wait_for(lock, std::chrono::milliseconds(2));
                for (auto it = FActions.begin(); it != FActions.end(); ++it)
                    if (it->first <= Clock::now()) {
                        action = std::move(it->second);
                        FActions.erase(it);
                        break;
                    }
            }
            if (action)
                action();
        }
        return true;
    }

  private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::pair<Clock::time_point, std::function<void()>>> FActions;
};
