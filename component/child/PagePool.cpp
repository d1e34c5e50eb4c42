/*
 * Makes sealed shared-memory buffers and recycles them between child processes. Take hands out a
 * kept buffer or maps a new one, and Give either keeps the returned one or queues it. Queued
 * buffers are unmapped and closed by one background thread, which sleeps until Free or the
 * destructor wakes it. One mutex guards the kept list, its byte count, the tenant and the queue.
 */
#include "PagePool.h"

#include "platform/ThreadName.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace interp {

void ReleasePageMemory(TPageMemory& memory) {
    if (memory.At)
        munmap(const_cast<std::uint8_t*>(memory.At), memory.Length);
    if (memory.Fd >= 0)
        close(memory.Fd);
    // Back to Fd -1 and a null At, so a second call does nothing.
    memory = {};
}

TPageMemory NewPageMemory(std::size_t length) {
    TPageMemory memory;
    memory.Fd = memfd_create("psv-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory.Fd < 0)
        return {};
    // Sealed before any child sees it: it can neither shrink it under our mapping (a read
    // past its end would be a fault here) nor grow it past what it was given.
    void* at = MAP_FAILED;
    // The size must be set first, as the grow seal would refuse it afterwards.
    if (ftruncate(memory.Fd, off_t(length)) == 0 &&
        fcntl(memory.Fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        at = mmap(nullptr, length, PROT_READ, MAP_SHARED, memory.Fd, 0);
    if (at == MAP_FAILED) {
        ReleasePageMemory(memory);
        return {};
    }
    memory.At = static_cast<const std::uint8_t*>(at);
    memory.Length = length;
    return memory;
}

TPagePool::TPagePool(std::size_t keptBound)
    : FBound(keptBound), FReleaser([this] {
          platform::NameThisThread("psv-free");
          Release();
      }) {}

TPagePool::~TPagePool() {
    {
        std::lock_guard lock(FMutex);
        // Set under the mutex, or the releaser could miss it between its check and its sleep.
        FEnding = true;
    }
    FFreeing.notify_one();
    FReleaser.join();
    for (TPageMemory& memory : FKept)
        ReleasePageMemory(memory);
}

void TPagePool::Free(std::vector<TPageMemory> memory) {
    if (memory.empty())
        return;
    {
        std::lock_guard lock(FMutex);
        FToFree.insert(FToFree.end(), memory.begin(), memory.end());
    }
    FFreeing.notify_one();
}

void TPagePool::Release() {
    std::unique_lock lock(FMutex);
    for (;;) {
        FFreeing.wait(lock, [this] { return FEnding || !FToFree.empty(); });
        std::vector<TPageMemory> batch;
        // Taking the whole queue lets the slow unmapping run unlocked, so Take and Give are not
        // held up.
        batch.swap(FToFree);
        lock.unlock();
        for (TPageMemory& memory : batch)
            ReleasePageMemory(memory);
        lock.lock();
        // Checked again because Free may have queued more while the lock was off.
        if (FEnding && FToFree.empty())
            return;
    }
}

TPageMemory TPagePool::Take(std::size_t length, std::string_view tenant) {
    std::vector<TPageMemory> dropped;
    TPageMemory taken;
    {
        std::lock_guard lock(FMutex);
        if (tenant != FTenant) {
            dropped.swap(FKept);
            FKeptBytes = 0;
            FTenant = tenant;
        }
        const auto fits = [&](const TPageMemory& m) { return m.Length >= length; };
        auto best = FKept.end();
        // Best fit: with 8, 4 and 6 MiB kept and 5 asked, 8 is chosen first, then 6 replaces it.
        for (auto it = FKept.begin(); it != FKept.end(); ++it)
            if (fits(*it) && (best == FKept.end() || it->Length < best->Length))
                best = it;
        if (best != FKept.end()) {
            taken = *best;
            FKeptBytes -= best->Length;
            FKept.erase(best);
        }
    }
    // Outside the block above, since Free locks the same non-recursive mutex.
    Free(std::move(dropped));
    return taken.Fd >= 0 ? taken : NewPageMemory(length);
}

void TPagePool::Give(TPageMemory memory, std::string_view tenant) {
    if (memory.Fd < 0)
        return;
    {
        std::lock_guard lock(FMutex);
        // With a bound of 432 MiB and 400 kept, 32 more is kept but 40 is freed.
        if (tenant == FTenant && FKeptBytes + memory.Length <= FBound) {
            FKeptBytes += memory.Length;
            FKept.push_back(memory);
            return;
        }
    }
    Free({memory});
}

std::size_t TPagePool::KeptBytes() const {
    std::lock_guard lock(FMutex);
    return FKeptBytes;
}

} // namespace interp
