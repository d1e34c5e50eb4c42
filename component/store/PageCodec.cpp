#include "PageCodec.h"

#include "WorkerPool.h"
#include "platform/Exception.h"
#include "platform/PixelTransfer.h"
#include "platform/Processor.h"
#include "testing/PageCodecTesting.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <zstd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pagecodec {
namespace {

// Row operations in a band.
enum : std::uint8_t {
    OpRepeat = 0, // varint n: n more rows equal to the row above
    OpPlain = 1,  // the row's bytes as they are
    OpCoded = 2,  // tokens covering the row: varint v, length (v >> 1) + 1 units,
                  // v & 1 == 0: one unit repeated, v & 1 == 1: that many units as they are
    // Rows of two colours (8 bits a pixel and up), unit a, unit b, the first unit an a:
    OpTwoColour = 3, // then a bit per unit, the first in the low bit of the first byte; set: b
    OpTwoRuns = 4,   // then varint n - 1 for each run of n units, a, b, a, ... in turn
};

// How a row is cut into units: whole pixels from 8 bits up, bytes below.
struct TLayout {
    std::size_t rowBytes;
    std::size_t unit;
    std::size_t units;
};

TLayout LayoutOf(int width, int bits) {
    TLayout l{};
    l.rowBytes = platform::RowBytes(width, bits);
    l.unit = bits >= 8 ? std::size_t(bits / 8) : 1;
    l.units = l.rowBytes / l.unit;
    return l;
}

std::uint8_t* PutVarint(std::uint8_t* out, std::size_t v) {
    while (v >= 0x80) {
        *out++ = std::uint8_t(v | 0x80);
        v >>= 7;
    }
    *out++ = std::uint8_t(v);
    return out;
}

std::size_t GetVarint(const std::uint8_t*& in) {
    std::size_t v = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t b = *in++;
        v |= std::size_t(b & 0x7f) << shift;
        if (!(b & 0x80))
            return v;
    }
}

// Bands follow the buffer's order, so the scans read memory upwards as prefetchers like.
const std::uint8_t* SourceRow(const TPageSource& s, int line) {
    return s.bits + std::size_t(line) * s.raster;
}

// Worst case for a band: every row plain, or a repeat operation per row on tiny rows.
std::size_t BandCapacity(const TLayout& l, int rows) {
    return std::size_t(rows) * (l.rowBytes + 8) + 16;
}

// Coding reads the whole page while the library waits, so its scans come in three builds:
// one for any x86-64 processor, one that compares 32 bytes at a time, and one that
// compares 64 and finds the runs on a bit per pixel.
#define PSV_KERNEL
namespace portable {
#include "PageCodecKernels.inc"
}
#undef PSV_KERNEL
#if defined(__x86_64__)
#define PSV_KERNEL_AVX2 1
#define PSV_KERNEL __attribute__((target("avx2")))
namespace avx2 {
#include "PageCodecKernels.inc"
}
#undef PSV_KERNEL
#undef PSV_KERNEL_AVX2
#define PSV_KERNEL_AVX512 1
#define PSV_KERNEL __attribute__((target("avx512f,avx512bw,bmi,bmi2")))
namespace avx512 {
#include "PageCodecKernels.inc"
}
#undef PSV_KERNEL
#undef PSV_KERNEL_AVX512
#endif

using CodeBandFn = std::size_t (*)(const TPageSource&, const TLayout&, int, int, std::uint8_t*,
                                   std::uint64_t*);

constexpr platform::simd::TLoops<CodeBandFn> CodeBandLoops({
    portable::CodeBand,
#if defined(__x86_64__)
        avx2::CodeBand, avx512::CodeBand,
#else
        nullptr, nullptr,
#endif
        nullptr
});

// The widest scans this processor runs, picked on the first page.
CodeBandFn CodeBandKernel() {
    static const CodeBandFn widest = CodeBandLoops.Widest();
    return widest;
}

