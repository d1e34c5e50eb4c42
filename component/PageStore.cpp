/*
 * Keeps pages coded in a list and decodes one on demand, holding the last decoded picture and a
 * spare for reuse. Encode is called before FMutex is taken; Decode is called under it, because At
 * changes the decoded copy and the spare although it is const. Whatever replaces or removes a page
 * also drops its decoded copy, so At cannot answer with old pixels.
 */
#include "PageStore.h"

#include "WorkerPool.h"
#include "platform/Exception.h"

#include <string>

TWorkerPool* TPageStore::Pool() const {
    return FPool ? FPool : &TWorkerPool::Shared();
}

int TPageStore::Append(const platform::TBitmap& page) {
    pagecodec::TPageSource source;
    const QImage& image = page.Image();
    if (!image.isNull()) {
        // The pixels are taken as 32 bits each without a look at the image's format; constBits
        // keeps Qt from copying them first.
        source.bits = image.constBits();
        source.raster = std::size_t(image.bytesPerLine());
        source.width = image.width();
        source.height = image.height();
        source.bitsPerPixel = 32;
    }
    return Append(source);
}

int TPageStore::Append(const pagecodec::TPageSource& page) {
    auto coded = pagecodec::Encode(page, Pool());
    std::lock_guard lock(FMutex);
    FPages.push_back(std::move(coded));
    return int(FPages.size());
}

void TPageStore::Put(int index, const pagecodec::TPageSource& page) {
    auto coded = pagecodec::Encode(page, Pool());
    std::lock_guard lock(FMutex);
    // Tested under the lock, because the count can change while the page is being encoded.
    if (index < 0 || std::size_t(index) > FPages.size())
        throw platform::Exception("List index out of bounds (" + std::to_string(index) + ")");
    if (std::size_t(index) == FPages.size()) {
        FPages.push_back(std::move(coded));
    } else {
        FPages[std::size_t(index)] = std::move(coded);
        Forget(index);
    }
}

// The caller must already hold FMutex, which is not recursive and so cannot be locked again here.
void TPageStore::CheckIndex(int index) const {
    if (index < 0 || std::size_t(index) >= FPages.size())
        throw platform::Exception("List index out of bounds (" + std::to_string(index) + ")");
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
    const auto& page = *FPages[std::size_t(index)];
    // The picture shown before is usually still held by the view; the one before that is
    // free again, and has the right size for the next page of the same document: decoding
    // into it saves faulting in fresh memory.
    platform::TBitmap target;
    // Detached means nobody else holds these pixels, so decoding into them cannot alter a bitmap
    // handed out earlier.
    if (FSpare.Image().isDetached() && FSpare.Width() == page.Width() &&
        FSpare.Height() == page.Height())
        target = FSpare;
    // Replacing the spare leaves `target` the sole holder of the reused pixels. The index is
    // cleared before Decode, so that a throw there cannot leave it naming an empty picture.
    FSpare = FDecoded;
    FDecoded = platform::TBitmap();
    FDecodedIndex = -1;
    pagecodec::Decode(page, target, Pool());
    FDecoded = target;
    FDecodedIndex = index;
    return FDecoded;
}

int TPageStore::Width(int index) const {
    std::lock_guard lock(FMutex);
    CheckIndex(index);
    return FPages[std::size_t(index)]->Width();
}

int TPageStore::Height(int index) const {
    std::lock_guard lock(FMutex);
    CheckIndex(index);
    return FPages[std::size_t(index)]->Height();
}

int TPageStore::Count() const {
    std::lock_guard lock(FMutex);
    return int(FPages.size());
}

void TPageStore::RemoveLast() {
    std::lock_guard lock(FMutex);
    if (FPages.empty())
        return;
    FPages.pop_back();
    // After the pop, the size is the index of the page removed: with 5 pages before, 4.
    Forget(int(FPages.size()));
}

void TPageStore::Clear() {
    std::lock_guard lock(FMutex);
    FPages.clear();
    FDecodedIndex = -1;
    FDecoded = platform::TBitmap();
    FSpare = platform::TBitmap();
}

std::size_t TPageStore::StoredBytes() const {
    std::lock_guard lock(FMutex);
    std::size_t total = 0;
    for (const auto& p : FPages)
        total += p->Bytes();
    return total;
}
