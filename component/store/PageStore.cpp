#include "PageStore.h"

#include "WorkerPool.h"
#include "platform/Exception.h"

#include <algorithm>
#include <new>
#include <string>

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

TPageStore::~TPageStore() {
    {
        std::lock_guard lock(FJobsMutex);
        FStop = true;
    }
    FJobsChanged.notify_all();
    if (FCoder.joinable())
        FCoder.join();
}

TWorkerPool* TPageStore::Pool() const {
    return FPool ? FPool : &TWorkerPool::Shared();
}

int TPageStore::Append(const platform::TBitmap& page) {
    pagecodec::TPageSource source;
    const QImage& image = page.Image();
    if (!image.isNull()) {
        source.bits = image.constBits();
        source.raster = std::size_t(image.bytesPerLine());
        source.width = image.width();
        source.height = image.height();
        source.bitsPerPixel = 32;
    }
    return Append(source);
}

int TPageStore::Append(const pagecodec::TPageSource& page) {
    const int index = Count();
    Put(index, page);
    return index + 1;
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

void TPageStore::Queue(TJob job) {
    {
        std::lock_guard lock(FJobsMutex);
        if (!FCoder.joinable())
            FCoder = std::thread([this] { Code(); });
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

// The store's coding thread: one page after the other, each on this thread alone, so the
// other processors stay with the library.
void TPageStore::Code() {
    std::unique_lock lock(FJobsMutex);
    for (;;) {
        FJobsChanged.wait(lock, [&] { return FStop || !FJobs.empty(); });
        if (FJobs.empty())
            return;
        TJob job = std::move(FJobs.front());
        FJobs.pop_front();
        FCoding = true;
        lock.unlock();
        CodeInto(job.promise, job.source, nullptr, true);
        job.keep.reset();
        lock.lock();
        FCoding = false;
        FJobsChanged.notify_all();
    }
}

void TPageStore::Wait() const {
    std::unique_lock lock(FJobsMutex);
    FJobsChanged.wait(lock, [&] { return FJobs.empty() && !FCoding; });
}

void TPageStore::CheckIndex(int index) const {
    if (index < 0 || std::size_t(index) >= FPages.size())
        IndexError(index);
}

// Drops the decoded copy of page `index`; its pixels may serve the next decode.
void TPageStore::Forget(int index) const {
    if (index != FDecodedIndex)
        return;
    FDecodedIndex = -1;
    FSpare = FDecoded;
    FDecoded = platform::TBitmap();
}

platform::TBitmap TPageStore::At(int index) const {
    std::lock_guard lock(FMutex);
    CheckIndex(index);
    if (index == FDecodedIndex)
        return FDecoded;
    // The page between Begin and Finish is coded now, from the buffer that still holds it.
    if (FLive.active && FLive.index == index) {
        TLive live = std::move(FLive);
        FLive = TLive();
        CodeInto(live.promise, live.source, Pool()); // an error reaches us through the page
    }
    // A page still being coded is waited for.
    TCoded coded;
    try {
        coded = FPages[std::size_t(index)].coded.get();
    } catch (const std::bad_alloc&) {
        throw NoMemoryToKeep(index + 1);
    }
    // The picture shown before is usually still held by the view; the one before that is
    // free again, and has the right size for the next page of the same document: decoding
    // into it saves faulting in fresh memory.
    platform::TBitmap target;
    if (FSpare.Image().isDetached() && FSpare.Width() == coded->Width() &&
        FSpare.Height() == coded->Height())
        target = FSpare;
    FSpare = FDecoded;
    FDecoded = platform::TBitmap();
    FDecodedIndex = -1;
    pagecodec::Decode(*coded, target, Pool());
    FDecoded = target;
    FDecodedIndex = index;
    return FDecoded;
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

void TPageStore::RemoveLast() {
    std::lock_guard lock(FMutex);
    if (FPages.empty())
        return;
    if (FLive.active && FLive.index == int(FPages.size()) - 1)
        FLive = TLive();
    FPages.pop_back();
    Forget(int(FPages.size()));
}

void TPageStore::Clear() {
    // Pages being coded hold memory too: let them finish first.
    Wait();
    std::lock_guard lock(FMutex);
    FLive = TLive();
    FPages.clear();
    FDecodedIndex = -1;
    FDecoded = platform::TBitmap();
    FSpare = platform::TBitmap();
}

std::size_t TPageStore::StoredBytes() const {
    Wait();
    std::lock_guard lock(FMutex);
    std::size_t total = 0;
    for (std::size_t i = 0; i < FPages.size(); ++i)
        if (!(FLive.active && FLive.index == int(i)))
            total += FPages[i].coded.get()->Bytes();
    return total;
}
