#pragma once
// A clock that moves only when the test moves it: the program's delays run out when the
// test says so, and a test that shows that nothing happens moves past the deadline
// instead of waiting for it.
#include "platform/Clock.h"

#include <cstdint>
#include <map>
#include <memory>

namespace testsupport {

class ManualClock final : public platform::TClock {
  public:
    ManualClock();
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    TDuration Now() const override;
    std::unique_ptr<TAlarm> After(TDuration delay, std::function<void()> action) override;

    // Moves the time on by `step`, making the calls that come due on the way in the order
    // of their deadlines, each with the time at its deadline (alarms set by those calls
    // included).
    void Advance(TDuration step);
    // Whether some call is pending: the program is waiting for this clock.
    bool Waiting() const;

  private:
    struct TShared;
    class TManualAlarm;
    std::shared_ptr<TShared> FShared;
};

} // namespace testsupport
