#include "PageStore.h"

#include "WorkerPool.h"
#include "platform/Exception.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::shared_future<std::shared_ptr<const pagecodec::TEncodedPage>>
Ready(std::shared_ptr<const pagecodec::TEncodedPage> page) {
    std::promise<std::shared_ptr<const pagecodec::TEncodedPage>> promise;
    promise.set_value(std::move(page));
    return promise.get_future().share();
}

[[noreturn]] void IndexError(int index) {
    throw platform::Exception("List index out of bounds (" + std::to_string(index) + ")");
}

} // namespace

platform::Exception NoMemoryToKeep(int page) {
    return platform::Exception("Not enough memory to keep page " + std::to_string(page));
}

// Two neighbours of a 600 dpi page.
constexpr std::size_t DefaultDecodedBudget = std::size_t(300) << 20;

// Coded pages waiting to be packed: the share of a long document at 150 dpi, or of a
// few hundred text pages at 600 dpi. Beyond it the coders pack their own pages, so that memory
// stays bounded when the processors are never left to the packing thread.
constexpr std::size_t PackingBacklog = std::size_t(128) << 20;

TPageStore::TPageStore() : FBudget(DefaultDecodedBudget) {}

TPageStore::TPageStore(TWorkerPool& pool) : FPool(&pool), FBudget(DefaultDecodedBudget) {}

TPageStore::~TPageStore() {
    {
        std::lock_guard lock(FMutex);
        FQuitAhead = true;
        FStopAhead = true;
    }
    FDecodedChanged.notify_all();
    if (FAheadThread.joinable())
        FAheadThread.join();
    {
        std::lock_guard lock(FJobsMutex);
        FStop = true;
    }
    FJobsChanged.notify_all();
    if (FCoder.joinable())
        FCoder.join();
    {
        std::lock_guard lock(FPackMutex);
        FStopPacking = true;
        FToPack.clear();
    }
    FPackChanged.notify_all();
    if (FPacker.joinable())
        FPacker.join();
}

TWorkerPool* TPageStore::Pool() const {
    return FPool ? FPool : &TWorkerPool::Shared();
}

TPageStore::TEntry TPageStore::EntryFor(const pagecodec::TPageSource& page,
                                        std::shared_future<TCoded> coded) {
    return {std::max(page.width, 0), std::max(page.height, 0), std::move(coded)};
}

std::exception_ptr TPageStore::CodeInto(std::promise<TCoded>& promise,
                                        const pagecodec::TPageSource& source, TWorkerPool* pool,
                                        bool pack) {
    try {
        promise.set_value(pagecodec::Encode(source, pool, pack));
        return nullptr;
    } catch (...) {
        promise.set_exception(std::current_exception());
        return std::current_exception();
    }
}

void TPageStore::CheckSlot(int index) const {
    if (index < 0 || std::size_t(index) > FPages.size())
        IndexError(index);
}

void TPageStore::Put(int index, const pagecodec::TPageSource& page) {
    {
        std::lock_guard lock(FMutex);
        CheckSlot(index);
    }
    Store(index, EntryFor(page, Ready(pagecodec::Encode(page, Pool()))));
}

void TPageStore::Put(int index, std::shared_ptr<const pagecodec::TEncodedPage> page) {
    const int width = page->Width();
    const int height = page->Height();
    Store(index, {width, height, Ready(std::move(page))});
}

void TPageStore::Queue(TJob job) {
    {
        std::lock_guard lock(FJobsMutex);
        if (!FCoder.joinable())
            FCoder = std::thread([this] {
                platform::NameThisThread("psv-coder");
                Code();
            });
        FJobs.push_back(std::move(job));
    }
    FJobsChanged.notify_all();
}

void TPageStore::Begin(int index, const pagecodec::TPageSource& page) {
    TLive live;
    live.active = true;
    live.index = index;
    live.source = page;
    TEntry entry = EntryFor(page, live.promise.get_future().share());
    std::lock_guard lock(FMutex);
    StoreLocked(index, std::move(entry));
    FLive = std::move(live);
}

void TPageStore::Finish(const TMove& move) {
    TLive live;
    {
        std::lock_guard lock(FMutex);
        if (!FLive.active)
            return;
        live = std::move(FLive);
        FLive = TLive();
    }
    // From here a reader of the page waits for its coding instead of reading the buffer.
    pagecodec::TPageSource moved = live.source;
    std::shared_ptr<const void> keep = move ? move(moved) : nullptr;
    if (keep) {
        Queue({std::move(live.promise), moved, std::move(keep)});
        return;
    }
    if (const std::exception_ptr error = CodeInto(live.promise, live.source, Pool()))
        std::rethrow_exception(error);
}

void TPageStore::Store(int index, TEntry entry) {
    std::lock_guard lock(FMutex);
    StoreLocked(index, std::move(entry));
}

