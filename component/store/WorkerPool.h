#pragma once
// A fixed set of threads that share out the bands of one page with the calling thread.
// The caller always takes part and waits, so the work looks synchronous to it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TWorkerPool {
  public:
    // `workers` threads besides the caller; 0 runs everything on the caller.
    explicit TWorkerPool(unsigned workers);
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // The process's pool, sized from the processors this process may run on.
    static TWorkerPool& Shared();
    // Processors this process may run on (its affinity mask); at least 1.
    static unsigned UsableProcessors();

    // Runs fn(0) .. fn(count - 1), spread over the pool and the caller, and returns when all
    // have finished, also when one of them failed; then rethrows the first error. A call
    // made while another is in progress (from another thread) runs on its caller alone.
    void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn);

    // Threads that work on a job, the caller included.
    unsigned Threads() const { return unsigned(FThreads.size()) + 1; }

  private:
    void Work();
    void RunItems(const std::function<void(std::size_t)>& fn, std::size_t count);

    std::mutex FCallers; // one job at a time
    std::mutex FMutex;
    std::condition_variable FWake;
    const std::function<void(std::size_t)>* FJob = nullptr;
    std::size_t FCount = 0;
    std::atomic<std::size_t> FNext{0};
    std::atomic<std::size_t> FPending{0}; // items not yet finished
    std::atomic<unsigned> FInside{0};     // workers taking part in the job
    std::uint64_t FGeneration = 0;
    bool FStop = false;
    std::exception_ptr FError;
    std::vector<std::thread> FThreads;
};
