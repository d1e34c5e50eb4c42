#pragma once
// The captured pages of the process, page n at position n - 1. Pages are kept coded (see
// PageCodec.h) and decoded when asked for; the page asked for last stays decoded, so asking
// again, as showing the current page does, costs nothing, and its neighbours are decoded
// ahead in the background, as many pages as a memory budget allows staying decoded, so
// that the next page is there when it is asked for. A page stored with Begin and Finish
// may be coded in the background: it is in the store at once, and asking for it waits
// until its coding is done, so nobody ever sees half a page.
#include "PageCodec.h"
#include "platform/Bitmap.h"
#include "platform/Exception.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TWorkerPool;

// The error of a page the store had no memory for (`page` from 1).
platform::Exception NoMemoryToKeep(int page);

class TPageStore {
  public:
    // Codes and decodes on the process's shared pool (started on first use), or on `pool`.
    TPageStore();
    explicit TPageStore(TWorkerPool& pool);
    ~TPageStore();
    TPageStore(const TPageStore&) = delete;
    TPageStore& operator=(const TPageStore&) = delete;

    // Stores a page at `index` (from 0): replaces the page there, or appends at Count().
    void Put(int index, const pagecodec::TPageSource& page);
    // The same for a page coded already (elsewhere, on another thread).
    void Put(int index, std::shared_ptr<const pagecodec::TEncodedPage> page);
    // Waits until every page Finish handed to the background is coded and packed; until
    // every buffer Finish's move lent is given back, with `buffers`. Meanwhile it codes
    // bands of the page being coded, the pool's threads helping: the caller would only
    // wait, and so would the interpreter whose buffer the page is in.
    void Wait(bool buffers = false) const;

    // A page in two steps, for a buffer that stays readable only for a while: Begin stores
    // it (asking for it until Finish codes it from the buffer at once), Finish ends that
    // time. `move` may hand the buffer's bytes over to memory of its own: it then points
    // the source there and answers what keeps that memory, and the page is coded in the
    // background; when it answers null the page is coded before Finish returns. Nothing
    // happens when the page has been coded already.
    using TMove = std::function<std::shared_ptr<const void>(pagecodec::TPageSource&)>;
    void Begin(int index, const pagecodec::TPageSource& page);
    void Finish(const TMove& move);
    // The page at `index` (from 0); throws the list's index error outside the range. The
    // bitmap shares its pixels with the store's decoded copy.
    platform::TBitmap At(int index) const;
    // The page at `index` reduced to fit `maxWidth` x `maxHeight` (pagecodec::DecodeReduced),
    // made from its coding, waiting for it as At does; the decoded pictures stay as they are.
    platform::TBitmap Reduced(int index, int maxWidth, int maxHeight) const;
    int Width(int index) const;
    int Height(int index) const;
    int Count() const;
    // Packs `page` (pagecodec::PackLater) on the store's packing thread, which runs at the
    // lowest priority and so takes only what the processors leave: the interpreters never
    // wait for it. When the pages waiting for it hold too much already (or the store is
    // going), packs it on the calling thread at once and answers false. Any thread.
    bool PackLater(std::shared_ptr<const pagecodec::TEncodedPage> page);
    // Frees every page and the decoded copy; bitmaps handed out keep their pixels.
    void Clear();
    // Bytes held by the coded pages, once those waiting to be packed are packed.
    std::size_t StoredBytes() const;

  private:
    friend class TPageStoreProbe; // the tests' look at the decoded pictures

    using TCoded = std::shared_ptr<const pagecodec::TEncodedPage>;
    struct TEntry {
        int width = 0;
        int height = 0;
        std::shared_future<TCoded> coded;
    };
    struct TJob {
        std::promise<TCoded> promise;
        pagecodec::TPageSource source;
        std::shared_ptr<const void> keep;
    };
    struct TDecoded {
        int index = -1;
        platform::TBitmap picture;
        std::uint64_t used = 0; // when it was last asked for
    };
    struct TLive {
        bool active = false;
        int index = -1;
        std::promise<TCoded> promise;
        pagecodec::TPageSource source;
    };