void TPageStore::StoreLocked(int index, TEntry entry) {
    CheckSlot(index);
    if (std::size_t(index) == FPages.size()) {
        FPages.push_back(std::move(entry));
    } else {
        FPages[std::size_t(index)] = std::move(entry);
        Forget(index);
    }
}

// The store's coding thread: one page after the other, coded on this thread, so the other
// processors stay with the library, unless somebody waits for it (Wait): then the waiting
// threads take bands of the page too. The buffer goes back (`keep`) once every band taken
// is coded; the page is packed after that, while the library draws on.
void TPageStore::Code() {
    std::unique_lock lock(FJobsMutex);
    for (;;) {
        FJobsChanged.wait(lock, [&] { return FStop || !FJobs.empty(); });
        if (FJobs.empty())
            return;
        TJob job = std::move(FJobs.front());
        FJobs.pop_front();
        FCoding = true;
        FLending = true;
        FWork = std::make_shared<pagecodec::TPageCoding>(job.source, false);
        const std::shared_ptr<pagecodec::TPageCoding> work = FWork;
        lock.unlock();
        FJobsChanged.notify_all(); // a waiter may help with it
        std::shared_ptr<const pagecodec::TEncodedPage> page;
        std::exception_ptr error;
        try {
            page = work->Finish();
        } catch (...) {
            error = std::current_exception();
        }
        job.keep.reset();
        lock.lock();
        FWork.reset();
        FLending = false;
        lock.unlock();
        FJobsChanged.notify_all();
        try {
            if (error)
                std::rethrow_exception(error);
            PackLater(page);
            job.promise.set_value(std::move(page));
        } catch (...) {
            job.promise.set_exception(std::current_exception());
        }
        lock.lock();
        FCoding = false;
        FJobsChanged.notify_all();
    }
}

bool TPageStore::PackLater(std::shared_ptr<const pagecodec::TEncodedPage> page) {
    const std::size_t bytes = page->Bytes();
    {
        std::unique_lock lock(FPackMutex);
        if (FStopPacking || FToPackBytes + bytes > PackingBacklog) {
            lock.unlock();
            pagecodec::PackLater(*page);
            return false;
        }
        if (!FPacker.joinable())
            FPacker = std::thread([this] {
                platform::NameThisThread("psv-packer");
                setpriority(PRIO_PROCESS, id_t(gettid()), 19);
                PackWaiting();
            });
        FToPack.emplace_back(std::move(page), bytes);
        FToPackBytes += bytes;
    }
    FPackChanged.notify_all();
    return true;
}

void TPageStore::PackFirst(std::unique_lock<std::mutex>& lock) const {
    auto [page, bytes] = std::move(FToPack.front());
    FToPack.pop_front();
    ++FPacking;
    lock.unlock();
    pagecodec::PackLater(*page);
    page.reset();
    lock.lock();
    FToPackBytes -= std::min(FToPackBytes, bytes);
    --FPacking;
    FPackChanged.notify_all();
}

void TPageStore::PackWaiting() {
    std::unique_lock lock(FPackMutex);
    for (;;) {
        FPackChanged.wait(lock,
                          [&] { return FStopPacking || (!FToPack.empty() && !FPackingHeld); });
        if (FStopPacking)
            return;
        PackFirst(lock);
    }
}

// The caller packs what waits, at its own priority, rather than wait for a thread that
// may get no processor for a long while.
void TPageStore::PackAll() const {
    std::unique_lock lock(FPackMutex);
    while (!FToPack.empty())
        PackFirst(lock);
    FPackChanged.wait(lock, [&] { return FPacking == 0; });
}

void TPageStore::Wait(bool buffers) const {
    std::unique_lock lock(FJobsMutex);
    const auto done = [&] { return FJobs.empty() && !(buffers ? FLending : FCoding); };
    std::shared_ptr<pagecodec::TPageCoding> helped;
    for (;;) {
        FJobsChanged.wait(lock, [&] { return done() || (FWork && FWork != helped); });
        if (done())
            return;
        helped = FWork;
        lock.unlock();
        TWorkerPool* const pool = Pool();
        pool->ParallelFor(pool->Threads(), [&](std::size_t) {
            while (helped->Take()) {
            }
        });
        lock.lock();
    }
}

void TPageStore::CheckIndex(int index) const {
    if (index < 0 || std::size_t(index) >= FPages.size())
        IndexError(index);
}

// Drops the decoded copy of page `index`; its pixels may serve the next decode.
void TPageStore::Forget(int index) const {
    std::erase(FWanted, index);
    if (FAhead == index)
        FStopAhead = true;
    const int at = FindDecoded(index);
    if (at < 0)
        return;
    FSpare = FDecoded[std::size_t(at)].picture;
    FDecoded.erase(FDecoded.begin() + at);
    if (index == FCurrent)
        FCurrent = -1;
}

