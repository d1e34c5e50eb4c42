// A run's handler calls on their way to the host's thread: the host is handed one drain at a
// time, however many calls come, so that each turn of its event loop runs a frame's worth, and
// a run that writes faster than the host takes it waits instead of piling calls up.
#include "component/RunContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A host that keeps what it is handed until the test runs it; what it is to run after a delay
// it keeps apart.
struct THost {
    std::mutex Mutex;
    std::vector<std::function<void()>> Now;
    std::vector<std::function<void()>> Later;
    TDispatcher Dispatcher() {
        return [this](std::function<void()> action, int delayMs) {
            std::lock_guard lock(Mutex);
            (delayMs <= 0 ? Now : Later).push_back(std::move(action));
        };
    }
    std::size_t Handed() {
        std::lock_guard lock(Mutex);
        return Now.size();
    }
    // One turn: what it is to run at once, or else what waited for a delay.
    bool RunTurn() {
        std::vector<std::function<void()>> turn;
        {
            std::lock_guard lock(Mutex);
            turn.swap(Now.empty() ? Later : Now);
        }
        for (const auto& action : turn)
            action();
        return !turn.empty();
    }
    // Runs what it holds at once, and what that hands it, until nothing is left.
    void RunAll() {
        while (Handed() > 0)
            RunTurn();
    }
};

} // namespace

class EventQueueTest : public ::testing::TestWithParam<int> {};

TEST_P(EventQueueTest, OneDrainOnItsWayHoweverManyCallsCome) {
    const int calls = GetParam();
    THost host;
    // Time stands still: on a busy machine a frame's budget would run out on the machine's
    // clock, and the rest wait for a later frame.
    const auto moment = TEventQueue::TClock::now();
    const auto queue =
        std::make_shared<TEventQueue>(host.Dispatcher(), [moment] { return moment; });
    std::vector<int> ran;
    for (int n = 0; n < calls; ++n)
        queue->Push([&ran, n] { ran.push_back(n); });
    EXPECT_EQ(host.Handed(), 1u);
    host.RunAll();
    ASSERT_EQ(int(ran.size()), calls);
    for (int n = 0; n < calls; ++n)
        ASSERT_EQ(ran[std::size_t(n)], n);
    // What comes after the queue ran empty wakes the host again.
    queue->Push([] {});
    EXPECT_EQ(host.Handed(), 1u);
}

// A few calls; past half the queue's room, where the host is woken without waiting for its
// frame; past the room itself (the host's own calls do not wait for room).
INSTANTIATE_TEST_SUITE_P(Calls, EventQueueTest, ::testing::Values(3, 2500, 9000));

// The run's thread writes as fast as it can; the host takes each call slowly and so stops at
// every frame's budget with part of its batch left. What is queued stays within two queues'
// worth however long this goes on, and every call runs once, in order.
TEST(EventQueueTest, FasterRunWaitsForTheHost) {
    constexpr int Calls = 60000;
    constexpr long Bound = 2 * 4096 + 1;
    THost host;
    const auto queue = std::make_shared<TEventQueue>(host.Dispatcher());
    std::atomic<int> pushed{0};
    int ran = 0;
    long most = 0;
    bool inOrder = true;
    std::thread run([&] {
        for (int n = 0; n < Calls; ++n) {
            queue->Push([&, n] {
                inOrder = inOrder && n == ran;
                ++ran;
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
                while (std::chrono::steady_clock::now() < until) {
                }
            });
            pushed.fetch_add(1);
        }
    });
    while (ran < Calls) {
        most = std::max(most, long(pushed.load() - ran));
        if (!host.RunTurn())
            std::this_thread::yield();
    }
    run.join();
    EXPECT_TRUE(inOrder);
    EXPECT_LE(most, Bound);
}
