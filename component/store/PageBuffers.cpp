#include "PageBuffers.h"

#include "platform/WarmMemory.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace pagebuffers {
namespace {

using platform::warm::Give;
using platform::warm::Take;

struct TBlock {
    std::uint8_t* base;
    std::size_t size;   // what the library asked for
    std::size_t length; // mapped, whole memory pages
};

// Blocks lent to the library, and spare memory to move in under them. Pages handed out
// give their memory back from the thread that codes them, so all of it is under a lock.
// Never destroyed: pages may outlive every other object of the process.
struct TRegistry {
    std::mutex mutex;
    std::vector<TBlock> blocks;
    std::vector<std::pair<std::uint8_t*, std::size_t>> spares; // base, length
};

TRegistry& Registry() {
    static TRegistry* registry = new TRegistry;
    return *registry;
}

// One spare per block size is enough: a page is coded before the next one is finished.
constexpr std::size_t MaxSpares = 1;

// A spare and a page being coded each take a block's memory again: past this size (an A3
// page at 600 dpi) pages are coded straight from the buffer instead, so that a page that
// barely fits in memory still does.
constexpr std::size_t MaxMoved = std::size_t(256) << 20;

} // namespace

void* Allocate(std::size_t size) {
    // A page too small to have pixels still gets a block: the library takes null as no memory.
    const std::size_t length = platform::warm::RoundUp(std::max<std::size_t>(size, 1));
    std::uint8_t* base = Take(length);
    if (!base)
        return nullptr;
    TRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    try {
        r.blocks.push_back({base, size, length});
    } catch (...) {
        Give(base, length);
        return nullptr;
    }
    return base;
}

bool Free(void* block) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    const auto it = std::find_if(r.blocks.begin(), r.blocks.end(),
                                 [&](const TBlock& b) { return b.base == block; });
    if (it == r.blocks.end())
        return false;
    // A run's last buffers become the pictures shown after it.
    Give(it->base, it->length);
    r.blocks.erase(it);
    // Spares of a size no block has any more would only hold memory.
    std::erase_if(r.spares, [&](const auto& spare) {
        const bool used = std::any_of(r.blocks.begin(), r.blocks.end(),
                                      [&](const TBlock& b) { return b.length == spare.second; });
        if (!used)
            Give(spare.first, spare.second);
        return !used;
    });
    return true;
}

TPage::~TPage() {
    if (!FBase)
        return;
    TRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    const std::size_t length = FLength;
    const std::size_t spares = std::size_t(std::count_if(
        r.spares.begin(), r.spares.end(), [&](const auto& s) { return s.second == length; }));
    const bool wanted =
        spares < MaxSpares && std::any_of(r.blocks.begin(), r.blocks.end(),
                                          [&](const TBlock& b) { return b.length == length; });
    if (wanted) {
        try {
            r.spares.emplace_back(FBase, length);
            return;
        } catch (...) {
        }
    }
    Give(FBase, length);
}

std::shared_ptr<const TPage> TakePage(const void* image, std::size_t rows) {
    // The record first: once the memory has moved, nothing may fail.
    std::shared_ptr<TPage> page;
    try {
        page.reset(new TPage(nullptr, 0, 0));
    } catch (...) {
        return nullptr;
    }
    TRegistry& r = Registry();
    std::unique_lock lock(r.mutex);
    const auto* at = static_cast<const std::uint8_t*>(image);
    const auto block = std::find_if(r.blocks.begin(), r.blocks.end(), [&](const TBlock& b) {
        return at >= b.base && at <= b.base + b.size && rows <= std::size_t(b.base + b.size - at);
    });
    if (block == r.blocks.end() || block->length > MaxMoved)
        return nullptr;
    const TBlock b = *block;

    std::uint8_t* spare = nullptr;
    const auto s = std::find_if(r.spares.begin(), r.spares.end(),
                                [&](const auto& sp) { return sp.second == b.length; });
    if (s != r.spares.end()) {
        spare = s->first;
        r.spares.erase(s);
    } else {
        // The first time for this size: a fresh spare, faulted in now so that the library's
        // erasing does not fault on every page of it.
        spare = Take(b.length, platform::warm::TFault::Now);
        if (!spare)
            return nullptr;
    }
    // An address range for the page, then the two moves: the page out, the spare in.
    std::uint8_t* aside = platform::warm::Reserve(b.length);
    if (!aside) {
        Give(spare, b.length);
        return nullptr;
    }
    if (mremap(b.base, b.length, b.length, MREMAP_MAYMOVE | MREMAP_FIXED, aside) == MAP_FAILED) {
        munmap(aside, b.length);
        Give(spare, b.length);
        return nullptr;
    }
    if (mremap(spare, b.length, b.length, MREMAP_MAYMOVE | MREMAP_FIXED, b.base) == MAP_FAILED) {
        // Put the page back where the library expects it.
        mremap(aside, b.length, b.length, MREMAP_MAYMOVE | MREMAP_FIXED, b.base);
        Give(spare, b.length);
        return nullptr;
    }
    // What the library keeps beside the rows (its row pointers follow them).
    const std::size_t offset = std::size_t(at - b.base);
    std::memcpy(b.base, aside, offset);
    std::memcpy(b.base + offset + rows, aside + offset + rows, b.size - offset - rows);
    page->FBase = aside;
    page->FLength = b.length;
    page->FOffset = offset;
    return page;
}

} // namespace pagebuffers