// Decodes the tokens of a coded row of whole-pixel units straight into 32-bit pixels.
const std::uint8_t* DecodePixels(const std::uint8_t* in, const TLayout& l, std::uint32_t* dst,
                                 platform::RowConverter convert, const std::uint32_t* palette) {
    std::size_t x = 0;
    while (x < l.units) {
        const std::size_t v = GetVarint(in);
        const std::size_t len = (v >> 1) + 1;
        if (v & 1) {
            convert(in, dst + x, int(len), palette);
            in += len * l.unit;
        } else {
            std::uint32_t pixel;
            convert(in, &pixel, 1, palette);
            std::fill_n(dst + x, len, pixel);
            in += l.unit;
        }
        x += len;
    }
    return in;
}

// Decodes a row of two colours into 32-bit pixels.
const std::uint8_t* DecodeTwoColours(const std::uint8_t* in, const TLayout& l, std::uint32_t* dst,
                                     platform::RowConverter convert, const std::uint32_t* palette) {
    std::uint32_t a, b;
    convert(in, &a, 1, palette);
    convert(in + l.unit, &b, 1, palette);
    in += 2 * l.unit;
    const std::uint32_t flip = a ^ b;
    for (std::size_t x = 0; x < l.units; x += 8) {
        const unsigned byte = in[x / 8];
        const std::size_t end = std::min<std::size_t>(8, l.units - x);
        for (std::size_t k = 0; k < end; ++k)
            dst[x + k] = a ^ (flip & (0u - ((byte >> k) & 1u)));
    }
    return in + (l.units + 7) / 8;
}

// Hands each run of a row of two colours in runs to `run` (its first pixel, its length and
// its 32-bit colour); answers where the row's coding ends.
template <typename TRun>
const std::uint8_t* ForEachTwoRun(const std::uint8_t* in, const TLayout& l,
                                  platform::RowConverter convert, const std::uint32_t* palette,
                                  TRun&& run) {
    std::uint32_t colour[2];
    convert(in, &colour[0], 1, palette);
    convert(in + l.unit, &colour[1], 1, palette);
    in += 2 * l.unit;
    for (std::size_t x = 0, k = 0; x < l.units; k ^= 1) {
        const std::size_t len = std::min(GetVarint(in) + 1, l.units - x);
        run(x, len, colour[k]);
        x += len;
    }
    return in;
}

// Decodes a row of two colours in runs into 32-bit pixels.
const std::uint8_t* DecodeTwoRuns(const std::uint8_t* in, const TLayout& l, std::uint32_t* dst,
                                  platform::RowConverter convert, const std::uint32_t* palette) {
    return ForEachTwoRun(in, l, convert, palette,
                         [dst](std::size_t x, std::size_t len, std::uint32_t colour) {
                             std::fill_n(dst + x, len, colour);
                         });
}

// Rebuilds the bytes of a coded row (for formats with several pixels to a byte).
const std::uint8_t* DecodeBytes(const std::uint8_t* in, const TLayout& l, std::uint8_t* dst) {
    std::size_t x = 0;
    while (x < l.units) {
        const std::size_t v = GetVarint(in);
        const std::size_t len = (v >> 1) + 1;
        if (v & 1) {
            std::memcpy(dst + x, in, len);
            in += len;
        } else {
            std::memset(dst + x, *in++, len);
        }
        x += len;
    }
    return in;
}

// zstd's first level: on a page of text it packs a fifth smaller than its fast side (-1)
// for about the same time, a tenth of what coding the page took.
constexpr int PackLevel = 1;

// Bands this small are not worth packing.
constexpr std::size_t MinPacked = 256;

} // namespace

// Packs a coded band when zstd saves at least an eighth of it; false leaves it unpacked.
bool PackBand(const std::uint8_t* coded, std::size_t size, TEncodedPage::TBand& band) {
    if (size < MinPacked)
        return false;
    thread_local std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(),
                                                                                 ZSTD_freeCCtx);
    thread_local std::vector<std::uint8_t> packed;
    if (!context)
        return false;
    const std::size_t limit = size - size / 8;
    if (packed.size() < ZSTD_compressBound(size))
        packed.resize(ZSTD_compressBound(size));
    const std::size_t n =
        ZSTD_compressCCtx(context.get(), packed.data(), packed.size(), coded, size, PackLevel);
    if (ZSTD_isError(n) || n > limit)
        return false;
    auto data = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::memcpy(data.get(), packed.data(), n);
    band.data = std::move(data);
    band.size = n;
    band.unpacked = size;
    return true;
}

