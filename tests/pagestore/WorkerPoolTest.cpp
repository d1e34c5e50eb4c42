// The worker pool that shares out the bands of a page.
#include "component/store/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

class WorkerPoolTest : public ::testing::TestWithParam<unsigned> {};

// Every item runs exactly once, job after job, whatever the number of threads and items.
TEST_P(WorkerPoolTest, EachItemOnce) {
    TWorkerPool pool(GetParam());
    EXPECT_EQ(pool.Threads(), GetParam() + 1);
    for (const std::size_t count : {0u, 1u, 2u, 7u, 64u, 1000u}) {
        std::vector<std::atomic<int>> runs(count);
        pool.ParallelFor(count, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(runs[i].load(), 1) << "item " << i << " of " << count;
    }
}

// An error in one item reaches the caller after the job has finished; the pool goes on
// working.
TEST_P(WorkerPoolTest, ErrorsReachTheCaller) {
    TWorkerPool pool(GetParam());
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.ParallelFor(50,
                                  [&](std::size_t i) {
                                      if (i == 17)
                                          throw std::runtime_error("item 17");
                                      ++finished;
                                  }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 49);
    std::atomic<int> again{0};
    pool.ParallelFor(10, [&](std::size_t) { ++again; });
    EXPECT_EQ(again.load(), 10);
}

// Two threads asking at once both get all their items done (one of them on its own).
TEST_P(WorkerPoolTest, CallersFromTwoThreads) {
    TWorkerPool pool(GetParam());
    std::atomic<long> sum[2] = {0, 0};
    auto job = [&](int who) {
        for (int round = 0; round < 200; ++round)
            pool.ParallelFor(16, [&](std::size_t i) { sum[who] += long(i); });
    };
    std::thread other(job, 1);
    job(0);
    other.join();
    EXPECT_EQ(sum[0].load(), 200L * 120);
    EXPECT_EQ(sum[1].load(), 200L * 120);
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerPoolTest, ::testing::Values(0u, 1u, 3u));

} // namespace