int TPageStore::FindDecoded(int index) const {
    for (std::size_t i = 0; i < FDecoded.size(); ++i)
        if (FDecoded[i].index == index)
            return int(i);
    return -1;
}

namespace {

std::size_t PictureBytes(int width, int height) {
    return std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0)) * 4;
}

std::size_t PictureBytes(const platform::TBitmap& picture) {
    return PictureBytes(picture.Width(), picture.Height());
}

} // namespace

std::size_t TPageStore::HeldBytes(bool withCurrent) const {
    std::size_t total = PictureBytes(FSpare);
    for (const auto& d : FDecoded)
        if (withCurrent || d.index != FCurrent)
            total += PictureBytes(d.picture);
    return total;
}

// A picture to decode a page of this size into: the spare, or the pixels of the page used
// longest ago (never those of page `keep`, nor any somebody still holds: pictures handed
// out keep their pages). Decoding into used pixels costs a fraction of faulting in fresh
// memory, so they serve even while the budget has room; then a decode ahead leaves the
// next page in the direction of travel alone. Empty when fresh memory is to be had.
platform::TBitmap TPageStore::PictureFor(int width, int height, int keep, bool ahead) const {
    const auto fits = [&](const platform::TBitmap& p) {
        return p.Image().isDetached() && p.Width() == width && p.Height() == height;
    };
    platform::TBitmap picture;
    if (fits(FSpare)) {
        picture = FSpare;
        FSpare = platform::TBitmap();
        return picture;
    }
    const bool room = HeldBytes(false) + PictureBytes(width, height) <= FBudget;
    int oldest = -1;
    for (std::size_t i = 0; i < FDecoded.size(); ++i) {
        const TDecoded& d = FDecoded[i];
        if (d.index == keep || d.index == FCurrent || !fits(d.picture) ||
            (room && ahead && d.index == FCurrent + FDirection))
            continue;
        if (oldest < 0 || d.used < FDecoded[std::size_t(oldest)].used)
            oldest = int(i);
    }
    if (oldest >= 0) {
        picture = FDecoded[std::size_t(oldest)].picture;
        FDecoded.erase(FDecoded.begin() + oldest);
    }
    return picture;
}

void TPageStore::KeepDecoded(int index, platform::TBitmap picture) const {
    FDecoded.push_back({index, std::move(picture), ++FUseClock});
}

// Frees decoded pages, the longest unused first, until the rest fits the budget.
void TPageStore::TrimDecoded() const {
    if (HeldBytes(false) > FBudget)
        FSpare = platform::TBitmap();
    while (HeldBytes(false) > FBudget) {
        int oldest = -1;
        for (std::size_t i = 0; i < FDecoded.size(); ++i)
            if (FDecoded[i].index != FCurrent &&
                (oldest < 0 || FDecoded[i].used < FDecoded[std::size_t(oldest)].used))
                oldest = int(i);
        if (oldest < 0)
            return;
        FDecoded.erase(FDecoded.begin() + oldest);
    }
}