// The coded bytes of a band: its own, or unpacked into `space`.
const std::uint8_t* BandBytes(const TEncodedPage::TBand& band, std::vector<std::uint8_t>& space) {
    if (!band.unpacked)
        return band.data.get();
    thread_local std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(),
                                                                                 ZSTD_freeDCtx);
    if (!context)
        throw std::bad_alloc();
    if (space.size() < band.unpacked)
        space.resize(band.unpacked);
    const std::size_t n =
        ZSTD_decompressDCtx(context.get(), space.data(), band.unpacked, band.data.get(), band.size);
    // The store packed this itself: anything else is memory gone bad.
    if (ZSTD_isError(n) || n != band.unpacked)
        throw platform::Exception("A stored page is damaged");
    return space.data();
}

std::optional<std::vector<std::uint8_t>> CodeRowsWith(platform::simd::TWidth scans,
                                                      const TPageSource& page) {
    const CodeBandFn kernel = CodeBandLoops.Of(scans);
    if (!kernel)
        return std::nullopt;
    const TLayout l = LayoutOf(page.width, page.bitsPerPixel);
    std::vector<std::uint8_t> out(BandCapacity(l, page.height));
    std::vector<std::uint64_t> mask(l.rowBytes / 64 + 1);
    out.resize(kernel(page, l, 0, page.height, out.data(), mask.data()));
    return out;
}

std::size_t TEncodedPage::Bytes() const {
    std::size_t total =
        sizeof(*this) + FPalette.size() * sizeof(std::uint32_t) + FBands.size() * sizeof(TBand);
    const std::lock_guard lock(FBandsLock);
    for (const auto& b : FBands)
        total += b.size;
    return total;
}

TEncodedPage::TBand TEncodedPage::Band(std::size_t b) const {
    const std::lock_guard lock(FBandsLock);
    return FBands[b];
}

namespace {

// Codes rows [first, first + rows) of `s` into `band`, packed where `pack` asks and it pays.
void CodeBandInto(const TPageSource& s, const TLayout& l, int first, int rows, bool pack,
                  TEncodedPage::TBand& band) {
    thread_local std::vector<std::uint8_t> scratch;
    thread_local std::vector<std::uint64_t> mask;
    const std::size_t capacity = BandCapacity(l, rows);
    if (scratch.size() < capacity)
        scratch.resize(capacity);
    if (mask.size() < l.rowBytes / 64 + 1)
        mask.resize(l.rowBytes / 64 + 1);
    const std::size_t size = CodeBandKernel()(s, l, first, rows, scratch.data(), mask.data());
    // Bands that stayed mostly plain (photographs) do not pack well either.
    if (pack && size < std::size_t(rows) * l.rowBytes / 2 && PackBand(scratch.data(), size, band))
        return;
    auto data = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(data.get(), scratch.data(), size);
    band.data = std::move(data);
    band.size = size;
}

} // namespace

std::shared_ptr<TEncodedPage> TEncodedPage::Shaped(const TPageSource& shape, bool pixels) {
    auto page = std::make_shared<TEncodedPage>();
    page->FWidth = std::max(shape.width, 0);
    page->FHeight = std::max(shape.height, 0);
    page->FBits = shape.bitsPerPixel;
    page->FBottomFirst = shape.bottomFirst;
    if (!pixels || shape.width <= 0 || shape.height <= 0 ||
        !platform::ConverterFor(shape.bitsPerPixel))
        return page;
    if (shape.bitsPerPixel <= 8)
        page->FPalette.assign(shape.palette.begin(),
                              shape.palette.begin() + (1 << shape.bitsPerPixel));
    page->FBands.resize(std::size_t((shape.height + BandRows - 1) / BandRows));
    return page;
}

