#include "WarmMemory.h"

#include "testing/BitmapTesting.h"

#include <algorithm>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace platform::warm {
namespace {

// Smaller blocks are cheap to fault in: they are neither kept nor taken from the kept.
constexpr std::size_t MinKept = std::size_t(4) << 20;

// What the page store holds after a run anyway at 600 dpi: its decoded budget (two pages)
// and the page shown. Blocks in use and kept stay within it.
constexpr std::size_t Bound = std::size_t(432) << 20;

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

std::uint8_t* Take(std::size_t length, bool populate) {
    TPool& pool = Pool();
    std::unique_lock lock(pool.mutex);
    pool.usedBytes += length;
    if (length >= MinKept && !pool.kept.empty()) {
        // The smallest block that holds the length, else the largest; blocks more than
        // twice as large are of larger pages than are made now.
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
        std::erase_if(pool.kept, [&](const TBlock& b) {
            const bool large = b.length > 2 * length;
            if (large) {
                munmap(b.base, b.length);
                pool.keptBytes -= b.length;
            }
            return large;
        });
        lock.unlock();
        if (std::uint8_t* base = Resize(block, length)) {
            if (populate && block.length < length)
                madvise(base + block.length, length - block.length, MADV_POPULATE_WRITE);
            return base;
        }
        lock.lock();
    }
    std::uint8_t* base = Map(length, PROT_READ | PROT_WRITE, populate ? MAP_POPULATE : 0);
    if (!base && !pool.kept.empty()) {
        // Memory is short: the kept blocks go first.
        ReleaseLocked(pool);
        base = Map(length, PROT_READ | PROT_WRITE, populate ? MAP_POPULATE : 0);
    }
    if (!base)
        pool.usedBytes -= length;
    return base;
}

void Give(std::uint8_t* base, std::size_t length) {
    TPool& pool = Pool();
    std::lock_guard lock(pool.mutex);
    pool.usedBytes -= std::min(length, pool.usedBytes);
    if (length >= MinKept && pool.usedBytes + pool.keptBytes + length <= Bound) {
        try {
            pool.kept.push_back({base, length});
            pool.keptBytes += length;
            return;
        } catch (...) {
        }
    }
    munmap(base, length);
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
