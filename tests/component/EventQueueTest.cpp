// A run's handler calls on their way to the host's thread: the host is handed one drain at a
// time, however many calls come, so that each turn of its event loop runs a frame's worth.
#include "component/RunContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// A host that keeps what it is handed until the test runs it.
struct THost {
    std::vector<std::function<void()>> Now;
    TDispatcher Dispatcher() {
        return [this](std::function<void()> action, int delayMs) {
            if (delayMs <= 0)
                Now.push_back(std::move(action));
        };
    }
    // Runs what it holds, and what that hands it, until nothing is left.
    void RunAll() {
        while (!Now.empty()) {
            std::vector<std::function<void()>> turn;
            turn.swap(Now);
            for (const auto& action : turn)
                action();
        }
    }
};

} // namespace

class EventQueueTest : public ::testing::TestWithParam<int> {};

TEST_P(EventQueueTest, OneDrainOnItsWayHoweverManyCallsCome) {
    const int calls = GetParam();
    THost host;
    const auto queue = std::make_shared<TEventQueue>(host.Dispatcher());
    std::vector<int> ran;
    for (int n = 0; n < calls; ++n)
        queue->Push([&ran, n] { ran.push_back(n); });
    EXPECT_EQ(host.Now.size(), 1u);
    host.RunAll();
    ASSERT_EQ(int(ran.size()), calls);
    for (int n = 0; n < calls; ++n)
        ASSERT_EQ(ran[std::size_t(n)], n);
    // What comes after the queue ran empty wakes the host again.
    queue->Push([] {});
    EXPECT_EQ(host.Now.size(), 1u);
}

// A few calls; past half the queue's room, where the host is woken without waiting for its
// frame; past the room itself (the host's own calls do not wait for room).
INSTANTIATE_TEST_SUITE_P(Calls, EventQueueTest, ::testing::Values(3, 2500, 9000));