namespace {

// Runs `band` for bands 0 .. count - 1, on `pool` when there is one.
void ForEachBand(std::size_t count, TWorkerPool* pool,
                 const std::function<void(std::size_t)>& band) {
    if (pool)
        pool->ParallelFor(count, band);
    else
        for (std::size_t b = 0; b < count; ++b)
            band(b);
}

} // namespace

std::shared_ptr<const TEncodedPage> Encode(const TPageSource& s, TWorkerPool* pool, bool pack) {
    auto page = TEncodedPage::Shaped(s, s.bits != nullptr);
    if (page->FBands.empty())
        return page;
    const TLayout l = LayoutOf(s.width, s.bitsPerPixel);
    ForEachBand(page->FBands.size(), pool, [&](std::size_t b) {
        const int first = int(b) * BandRows;
        CodeBandInto(s, l, first, std::min(BandRows, s.height - first), pack, page->FBands[b]);
    });
    return page;
}

void PackLater(const TEncodedPage& page) {
    if (page.FPacked.exchange(true, std::memory_order_acq_rel))
        return;
    const std::size_t rowBytes = platform::RowBytes(page.FWidth, page.FBits);
    for (std::size_t b = 0; b < page.FBands.size(); ++b) {
        const TEncodedPage::TBand from = page.Band(b);
        const std::size_t rows = std::size_t(std::min(BandRows, page.FHeight - int(b) * BandRows));
        TEncodedPage::TBand to;
        if (from.unpacked || from.size >= rows * rowBytes / 2 ||
            !PackBand(from.data.get(), from.size, to))
            continue;
        const std::lock_guard lock(page.FBandsLock);
        page.FBands[b] = std::move(to);
    }
}

TPageCoding::TPageCoding(const TPageSource& source, bool pack)
    : FSource(source), FPack(pack), FPage(TEncodedPage::Shaped(source, source.bits != nullptr)) {}

bool TPageCoding::Take() {
    const std::size_t bands = FPage->FBands.size();
    const std::size_t b = FNext.fetch_add(1, std::memory_order_relaxed);
    if (b >= bands)
        return false;
    try {
        const TLayout l = LayoutOf(FSource.width, FSource.bitsPerPixel);
        const int first = int(b) * BandRows;
        CodeBandInto(FSource, l, first, std::min(BandRows, FSource.height - first), FPack,
                     FPage->FBands[b]);
    } catch (...) {
        if (!FFailed.exchange(true, std::memory_order_acq_rel))
            FError = std::current_exception();
    }
    if (FDone.fetch_add(1, std::memory_order_acq_rel) + 1 == bands)
        FDone.notify_all();
    return true;
}

std::shared_ptr<const TEncodedPage> TPageCoding::Finish() {
    while (Take()) {
    }
    const std::size_t bands = FPage->FBands.size();
    // The bands others took are being coded by running threads: a band's time at most.
    for (std::size_t done = FDone.load(std::memory_order_acquire); done < bands;
         done = FDone.load(std::memory_order_acquire))
        FDone.wait(done, std::memory_order_acquire);
    if (FFailed.load(std::memory_order_acquire))
        std::rethrow_exception(FError);
    return FPage;
}

std::shared_ptr<const TEncodedPage> EncodeRows(const TPageSource& shape, const TFillRows& fill,
                                               TWorkerPool* pool, bool pack) {
    auto page = TEncodedPage::Shaped(shape, true);
    if (page->FBands.empty())
        return page;
    const TLayout l = LayoutOf(shape.width, shape.bitsPerPixel);
    // Rows 8-byte aligned, as the library's are.
    const std::size_t raster = (l.rowBytes + 7) & ~std::size_t(7);
    ForEachBand(page->FBands.size(), pool, [&](std::size_t b) {
        thread_local std::vector<std::uint8_t> rows;
        const int first = int(b) * BandRows;
        const int count = std::min(BandRows, shape.height - first);
        const std::size_t bytes = raster * std::size_t(count);
        if (rows.size() < bytes)
            rows.resize(bytes);
        TPageSource band = shape;
        band.bits = rows.data();
        band.raster = raster;
        band.height = count;
        fill(first, count, rows.data(), raster);
        CodeBandInto(band, l, 0, count, pack, page->FBands[b]);
    });
    return page;
}

