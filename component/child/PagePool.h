#pragma once
// The shared memory the instances' processes draw their pages in, made by the program and
// kept between processes. A fresh buffer costs the kernel a cleared memory page at each
// first touch, in the child as the library erases the page and in the program as the store
// reads it, and freeing it costs as much again; a kept one costs none of that, and a stop
// frees nothing. A buffer is kept only after the process that drew in it has ended (it can
// write into it no more), and only for the same document (no document sees another's
// pages).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace interp {

// A sealed memfd (its size fixed) and the program's read-only mapping of all of it.
struct TPageMemory {
    int Fd = -1;
    const std::uint8_t* At = nullptr;
    std::size_t Length = 0;
};

// Unmaps and closes; `memory` is empty after.
void ReleasePageMemory(TPageMemory& memory);

class TPagePool {
  public:
    // What a finished run leaves behind at 600 dpi: the two buffers of two instances.
    static constexpr std::size_t DefaultKeptBound = std::size_t(432) << 20;

    explicit TPagePool(std::size_t keptBound = DefaultKeptBound);
    // Frees what it keeps, and waits for what it was freeing.
    ~TPagePool();
    TPagePool(const TPagePool&) = delete;
    TPagePool& operator=(const TPagePool&) = delete;

    // At least `length` bytes for a process of `tenant`'s: the smallest kept buffer that
    // fits, else a new one. Fd -1 when there is no memory. A new tenant drops what is kept.
    TPageMemory Take(std::size_t length, std::string_view tenant);
    // Back from a process of `tenant`'s that has ended: kept while the kept stay within the
    // bound and the tenant is the newest, else freed on the pool's own thread, so that no
    // run's end or stop waits for the kernel to free it. Any thread.
    void Give(TPageMemory memory, std::string_view tenant);
    std::size_t KeptBytes() const;

  private:
    void Free(std::vector<TPageMemory> memory);
    void Release();

    mutable std::mutex FMutex;
    std::condition_variable FFreeing;
    std::vector<TPageMemory> FToFree;
    bool FEnding = false;
    std::vector<TPageMemory> FKept;
    std::size_t FKeptBytes = 0;
    const std::size_t FBound;
    std::string FTenant;
    std::thread FReleaser; // last: it starts once the rest is there
};

// A new buffer of `length` bytes (a multiple of the memory page size), kept by nobody.
TPageMemory NewPageMemory(std::size_t length);

} // namespace interp
