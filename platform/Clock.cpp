/*
 * Implements the clock with the steady clock for reading and single-shot Qt timers for waiting.
 * The caller of After owns the alarm, and destroying it cancels the call.
 */
#include "Clock.h"

#include <QTimer>

namespace platform {

namespace {

class TTimerAlarm final : public TClock::TAlarm {
  public:
    TTimerAlarm(TClock::TDuration delay, std::function<void()> action) : FTimer(new QTimer) {
        FTimer->setSingleShot(true);
        // The timer is its own context object, so the action runs in the timer's thread and the
        // connection goes with it.
        QObject::connect(FTimer, &QTimer::timeout, FTimer, std::move(action));
        FTimer->start(delay);
    }
    // The alarm may go inside its own call: the timer goes once that has returned.
    ~TTimerAlarm() override {
        FTimer->stop();
        FTimer->deleteLater();
    }
    TTimerAlarm(const TTimerAlarm&) = delete;
    TTimerAlarm& operator=(const TTimerAlarm&) = delete;

  private:
    // Has no parent; the destructor hands it to deleteLater.
    QTimer* FTimer;
};

class TSteadyClock final : public TClock {
  public:
    TDuration Now() const override {
        return std::chrono::duration_cast<TDuration>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    std::unique_ptr<TAlarm> After(TDuration delay, std::function<void()> action) override {
        return std::make_unique<TTimerAlarm>(delay, std::move(action));
    }
};

} // namespace

TClock& SteadyClock() {
    static TSteadyClock clock;
    return clock;
}

} // namespace platform