void Decode(const TEncodedPage& page, platform::TBitmap& bitmap, TWorkerPool* pool,
            const std::atomic<bool>* stop) {
    if (bitmap.Width() != page.FWidth || bitmap.Height() != page.FHeight ||
        !bitmap.Image().isDetached())
        bitmap.Clear();
    bitmap.SetSize(page.FWidth, page.FHeight);
    if (bitmap.Empty())
        return;
    auto* const base = reinterpret_cast<std::uint8_t*>(bitmap.ScanLine(0));
    const std::size_t stride = std::size_t(bitmap.Image().bytesPerLine());
    const int width = page.FWidth;

    if (page.FBands.empty()) {
        for (int y = 0; y < page.FHeight; ++y)
            std::fill_n(reinterpret_cast<std::uint32_t*>(base + std::size_t(y) * stride), width,
                        0xffffffffu);
        return;
    }

    const TLayout l = LayoutOf(width, page.FBits);
    const platform::RowConverter convert = platform::ConverterFor(page.FBits);
    const std::uint32_t* palette = page.FPalette.empty() ? nullptr : page.FPalette.data();
    const bool wholePixels = page.FBits >= 8;
    auto decodeBand = [&](std::size_t b) {
        if (stop && stop->load(std::memory_order_relaxed))
            return;
        thread_local std::vector<std::uint8_t> rowBytes;
        if (!wholePixels && rowBytes.size() < l.rowBytes)
            rowBytes.resize(l.rowBytes);
        thread_local std::vector<std::uint8_t> unpacked;
        const TEncodedPage::TBand band = page.Band(b);
        const std::uint8_t* in = BandBytes(band, unpacked);
        const int first = int(b) * BandRows;
        const int end = std::min(first + BandRows, page.FHeight);
        const std::uint32_t* above = nullptr;
        auto row = [&](int line) {
            const int y = page.FBottomFirst ? page.FHeight - 1 - line : line;
            return reinterpret_cast<std::uint32_t*>(base + std::size_t(y) * stride);
        };
        for (int line = first; line < end;) {
            std::uint32_t* const dst = row(line);
            const std::uint8_t op = *in++;
            if (op == OpRepeat) {
                const std::size_t count = GetVarint(in);
                for (std::size_t k = 0; k < count; ++k, ++line)
                    std::memcpy(row(line), above, std::size_t(width) * 4);
                continue;
            }
            if (op == OpPlain) {
                convert(in, dst, width, palette);
                in += l.rowBytes;
            } else if (op == OpTwoColour) {
                in = DecodeTwoColours(in, l, dst, convert, palette);
            } else if (op == OpTwoRuns) {
                in = DecodeTwoRuns(in, l, dst, convert, palette);
            } else if (wholePixels) {
                in = DecodePixels(in, l, dst, convert, palette);
            } else {
                in = DecodeBytes(in, l, rowBytes.data());
                convert(rowBytes.data(), dst, width, palette);
            }
            above = dst;
            ++line;
        }
    };
    if (pool)
        pool->ParallelFor(page.FBands.size(), decodeBand);
    else
        for (std::size_t b = 0; b < page.FBands.size(); ++b)
            decodeBand(b);
}

int ReductionFor(int width, int height, int maxWidth, int maxHeight) {
    const auto over = [](int size, int room) { return room > 0 ? (size + room - 1) / room : 1; };
    return std::max({1, over(width, maxWidth), over(height, maxHeight)});
}

namespace {

// Sums of the colour channels of page pixels, for the rows of the reduced page from `first`
// on, `rows` of them: each band of the page adds its rows into sums of its own, which are
// then added up, so that bands go to several threads at once.
class TReducedSums {
  public:
    TReducedSums(int width, int factor, int first, int rows)
        : FFactor(factor), FFirst(first), FRow(std::size_t((width + factor - 1) / factor) * 3),
          FSums(FRow.size() * std::size_t(rows)) {}

