#pragma once
// The captured pages of the process, page n at position n - 1. Pages are kept coded (see
// PageCodec.h) and decoded when asked for; the page asked for last stays decoded, so asking
// again, as showing the current page does, costs nothing.
#include "PageCodec.h"
#include "platform/Bitmap.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class TWorkerPool;

class TPageStore {
  public:
    // Codes and decodes on the process's shared pool (started on first use), or on `pool`.
    TPageStore() = default;
    explicit TPageStore(TWorkerPool& pool) : FPool(&pool) {}

    // Appends a page and answers its number.
    int Append(const platform::TBitmap& page);
    int Append(const pagecodec::TPageSource& page);
    // Stores a page at `index` (from 0): replaces the page there, or appends at Count().
    void Put(int index, const pagecodec::TPageSource& page);
    // The page at `index` (from 0); throws the list's index error outside the range. The
    // bitmap shares its pixels with the store's decoded copy.
    platform::TBitmap At(int index) const;
    int Width(int index) const;
    int Height(int index) const;
    int Count() const;
    // Drops the last page (one whose capture failed).
    void RemoveLast();
    // Frees every page and the decoded copy; bitmaps handed out keep their pixels.
    void Clear();
    // Bytes held by the coded pages.
    std::size_t StoredBytes() const;

  private:
    void CheckIndex(int index) const;
    void Forget(int index) const;
    TWorkerPool* Pool() const;

    TWorkerPool* FPool = nullptr;
    mutable std::mutex FMutex;
    std::vector<std::shared_ptr<const pagecodec::TEncodedPage>> FPages;
    // The last page decoded, and a spare picture whose pixels the next decode may reuse.
    mutable int FDecodedIndex = -1;
    mutable platform::TBitmap FDecoded;
    mutable platform::TBitmap FSpare;
};