    static TEntry EntryFor(const pagecodec::TPageSource& page, std::shared_future<TCoded> coded);
    // Codes `source` into `promise`; an error goes into the promise for its readers and is
    // answered too.
    static std::exception_ptr CodeInto(std::promise<TCoded>& promise,
                                       const pagecodec::TPageSource& source, TWorkerPool* pool,
                                       bool pack = false);
    void Store(int index, TEntry entry);
    void StoreLocked(int index, TEntry entry);
    // Throws the index error unless a page can be stored at `index`.
    void CheckSlot(int index) const;
    void Queue(TJob job);
    void CheckIndex(int index) const;
    void Forget(int index) const;
    // The coding of the page at `index`, waited for (FMutex held by `lock`).
    TCoded CodedLocked(int index, std::unique_lock<std::mutex>& lock) const;
    TWorkerPool* Pool() const;
    void Code();
    // The packing thread's loop; packs the pages waiting for it, the caller too, until none is
    // left.
    void PackWaiting();
    void PackAll() const;
    // Packs the first page waiting (FPackMutex held by `lock`, released meanwhile).
    void PackFirst(std::unique_lock<std::mutex>& lock) const;

    // The decoded pictures (FMutex held).
    int FindDecoded(int index) const;
    platform::TBitmap PictureFor(int width, int height, int keep, bool ahead) const;
    void KeepDecoded(int index, platform::TBitmap picture) const;
    std::size_t HeldBytes(bool withCurrent) const;
    void TrimDecoded() const;
    void PlanAhead(int index) const;
    void StopDecodingAhead(std::unique_lock<std::mutex>& lock) const;
    void DecodeAhead() const;

    TWorkerPool* FPool = nullptr;
    mutable std::mutex FMutex;
    std::vector<TEntry> FPages;
    // Decoded pages, the one asked for last among them, and a spare picture whose pixels
    // the next decode may reuse.
    mutable std::vector<TDecoded> FDecoded;
    mutable platform::TBitmap FSpare;
    mutable int FCurrent = -1;
    mutable int FDirection = 1;
    mutable std::uint64_t FUseClock = 0;
    std::size_t FBudget;

    // Decoding ahead: one thread, started with the first page asked for.
    mutable std::condition_variable FDecodedChanged;
    mutable std::vector<int> FWanted; // neighbours still to decode, the likeliest first
    mutable int FAhead = -1;          // the page being decoded ahead
    mutable std::atomic<bool> FStopAhead{false};
    mutable bool FQuitAhead = false;
    mutable std::thread FAheadThread;
    // Its pool of its own when the store has none, so that it never outlives its pool.
    mutable std::unique_ptr<TWorkerPool> FAheadPool;
    // The page between Begin and Finish.
    mutable TLive FLive;

    // Background coding: one thread, started with the first job.
    mutable std::mutex FJobsMutex;
    mutable std::condition_variable FJobsChanged;
    std::deque<TJob> FJobs;
    bool FCoding = false;  // a job taken off the queue is being coded
    bool FLending = false; // and its buffer is not yet given back
    // The page being coded, whose bands those who wait for it take too.
    std::shared_ptr<pagecodec::TPageCoding> FWork;
    bool FStop = false;
    std::thread FCoder;

    // Packing later: one thread at the lowest priority, started with the first page.
    mutable std::mutex FPackMutex;
    mutable std::condition_variable FPackChanged;
    mutable std::deque<std::pair<TCoded, std::size_t>> FToPack; // with its bytes then
    mutable std::size_t FToPackBytes = 0;
    mutable int FPacking = 0; // pages taken off the queue and being packed
    bool FStopPacking = false;
    bool FPackingHeld = false; // the tests' stand-in for a machine with no processor left
    std::thread FPacker;
};