    // The row being read: cleared, then its pixels added, then added to its row of the result.
    void StartRow() { std::fill(FRow.begin(), FRow.end(), 0u); }
    void Add(int x, int count, std::uint32_t pixel) {
        const std::uint32_t r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
        while (count > 0) {
            const int column = x / FFactor;
            const int n = std::min(count, (column + 1) * FFactor - x);
            std::uint32_t* sum = &FRow[std::size_t(column) * 3];
            sum[0] += r * std::uint32_t(n);
            sum[1] += g * std::uint32_t(n);
            sum[2] += b * std::uint32_t(n);
            x += n;
            count -= n;
        }
    }
    void AddPixels(int x, const std::uint32_t* pixels, int count) {
        for (int i = 0; i < count;) {
            const int column = (x + i) / FFactor;
            const int end = std::min(count, (column + 1) * FFactor - x);
            std::uint32_t r = 0, g = 0, b = 0;
            for (; i < end; ++i) {
                r += (pixels[i] >> 16) & 0xff;
                g += (pixels[i] >> 8) & 0xff;
                b += pixels[i] & 0xff;
            }
            std::uint32_t* sum = &FRow[std::size_t(column) * 3];
            sum[0] += r;
            sum[1] += g;
            sum[2] += b;
        }
    }
    // The row read last, once more, as page row `y`.
    void EndRow(int y) {
        std::uint32_t* out = &FSums[std::size_t(y / FFactor - FFirst) * FRow.size()];
        for (std::size_t i = 0; i < FRow.size(); ++i)
            out[i] += FRow[i];
    }
    // Adds these sums into `total`, the sums of the whole result.
    void AddTo(std::vector<std::uint32_t>& total) const {
        std::uint32_t* out = &total[std::size_t(FFirst) * FRow.size()];
        for (std::size_t i = 0; i < FSums.size(); ++i)
            out[i] += FSums[i];
    }

  private:
    int FFactor;
    int FFirst;
    std::vector<std::uint32_t> FRow;
    std::vector<std::uint32_t> FSums;
};

// Adds the tokens of a coded row of whole-pixel units; answers where the row's coding ends.
const std::uint8_t* AddCodedPixels(const std::uint8_t* in, const TLayout& l,
                                   platform::RowConverter convert, const std::uint32_t* palette,
                                   std::uint32_t* pixels, TReducedSums& sums) {
    std::size_t x = 0;
    while (x < l.units) {
        const std::size_t v = GetVarint(in);
        const std::size_t len = (v >> 1) + 1;
        if (v & 1) {
            convert(in, pixels, int(len), palette);
            sums.AddPixels(int(x), pixels, int(len));
            in += len * l.unit;
        } else {
            std::uint32_t pixel;
            convert(in, &pixel, 1, palette);
            sums.Add(int(x), int(len), pixel);
            in += l.unit;
        }
        x += len;
    }
    return in;
}

// Adds a row of two colours in runs; answers where the row's coding ends.
const std::uint8_t* AddTwoRuns(const std::uint8_t* in, const TLayout& l,
                               platform::RowConverter convert, const std::uint32_t* palette,
                               TReducedSums& sums) {
    return ForEachTwoRun(in, l, convert, palette,
                         [&sums](std::size_t x, std::size_t len, std::uint32_t colour) {
                             sums.Add(int(x), int(len), colour);
                         });
}

// The means of `sums`, the result's pixels.
platform::TBitmap Means(const std::vector<std::uint32_t>& sums, int width, int height, int factor) {
    const int outWidth = (width + factor - 1) / factor;
    const int outHeight = (height + factor - 1) / factor;
    platform::TBitmap reduced;
    reduced.SetSize(outWidth, outHeight);
    for (int y = 0; y < outHeight; ++y) {
        const int rows = std::min(factor, height - y * factor);
        std::uint32_t* line = reduced.ScanLine(y);
        const std::uint32_t* sum = &sums[std::size_t(y) * std::size_t(outWidth) * 3];
        for (int x = 0; x < outWidth; ++x, sum += 3) {
            const auto n = std::uint32_t(rows * std::min(factor, width - x * factor));
            const auto mean = [n](std::uint32_t s) { return (s + n / 2) / n; };
            line[x] = 0xff000000u | (mean(sum[0]) << 16) | (mean(sum[1]) << 8) | mean(sum[2]);
        }
    }
    return reduced;
}

} // namespace

