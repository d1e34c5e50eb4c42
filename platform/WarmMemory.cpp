#include "WarmMemory.h"

#include "ThreadName.h"
#include "testing/BitmapTesting.h"

#include <algorithm>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace platform::warm {
namespace {

struct TBlock {
    std::uint8_t* base;
    std::size_t length;
};

// Never destroyed: bitmaps may outlive every other object of the process.
struct TPool {
    std::mutex mutex;
    std::vector<TBlock> kept;
    std::size_t keptBytes = 0;
    std::size_t usedBytes = 0; // taken and not given back
};

TPool& Pool() {
    static TPool* pool = new TPool;
    return *pool;
}

std::uint8_t* Map(std::size_t length, int protection, int flags) {
    void* p = mmap(nullptr, length + Step, protection, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + Step - 1) / Step * Step;
    if (aligned > start)
        munmap(p, aligned - start);
    if (aligned + length < start + length + Step)
        munmap(reinterpret_cast<void*>(aligned + length), start + length + Step - aligned - length);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

// A kept block brought to `length`: shrunk in place, or moved to a range of its own and
// grown there (its memory pages stay touched; only the new part is fresh).
std::uint8_t* Resize(TBlock block, std::size_t length) {
    if (block.length >= length) {
        if (block.length > length)
            munmap(block.base + length, block.length - length);
        return block.base;
    }
    std::uint8_t* at = Reserve(length);
    if (!at ||
        mremap(block.base, block.length, length, MREMAP_MAYMOVE | MREMAP_FIXED, at) == MAP_FAILED) {
        if (at)
            munmap(at, length);
        munmap(block.base, block.length);
        return nullptr;
    }
    return at;
}

// The kernel's work for each fresh memory page is most of the cost: with NowOnTwo a second
// thread takes half of it.
void FaultIn(std::uint8_t* base, std::size_t length, TFault fault) {
    const std::size_t half = fault == TFault::NowOnTwo ? length / 2 / Step * Step : 0;
    std::thread helper;
    if (half > 0) {
        try {
            helper = std::thread([=] {
                NameThisThread("psv-fault");
                madvise(base, half, MADV_POPULATE_WRITE);
            });
        } catch (...) {
            madvise(base, half, MADV_POPULATE_WRITE);
        }
    }
    madvise(base + half, length - half, MADV_POPULATE_WRITE);
    if (helper.joinable())
        helper.join();
}

// Keeps a block while the blocks in use and kept stay within the bound, else unmaps it.
void Keep(TPool& pool, std::uint8_t* base, std::size_t length) {
    if (length >= MinKept && pool.usedBytes + pool.keptBytes + length <= KeptBound) {
        try {
            pool.kept.push_back({base, length});
            pool.keptBytes += length;
            return;
        } catch (...) {
        }
    }
    munmap(base, length);
}

void ReleaseLocked(TPool& pool) {
    for (const TBlock& b : pool.kept)
        munmap(b.base, b.length);
    pool.kept.clear();
    pool.keptBytes = 0;
}

} // namespace

std::size_t RoundUp(std::size_t bytes) {
    return (bytes + Step - 1) / Step * Step;
}

std::uint8_t* Reserve(std::size_t length) {
    return Map(length, PROT_NONE, 0);
}

std::uint8_t* Take(std::size_t length, TFault fault) {
    TPool& pool = Pool();
    std::unique_lock lock(pool.mutex);
    pool.usedBytes += length;
    // Blocks more than twice as large are of larger pages than are made now.
    std::erase_if(pool.kept, [&](const TBlock& b) {
        const bool large = b.length > 2 * std::max(length, MinKept);
        if (large) {
            munmap(b.base, b.length);
            pool.keptBytes -= b.length;
        }
        return large;
    });
    if (length >= MinKept && !pool.kept.empty()) {
        // The smallest block that holds the length, else the largest.
        const auto holds = [&](const TBlock& b) { return b.length >= length; };
        auto pick =
            std::max_element(pool.kept.begin(), pool.kept.end(),
                             [](const TBlock& a, const TBlock& b) { return a.length < b.length; });
        for (auto it = pool.kept.begin(); it != pool.kept.end(); ++it)
            if (holds(*it) && it->length < pick->length)
                pick = it;
        const TBlock block = *pick;
        pool.kept.erase(pick);
        pool.keptBytes -= block.length;
        // Pages larger than the block: the kept blocks of its size grow too, in one go now,
        // so that the next takers find them whole.
        std::vector<TBlock> others;
        try {
            std::size_t total = pool.usedBytes + pool.keptBytes;
            for (const TBlock& b : pool.kept)
                if (b.length == block.length && b.length < length &&
                    total + (length - b.length) <= KeptBound) {
                    total += length - b.length;
                    others.push_back(b);
                }
        } catch (...) {
            others.clear();
        }
        std::erase_if(pool.kept, [&](const TBlock& b) {
            return std::any_of(others.begin(), others.end(),
                               [&](const TBlock& o) { return o.base == b.base; });
        });
        for (const TBlock& o : others)
            pool.keptBytes -= o.length;
        lock.unlock();
        std::uint8_t* base = Resize(block, length);
        if (base && fault != TFault::OnUse && block.length < length)
            FaultIn(base + block.length, length - block.length, fault);
        for (TBlock& o : others) {
            o.base = Resize(o, length);
            if (o.base && fault != TFault::OnUse)
                FaultIn(o.base + block.length, length - block.length, fault);
        }
        lock.lock();
        for (const TBlock& o : others)
            if (o.base)
                Keep(pool, o.base, length);
        if (base)
            return base;
    }
    const int flags = fault == TFault::Now ? MAP_POPULATE : 0;
    std::uint8_t* base = Map(length, PROT_READ | PROT_WRITE, flags);
    if (!base && !pool.kept.empty()) {
        // Memory is short: the kept blocks go first.
        ReleaseLocked(pool);
        base = Map(length, PROT_READ | PROT_WRITE, flags);
    }
    if (!base) {
        pool.usedBytes -= length;
        return nullptr;
    }
    lock.unlock();
    if (fault == TFault::NowOnTwo)
        FaultIn(base, length, fault);
    return base;
}

void Give(std::uint8_t* base, std::size_t length) {
    TPool& pool = Pool();
    std::lock_guard lock(pool.mutex);
    pool.usedBytes -= std::min(length, pool.usedBytes);
    Keep(pool, base, length);
}

void Release() {
    TPool& pool = Pool();
    std::lock_guard lock(pool.mutex);
    ReleaseLocked(pool);
}

std::size_t KeptBytes() {
    TPool& pool = Pool();
    std::lock_guard lock(pool.mutex);
    return pool.keptBytes;
}

} // namespace platform::warm
