#pragma once
// The time the program's own delays are measured in (a change settling, a wait for a
// file's end), read and waited on through one interface so that the tests can move it on
// themselves instead of waiting.
#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class TClock {
  public:
    using TDuration = std::chrono::milliseconds;

    // A pending call: it is not made once the alarm is gone.
    class TAlarm {
      public:
        virtual ~TAlarm() = default;
    };

    virtual ~TClock() = default;
    // Time since some fixed moment; it never goes back.
    virtual TDuration Now() const = 0;
    // Calls `action` once on this thread when `delay` has passed.
    virtual std::unique_ptr<TAlarm> After(TDuration delay, std::function<void()> action) = 0;
};

// The machine's steady clock; its alarms are timers of the calling thread's event loop.
TClock& SteadyClock();

} // namespace platform