platform::TBitmap DecodeReduced(const TEncodedPage& page, int factor, TWorkerPool* pool) {
    // Within it a square's sums fit their 32 bits.
    factor = std::clamp(factor, 1, 1024);
    const int width = page.FWidth;
    const int height = page.FHeight;
    if (width <= 0 || height <= 0)
        return {};
    const int outRows = (height + factor - 1) / factor;
    std::vector<std::uint32_t> total(std::size_t((width + factor - 1) / factor) * 3 *
                                     std::size_t(outRows));
    if (page.FBands.empty()) {
        TReducedSums sums(width, factor, 0, outRows);
        sums.StartRow();
        sums.Add(0, width, 0xffffffffu);
        for (int y = 0; y < height; ++y)
            sums.EndRow(y);
        sums.AddTo(total);
        return Means(total, width, height, factor);
    }
    const TLayout l = LayoutOf(width, page.FBits);
    const platform::RowConverter convert = platform::ConverterFor(page.FBits);
    const std::uint32_t* palette = page.FPalette.empty() ? nullptr : page.FPalette.data();
    const bool wholePixels = page.FBits >= 8;
    const auto pageRow = [&](int line) { return page.FBottomFirst ? height - 1 - line : line; };
    std::mutex adding;
    ForEachBand(page.FBands.size(), pool, [&](std::size_t b) {
        thread_local std::vector<std::uint32_t> pixels;
        thread_local std::vector<std::uint8_t> rowBytes;
        thread_local std::vector<std::uint8_t> unpacked;
        if (pixels.size() < std::size_t(width))
            pixels.resize(std::size_t(width));
        if (rowBytes.size() < l.rowBytes)
            rowBytes.resize(l.rowBytes);
        const TEncodedPage::TBand band = page.Band(b);
        const std::uint8_t* in = BandBytes(band, unpacked);
        const int first = int(b) * BandRows;
        const int end = std::min(first + BandRows, height);
        const int top = std::min(pageRow(first), pageRow(end - 1)) / factor;
        const int bottom = std::max(pageRow(first), pageRow(end - 1)) / factor;
        TReducedSums sums(width, factor, top, bottom - top + 1);
        for (int line = first; line < end;) {
            const std::uint8_t op = *in++;
            if (op == OpRepeat) {
                const std::size_t count = GetVarint(in);
                for (std::size_t k = 0; k < count; ++k, ++line)
                    sums.EndRow(pageRow(line));
                continue;
            }
            sums.StartRow();
            if (op == OpPlain) {
                convert(in, pixels.data(), width, palette);
                sums.AddPixels(0, pixels.data(), width);
                in += l.rowBytes;
            } else if (op == OpTwoColour) {
                in = DecodeTwoColours(in, l, pixels.data(), convert, palette);
                sums.AddPixels(0, pixels.data(), width);
            } else if (op == OpTwoRuns) {
                in = AddTwoRuns(in, l, convert, palette, sums);
            } else if (wholePixels) {
                in = AddCodedPixels(in, l, convert, palette, pixels.data(), sums);
            } else {
                in = DecodeBytes(in, l, rowBytes.data());
                convert(rowBytes.data(), pixels.data(), width, palette);
                sums.AddPixels(0, pixels.data(), width);
            }
            sums.EndRow(pageRow(line));
            ++line;
        }
        const std::lock_guard lock(adding);
        sums.AddTo(total);
    });
    return Means(total, width, height, factor);
}

} // namespace pagecodec
