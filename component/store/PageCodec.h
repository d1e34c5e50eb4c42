#pragma once
// The compact form of a captured page. Pages keep the library's own pixel layout, cut into
// bands of rows that are coded and decoded independently (so in parallel): a row is either
// a repeat of the row above, a row of two colours (the two pixels, then a bit a pixel or
// the lengths of the runs they take in turn: text and line art), a run-length coding of
// identical pixels, or a plain copy when coding would not make it smaller. The conversion
// to the bitmap's 32-bit pixels happens when a page is decoded.
#include "platform/Bitmap.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TWorkerPool;

namespace pagecodec {

// A finished page image as the library lays it out.
struct TPageSource {
    // First row of the buffer; null for a page with no pixels to read (it decodes white).
    const std::uint8_t* bits = nullptr;
    std::size_t raster = 0; // bytes from one buffer row to the next
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0; // 1, 4, 8, 16, 24 or 32
    bool bottomFirst = false;
    // 0xffRRGGBB for each index of the 1-, 4- and 8-bit formats; black beyond the table.
    std::array<std::uint32_t, 256> palette{};
};

// Writes rows [first, first + count) of a page in the buffer's order to `out`, one row
// every `raster` bytes (see EncodeRows).
using TFillRows = std::function<void(int first, int count, std::uint8_t* out, std::size_t raster)>;

class TEncodedPage {
  public:
    struct TBand {
        std::shared_ptr<const std::uint8_t[]> data;
        std::size_t size = 0;
        std::size_t unpacked = 0; // when not 0, data is zstd-packed from this many bytes
    };

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // Bytes held by the page's coded bands and tables.
    std::size_t Bytes() const;
    // Band `b` as it is now. Packing later swaps a band for its packed form; the copy keeps
    // the bytes it was given.
    TBand Band(std::size_t b) const;

  private:
    friend class TPageCoding;
    friend void PackLater(const TEncodedPage&);
    friend std::shared_ptr<const TEncodedPage> Encode(const TPageSource&, TWorkerPool*, bool);
    friend std::shared_ptr<const TEncodedPage> EncodeRows(const TPageSource&, const TFillRows&,
                                                          TWorkerPool*, bool);
    friend void Decode(const TEncodedPage&, platform::TBitmap&, TWorkerPool*,
                       const std::atomic<bool>*);
    friend platform::TBitmap DecodeReduced(const TEncodedPage&, int, TWorkerPool*);

    // A page of `shape`'s size and format with its palette and a slot for each band; without
    // bands when it has no `pixels` to code (it decodes white).
    static std::shared_ptr<TEncodedPage> Shaped(const TPageSource& shape, bool pixels);

    int FWidth = 0;
    int FHeight = 0;
    int FBits = 0;
    bool FBottomFirst = false; // bands and their rows follow the library's buffer
    std::vector<std::uint32_t> FPalette;
    // Empty for a page without pixels. Once the page is shared, an entry is read and
    // swapped (by PackLater) under FBandsLock.
    mutable std::vector<TBand> FBands;
    mutable std::mutex FBandsLock;
    mutable std::atomic<bool> FPacked{false};
};

// Rows per band: small enough to give every thread a share of a 75 dpi page.
constexpr int BandRows = 128;

// Codes the page `source` describes; the source is only read during the call. Spreads the
// bands over `pool` when one is given. With `pack`, bands are also packed with zstd where
// that makes them clearly smaller (text at low resolutions) - worth it where there is time,
// off the library's thread. Throws std::bad_alloc when memory runs out.
std::shared_ptr<const TEncodedPage> Encode(const TPageSource& source, TWorkerPool* pool,
                                           bool pack = false);

// Packs the bands of a page coded without `pack` as Encode's `pack` packs them, in place,
// on the calling thread: for pages coded where there was no time to pack them, wherever the
// page is held meanwhile. It decodes as before; readers may decode it at the same time.
// Calls after the first do nothing.
void PackLater(const TEncodedPage& page);

// One page coded by whichever threads take part, each taking the next band not yet taken,
// as Encode codes it (the same bytes): the store's coding thread, and those that would
// only wait for it. The source is read until Finish returns.
class TPageCoding {
  public:
    TPageCoding(const TPageSource& source, bool pack);
    TPageCoding(const TPageCoding&) = delete;
    TPageCoding& operator=(const TPageCoding&) = delete;

    // Codes one band not yet taken; false when every band is taken.
    bool Take();
    // Codes bands until none is left, waits for those others took, and answers the page;
    // rethrows the first error of a band (std::bad_alloc when memory ran out).
    std::shared_ptr<const TEncodedPage> Finish();

  private:
    TPageSource FSource;
    bool FPack;
    std::shared_ptr<TEncodedPage> FPage;
    std::atomic<std::size_t> FNext{0};
    std::atomic<std::size_t> FDone{0};
    std::atomic<bool> FFailed{false};
    std::exception_ptr FError; // written by the first band that failed (FFailed)
};

// Codes a page whose rows are made as it is coded: `fill` writes each band's rows into a
// band-sized buffer of the calling thread, which is coded while it is still in the caches,
// so the page never passes through memory whole. `shape` gives the page's size,
// format and row order (its `bits` and `raster` are not read). Bands go to `pool` as in Encode;
// `fill` is then called on several threads at once.
std::shared_ptr<const TEncodedPage> EncodeRows(const TPageSource& shape, const TFillRows& fill,
                                               TWorkerPool* pool, bool pack = false);

// Decodes into `bitmap`, which is sized to the page (its pixels are reused when it has the
// page's size already and shares them with nobody). Once `stop` is set, the bands not begun
// yet are left out: the picture is then incomplete.
void Decode(const TEncodedPage& page, platform::TBitmap& bitmap, TWorkerPool* pool,
            const std::atomic<bool>* stop = nullptr);

// The page `factor` times smaller each way (rounded up), each pixel the mean of the square
// of page pixels it stands for (cut short at the right and bottom edges). Read from the
// coded rows without decoding the page: a run of one colour counts once per pixel of the
// result it covers and a repeated row adds the row before once more, so a page of text
// costs little more than reading its coding. Spreads the bands over `pool` when one is
// given. Throws std::bad_alloc when memory runs out.
platform::TBitmap DecodeReduced(const TEncodedPage& page, int factor, TWorkerPool* pool = nullptr);

// The factor that brings a page of `width` x `height` within `maxWidth` x `maxHeight`.
int ReductionFor(int width, int height, int maxWidth, int maxHeight);

} // namespace pagecodec