// The neighbours of page `index`, the one in the direction of travel first, that are coded
// and fit the budget beside what is decoded.
void TPageStore::PlanAhead(int index) const {
    FWanted.clear();
    for (const int next : {index + FDirection, index - FDirection}) {
        if (next < 0 || std::size_t(next) >= FPages.size() || FindDecoded(next) >= 0 ||
            (FLive.active && FLive.index == next))
            continue;
        const TEntry& entry = FPages[std::size_t(next)];
        if (PictureBytes(entry.width, entry.height) > FBudget ||
            entry.coded.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            continue;
        FWanted.push_back(next);
    }
    if (FWanted.empty())
        return;
    if (!FAheadThread.joinable()) {
        if (!FPool)
            FAheadPool = std::make_unique<TWorkerPool>(TWorkerPool::Shared().Threads() - 1);
        FAheadThread = std::thread([this] {
            platform::NameThisThread("psv-ahead");
            DecodeAhead();
        });
    }
    FDecodedChanged.notify_all();
}

void TPageStore::StopDecodingAhead(std::unique_lock<std::mutex>& lock) const {
    FWanted.clear();
    if (FAhead < 0)
        return;
    FStopAhead = true;
    FDecodedChanged.wait(lock, [&] { return FAhead < 0; });
    FStopAhead = false;
}

// The thread that decodes neighbours ahead, with the pool, while nobody asks for a page.
void TPageStore::DecodeAhead() const {
    std::unique_lock lock(FMutex);
    for (;;) {
        FDecodedChanged.wait(lock, [&] { return FQuitAhead || !FWanted.empty(); });
        if (FQuitAhead)
            return;
        const int index = FWanted.front();
        FWanted.erase(FWanted.begin());
        if (std::size_t(index) >= FPages.size() || FindDecoded(index) >= 0)
            continue;
        TCoded coded;
        try {
            coded = FPages[std::size_t(index)].coded.get();
        } catch (...) {
            continue; // asking for it will tell
        }
        platform::TBitmap picture = PictureFor(coded->Width(), coded->Height(), FCurrent, true);
        FAhead = index;
        FStopAhead = false;
        lock.unlock();
        bool done = true;
        try {
            pagecodec::Decode(*coded, picture, FPool ? FPool : FAheadPool.get(), &FStopAhead);
        } catch (...) {
            done = false; // no memory for it now: it is decoded when asked for
        }
        lock.lock();
        FAhead = -1;
        // Kept only when whole and still the page stored there.
        const bool same = std::size_t(index) < FPages.size() &&
                          FPages[std::size_t(index)].coded.wait_for(std::chrono::seconds(0)) ==
                              std::future_status::ready &&
                          FPages[std::size_t(index)].coded.get() == coded;
        if (done && !FStopAhead && same && FindDecoded(index) < 0) {
            KeepDecoded(index, std::move(picture));
            TrimDecoded();
        } else if (!picture.Empty()) {
            FSpare = std::move(picture);
        }
        FStopAhead = false;
        FDecodedChanged.notify_all();
    }
}

platform::TBitmap TPageStore::At(int index) const {
    std::unique_lock lock(FMutex);
    CheckIndex(index);
    // A neighbour being decoded ahead is nearly there.
    FDecodedChanged.wait(lock, [&] { return FAhead != index; });
    int at = FindDecoded(index);
    if (at < 0) {
        StopDecodingAhead(lock);
        const TCoded coded = CodedLocked(index, lock);
        // Pixels nobody holds any more, of the right size, save faulting in fresh memory.
        platform::TBitmap target = PictureFor(coded->Width(), coded->Height(), FCurrent, false);
        pagecodec::Decode(*coded, target, Pool());
        KeepDecoded(index, std::move(target));
        at = int(FDecoded.size()) - 1;
    }
    FDecoded[std::size_t(at)].used = ++FUseClock;
    if (FCurrent >= 0 && index != FCurrent)
        FDirection = index > FCurrent ? 1 : -1;
    FCurrent = index;
    const platform::TBitmap answer = FDecoded[std::size_t(at)].picture;
    TrimDecoded();
    PlanAhead(index);
    return answer;
}

TPageStore::TCoded TPageStore::CodedLocked(int index, std::unique_lock<std::mutex>&) const {
    // The page between Begin and Finish is coded now, from the buffer that still holds it.
    if (FLive.active && FLive.index == index) {
        TLive live = std::move(FLive);
        FLive = TLive();
        CodeInto(live.promise, live.source, Pool()); // an error reaches us through the page
    }
    // A page still being coded is waited for.
    try {
        return FPages[std::size_t(index)].coded.get();
    } catch (const std::bad_alloc&) {
        throw NoMemoryToKeep(index + 1);
    }
}

platform::TBitmap TPageStore::Reduced(int index, int maxWidth, int maxHeight) const {
    TCoded coded;
    {
        std::unique_lock lock(FMutex);
        CheckIndex(index);
        coded = CodedLocked(index, lock);
    }
    // Coded pages never change: the store goes on without waiting for this.
    return pagecodec::DecodeReduced(
        *coded, pagecodec::ReductionFor(coded->Width(), coded->Height(), maxWidth, maxHeight),
        Pool());
}

int TPageStore::Width(int index) const {
    std::lock_guard lock(FMutex);
    CheckIndex(index);
    return FPages[std::size_t(index)].width;
}

int TPageStore::Height(int index) const {
    std::lock_guard lock(FMutex);
    CheckIndex(index);
    return FPages[std::size_t(index)].height;
}

int TPageStore::Count() const {
    std::lock_guard lock(FMutex);
    return int(FPages.size());
}

void TPageStore::Clear() {
    // Pages being coded hold memory too: let them finish first.
    Wait();
    {
        std::lock_guard lock(FPackMutex);
        FToPack.clear();
        FToPackBytes = 0;
    }
    std::unique_lock lock(FMutex);
    StopDecodingAhead(lock);
    FLive = TLive();
    FPages.clear();
    FDecoded.clear();
    FCurrent = -1;
    FDirection = 1;
    FSpare = platform::TBitmap();
}

std::size_t TPageStore::StoredBytes() const {
    Wait();
    PackAll();
    std::lock_guard lock(FMutex);
    std::size_t total = 0;
    for (std::size_t i = 0; i < FPages.size(); ++i)
        if (!(FLive.active && FLive.index == int(i)))
            total += FPages[i].coded.get()->Bytes();
    return total;
}
