/*
 * Spreads numbered items over a fixed set of threads and the thread that asks. ParallelFor
 * publishes a job under FMutex and wakes the workers; they and the caller then draw indexes from
 * one atomic counter in RunItems until none are left. The caller returns only once the items are
 * finished and the workers have left the job, because they reach its function through a borrowed
 * pointer.
 */
#include "WorkerPool.h"

#include "platform/ThreadName.h"

#include <algorithm>
#include <sched.h>

// A process pinned to two cores gets two, however many the machine has.
unsigned TWorkerPool::UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

TWorkerPool::TWorkerPool(unsigned workers) {
    FThreads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        FThreads.emplace_back([this] {
            platform::NameThisThread("psv-pool");
            Work();
        });
}

TWorkerPool::~TWorkerPool() {
    {
        // Setting the flag under the lock means a worker cannot test it, miss the wake-up and then
        // sleep for good.
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FWake.notify_all();
    for (auto& t : FThreads)
        t.join();
}

// With 4 usable processors this makes 3 workers, the caller being the fourth; with 1 it makes none
// and ParallelFor runs on its caller.
TWorkerPool& TWorkerPool::Shared() {
    // Past eight threads the bands are bound by memory, not by processors.
    static TWorkerPool pool(std::min(UsableProcessors(), 8u) - 1);
    return pool;
}

void TWorkerPool::RunItems(const std::function<void(std::size_t)>& fn, std::size_t count) {
    for (;;) {
        const std::size_t i = FNext.fetch_add(1, std::memory_order_relaxed);
        if (i >= count)
            return;
        try {
            fn(i);
        } catch (...) {
            std::lock_guard lock(FMutex);
            if (!FError)
                FError = std::current_exception();
        }
        FPending.fetch_sub(1, std::memory_order_release);
    }
}

void TWorkerPool::Work() {
    std::unique_lock lock(FMutex);
    std::uint64_t seen = 0;
    for (;;) {
        FWake.wait(lock, [&] { return FStop || (FJob && FGeneration != seen); });
        if (FStop)
            return;
        // Remembering the generation keeps a worker from joining the same job again while FJob is
        // still set.
        seen = FGeneration;
        const auto* job = FJob;
        const std::size_t count = FCount;
        FInside.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        RunItems(*job, count);
        FInside.fetch_sub(1, std::memory_order_release);
        lock.lock();
    }
}

void TWorkerPool::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn) {
    std::unique_lock callers(FCallers, std::try_to_lock);
    if (!callers.owns_lock() || FThreads.empty() || count < 2) {
        std::exception_ptr error;
        for (std::size_t i = 0; i < count; ++i) {
            try {
                fn(i);
            } catch (...) {
                if (!error)
                    error = std::current_exception();
            }
        }
        if (error)
            std::rethrow_exception(error);
        return;
    }
    {
        std::lock_guard lock(FMutex);
        FJob = &fn;
        FCount = count;
        FNext.store(0, std::memory_order_relaxed);
        FPending.store(count, std::memory_order_relaxed);
        FError = nullptr;
        ++FGeneration;
    }
    FWake.notify_all();
    RunItems(fn, count);
    // The last bands finish within a band's time: waiting by yielding keeps this thread,
    // which the library runs on, on its processor with its caches warm.
    for (;;) {
        // Finished items are not enough: a worker may still be about to draw an index, and after
        // the next job's reset it would run this job's function on that job's item. The acquire
        // loads pair with the release decrements, so the caller sees what the items wrote.
        while (FPending.load(std::memory_order_acquire) != 0 ||
               FInside.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
        std::lock_guard lock(FMutex);
        // Workers join a job only under the lock, so this check is final.
        if (FInside.load(std::memory_order_acquire) != 0)
            continue;
        FJob = nullptr;
        break;
    }
    std::lock_guard lock(FMutex);
    if (FError) {
        std::exception_ptr error = FError;
        FError = nullptr;
        std::rethrow_exception(error);
    }
}
