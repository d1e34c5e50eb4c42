/*
 * Keeps a simulated time and a sorted map of pending calls. After files a call under its deadline,
 * Advance takes the due ones out and runs them, and an alarm's destructor erases its own entry.
 * Clock and alarms meet in one shared state, which the alarms hold weakly, so an alarm may outlive
 * its clock.
 */
#include "ManualClock.h"

#include <algorithm>
#include <utility>

namespace testsupport {

struct ManualClock::TShared {
    TDuration Now{0};
    std::uint64_t NextId = 0;
    // By deadline, then in the order they were set.
    std::map<std::pair<TDuration, std::uint64_t>, std::function<void()>> Pending;
};

class ManualClock::TManualAlarm final : public TAlarm {
  public:
    TManualAlarm(std::weak_ptr<TShared> shared, std::pair<TDuration, std::uint64_t> key)
        : FShared(std::move(shared)), FKey(key) {}
    ~TManualAlarm() override {
        if (const auto shared = FShared.lock())
            shared->Pending.erase(FKey);
    }
    TManualAlarm(const TManualAlarm&) = delete;
    TManualAlarm& operator=(const TManualAlarm&) = delete;

  private:
    std::weak_ptr<TShared> FShared;
    std::pair<TDuration, std::uint64_t> FKey;
};

ManualClock::ManualClock() : FShared(std::make_shared<TShared>()) {}

ManualClock::~ManualClock() = default;

platform::TClock::TDuration ManualClock::Now() const {
    return FShared->Now;
}

std::unique_ptr<platform::TClock::TAlarm> ManualClock::After(TDuration delay,
                                                             std::function<void()> action) {
    // A negative delay counts as zero. The running number keeps keys unique, so two calls with the
    // same deadline both stay in the map.
    const std::pair key{FShared->Now + std::max(delay, TDuration(0)), FShared->NextId++};
    FShared->Pending.emplace(key, std::move(action));
    return std::make_unique<TManualAlarm>(FShared, key);
}

void ManualClock::Advance(TDuration step) {
    const TDuration until = FShared->Now + step;
    // The first entry is looked up afresh each round, because a call may add or erase entries.
    // From 0 with a step of 10, a call due at 4 that sets another 3 later sees that one run at 7,
    // before the clock ends on 10.
    while (!FShared->Pending.empty() && FShared->Pending.begin()->first.first <= until) {
        // Taken out before it runs, the function stays alive even if the call destroys its own
        // alarm, whose erase then finds nothing.
        auto due = FShared->Pending.extract(FShared->Pending.begin());
        FShared->Now = due.key().first;
        due.mapped()();
    }
    FShared->Now = until;
}

bool ManualClock::Waiting() const {
    return !FShared->Pending.empty();
}

} // namespace testsupport
