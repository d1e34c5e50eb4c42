#include "Smooth.h"

#include "PageLimit.h"
#include "platform/PixelTransfer.h"
#include "platform/Processor.h"
#include "store/WorkerPool.h"
#include "testing/SmoothTesting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace smooth {
namespace {

// Factors in 24ths, largest first. The library's time and the filter's both grow with the
// pixels drawn, so the factor falls as the resolution rises: 3x at 75 dpi costs about what
// 2x does at 150, while from 300 dpi on only a twelfth more keeps a smoothed run within
// twice a plain one on two processors.
constexpr int Parts = 24;
constexpr int Factors[] = {96, 72, 48, 36, 30, 28, 26};

int FirstFactorFor(int dpi) {
    if (dpi <= 100)
        return 1; // 3x
    if (dpi <= 200)
        return 2; // 2x
    return 6;     // 13/12
}

// Rows in the library's buffer are 8-byte aligned; the smoothed page's rows are too.
std::size_t Raster24(int width) {
    return (std::size_t(width) * 3 + 7) & ~std::size_t(7);
}

// A page a little larger than A4 and US Letter both, for the memory a factor takes.
std::uint64_t LargePaperBytes(int dpi) {
    const int width = int(std::ceil(612.0 * dpi / 72));
    const int height = int(std::ceil(842.0 * dpi / 72));
    return std::uint64_t(Raster24(width)) * std::uint64_t(height);
}

int RenderDpi(int dpi, int parts) {
    const long long value = (static_cast<long long>(dpi) * parts + Parts / 2) / Parts;
    return int(std::min<long long>(value, std::numeric_limits<int>::max()));
}

const std::uint8_t* SourceRow(const pagecodec::TPageSource& s, int row) {
    return s.bits + s.raster * std::size_t(row);
}

// The loops over every source pixel are built for AVX2 too: each body below is inlined
// into a plain loop and into an AVX2 one, which the compiler vectorizes for that width.
#define PSV_BODY inline __attribute__((always_inline))
#define PSV_AVX2 __attribute__((target("avx2")))

// Adds `weight` times each byte of `row` to `sums` (sets them for the first row). Weights
// are at most 256 and add up to 256 over a column, so the sums stay within 16 bits.
PSV_BODY void AddRowBody(std::uint16_t* __restrict sums, const std::uint8_t* __restrict row,
                         std::size_t n, std::uint16_t weight, bool first) {
    if (first)
        for (std::size_t i = 0; i < n; ++i)
            sums[i] = std::uint16_t(weight * row[i]);
    else
        for (std::size_t i = 0; i < n; ++i)
            sums[i] = std::uint16_t(sums[i] + weight * row[i]);
}

#if defined(__x86_64__)
// Bytes of 255 from the start of `row`, in whole steps of 64 (at most `bytes`).
__attribute__((target("avx2"))) std::size_t WhitePrefixAvx2(const std::uint8_t* row,
                                                            std::size_t bytes) {
    const __m256i ones = _mm256_set1_epi8(-1);
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m256i v =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 32)));
        if (!_mm256_testc_si256(v, ones))
            break;
    }
    return i;
}

// Where the bytes of 255 that end `row` begin, in whole steps of 64, not below `floor`.
__attribute__((target("avx2"))) std::size_t WhiteSuffixAvx2(const std::uint8_t* row,
                                                            std::size_t bytes, std::size_t floor) {
    const __m256i ones = _mm256_set1_epi8(-1);
    std::size_t end = bytes;
    for (; end >= floor + 64; end -= 64) {
        const __m256i v =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + end - 64)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + end - 32)));
        if (!_mm256_testc_si256(v, ones))
            break;
    }
    return end;
}
#endif

// The source pixels [left, right) of a row from its first to its last pixel that is not
// white; left >= right for a white row. Rows hold `channels` bytes a pixel, blue, green and
// red first (the fourth is not looked at).
struct TExtent {
    int left = 0;
    int right = 0;
};

template <bool Avx2>
PSV_BODY TExtent InkExtentBody(const std::uint8_t* row, int width, int channels) {
    const auto white = [&](int x) {
        const std::uint8_t* p = row + std::size_t(x) * std::size_t(channels);
        return (p[0] & p[1] & p[2]) == 0xff;
    };
    // 24-bit rows are bytes of 255 wherever they are white: 32 bytes at a time first.
    const std::size_t bytes = std::size_t(width) * std::size_t(channels);
    const auto whiteAt = [&](std::size_t i) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, row + i, 8);
        std::memcpy(&b, row + i + 8, 8);
        std::memcpy(&c, row + i + 16, 8);
        std::memcpy(&d, row + i + 24, 8);
        return (a & b & c & d) == ~std::uint64_t(0);
    };
    std::size_t i = 0;
    if (channels == 3) {
#if defined(__x86_64__)
        if constexpr (Avx2)
            i = WhitePrefixAvx2(row, bytes);
#endif
        while (i + 32 <= bytes && whiteAt(i))
            i += 32;
    }
    int left = int(i / std::size_t(channels));
    while (left < width && white(left))
        ++left;
    if (left == width)
        return {width, width};
    std::size_t end = bytes;
    if (channels == 3) {
#if defined(__x86_64__)
        if constexpr (Avx2)
            end = WhiteSuffixAvx2(row, bytes, std::size_t(left) * 3);
#endif
        while (end >= std::size_t(left) * 3 + 32 && whiteAt(end - 32))
            end -= 32;
    }
    int right = int((end + std::size_t(channels) - 1) / std::size_t(channels));
    while (right > left && white(right - 1))
        --right;
    return {left, right};
}

// A column sum of white: every weight times 255.
constexpr std::uint16_t WhiteSum = 256 * 255;
constexpr int BlockPixels = 16;

// Whether the n column sums from `sums` are all white.
template <int N> bool BlockWhite(const std::uint16_t* sums) {
    std::uint16_t differ = 0;
    for (int i = 0; i < N; ++i)
        differ |= std::uint16_t(sums[i] ^ WhiteSum);
    return differ == 0;
}

// For each block of BlockPixels source pixels from b0 to b1 - 1, whether all its column
// sums are white.
PSV_BODY void MarkWhiteBody(const std::uint16_t* sums, int width, int channels, int b0, int b1,
                            std::vector<char>& white) {
    const int whole = std::min(b1, width / BlockPixels);
    const std::size_t step = std::size_t(BlockPixels) * std::size_t(channels);
    for (int b = b0; b < whole; ++b) {
        const std::uint16_t* block = sums + std::size_t(b) * step;
        white[std::size_t(b)] =
            channels == 3 ? BlockWhite<BlockPixels * 3>(block) : BlockWhite<BlockPixels * 4>(block);
    }
    if (whole < b1) {
        std::uint16_t differ = 0;
        for (std::size_t i = std::size_t(whole) * step; i < std::size_t(width) * channels; ++i)
            differ |= std::uint16_t(sums[i] ^ WhiteSum);
        white[std::size_t(whole)] = differ == 0;
    }
}

#if defined(__x86_64__)
// One channel of eight pixels: (w0 * s0 + w1 * s1 + 32768) >> 16 in each 32-bit lane.
__attribute__((target("avx2"))) inline __m256i TwoTapLevel(__m256i w0, __m256i w1, __m256i s0,
                                                           __m256i s1) {
    const __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(w0, s0), _mm256_mullo_epi32(w1, s1));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
}

// Output pixels [x, end) of 24-bit sums with two taps, eight at a time, exactly as the
// plain loop computes them; answers the first pixel left for the plain loop. Two taps are
// what 600 and 300 dpi take, where the filter has the most pixels to make.
__attribute__((target("avx2"))) int TwoTapsAvx2(const std::uint16_t* sums, const TAxis& across,
                                                int x, int end, std::uint8_t* out) {
    const auto* base = reinterpret_cast<const int*>(sums);
    const __m256i low = _mm256_set1_epi32(0xffff);
    // Blue, green, red of a pixel's 32-bit lane into its three bytes, in each 128-bit half.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (; x + 8 <= end; x += 8) {
        const __m256i f =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(across.first.data() + x));
        // Sums are 16-bit, three to a source pixel: read as pairs from the pixel's first.
        const __m256i at = _mm256_add_epi32(f, _mm256_add_epi32(f, f));
        const __m256i a = _mm256_i32gather_epi32(base, at, 2); // blue, green of tap 0
        const __m256i b =
            _mm256_i32gather_epi32(base, _mm256_add_epi32(at, _mm256_set1_epi32(2)), 2);
        const __m256i c =
            _mm256_i32gather_epi32(base, _mm256_add_epi32(at, _mm256_set1_epi32(4)), 2);
        const __m256i w =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(across.weights.data() + 2 * x));
        const __m256i w0 = _mm256_and_si256(w, low);
        const __m256i w1 = _mm256_srli_epi32(w, 16);
        const __m256i blue =
            TwoTapLevel(w0, w1, _mm256_and_si256(a, low), _mm256_srli_epi32(b, 16));
        const __m256i green =
            TwoTapLevel(w0, w1, _mm256_srli_epi32(a, 16), _mm256_and_si256(c, low));
        const __m256i red = TwoTapLevel(w0, w1, _mm256_and_si256(b, low), _mm256_srli_epi32(c, 16));
        const __m256i pixels =
            _mm256_shuffle_epi8(_mm256_or_si256(blue, _mm256_or_si256(_mm256_slli_epi32(green, 8),
                                                                      _mm256_slli_epi32(red, 16))),
                                pack);
        alignas(32) std::uint8_t bytes[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), pixels);
        std::memcpy(out + std::size_t(x) * 3, bytes, 12);
        std::memcpy(out + std::size_t(x) * 3 + 12, bytes + 16, 12);
    }
    return x;
}
#endif

// One output row from the column sums: `channels` bytes a source pixel, of which the first
// three (blue, green, red) are kept. Runs of pixels over white blocks only are filled
// white: most of a page of text is. `Fixed` is the tap count the loop is
// unrolled for; 0 reads it from the axis.
template <int Fixed, bool Avx2>
void FilterRow(const std::uint16_t* sums, int channels, const TAxis& across,
               const std::vector<char>& white, int x0, int x1, std::uint8_t* out) {
    const int Taps = Fixed ? Fixed : across.taps;
    constexpr int Run = 16;
    for (int x = x0; x < x1; x += Run) {
        const int end = std::min(x1, x + Run);
        // A run of pixels over white blocks only is white.
        const int lastBlock = (across.first[std::size_t(end - 1)] + Taps - 1) / BlockPixels;
        bool blank = true;
        for (int b = across.first[std::size_t(x)] / BlockPixels; b <= lastBlock; ++b)
            blank &= white[std::size_t(b)] != 0;
        if (blank) {
            // A whole run in a few stores, not a call: most runs of a page of text are white.
            static constexpr auto white = [] {
                std::array<std::uint8_t, Run * 3> w{};
                w.fill(255);
                return w;
            }();
            if (end - x == Run)
                std::memcpy(out + std::size_t(x) * 3, white.data(), white.size());
            else
                std::fill(out + std::size_t(x) * 3, out + std::size_t(end) * 3, std::uint8_t(255));
            continue;
        }
        int i = x;
#if defined(__x86_64__)
        if constexpr (Fixed == 2 && Avx2)
            if (channels == 3)
                i = TwoTapsAvx2(sums, across, i, end, out);
#endif
        for (; i < end; ++i) {
            const std::uint16_t* w = across.weights.data() + std::size_t(i) * Taps;
            const std::uint16_t* s = sums + std::size_t(across.first[std::size_t(i)]) * channels;
            std::uint32_t b = 0, g = 0, r = 0;
            for (int t = 0; t < Taps; ++t, s += channels) {
                b += std::uint32_t(w[t]) * s[0];
                g += std::uint32_t(w[t]) * s[1];
                r += std::uint32_t(w[t]) * s[2];
            }
            std::uint8_t* o = out + std::size_t(i) * 3;
            o[0] = std::uint8_t((b + 32768) >> 16);
            o[1] = std::uint8_t((g + 32768) >> 16);
            o[2] = std::uint8_t((r + 32768) >> 16);
        }
    }
}

using TFilterRow = void (*)(const std::uint16_t*, int, const TAxis&, const std::vector<char>&, int,
                            int, std::uint8_t*);

template <bool Avx2> TFilterRow FilterFor(int taps) {
    switch (taps) {
    case 1:
        return FilterRow<1, Avx2>;
    case 2:
        return FilterRow<2, Avx2>;
    case 3:
        return FilterRow<3, Avx2>;
    case 4:
        return FilterRow<4, Avx2>;
    case 5:
        return FilterRow<5, Avx2>;
    case 6:
        return FilterRow<6, Avx2>;
    default:
        return FilterRow<0, Avx2>;
    }
}

// The filter's loops over every source pixel, of one processor width.
struct TPixelLoops {
    void (*AddRow)(std::uint16_t*, const std::uint8_t*, std::size_t, std::uint16_t, bool);
    TExtent (*InkExtent)(const std::uint8_t*, int, int);
    void (*MarkWhite)(const std::uint16_t*, int, int, int, int, std::vector<char>&);
    TFilterRow (*FilterFor)(int taps);
};

void AddRowPlain(std::uint16_t* __restrict sums, const std::uint8_t* __restrict row, std::size_t n,
                 std::uint16_t weight, bool first) {
    AddRowBody(sums, row, n, weight, first);
}
TExtent InkExtentPlain(const std::uint8_t* row, int width, int channels) {
    return InkExtentBody<false>(row, width, channels);
}
void MarkWhitePlain(const std::uint16_t* sums, int width, int channels, int b0, int b1,
                    std::vector<char>& white) {
    MarkWhiteBody(sums, width, channels, b0, b1, white);
}
constexpr TPixelLoops PlainPixelLoops{AddRowPlain, InkExtentPlain, MarkWhitePlain,
                                      FilterFor<false>};

#if defined(__x86_64__)
PSV_AVX2 void AddRowAvx2(std::uint16_t* __restrict sums, const std::uint8_t* __restrict row,
                         std::size_t n, std::uint16_t weight, bool first) {
    AddRowBody(sums, row, n, weight, first);
}
PSV_AVX2 TExtent InkExtentAvx2(const std::uint8_t* row, int width, int channels) {
    return InkExtentBody<true>(row, width, channels);
}
PSV_AVX2 void MarkWhiteAvx2(const std::uint16_t* sums, int width, int channels, int b0, int b1,
                            std::vector<char>& white) {
    MarkWhiteBody(sums, width, channels, b0, b1, white);
}
constexpr TPixelLoops Avx2PixelLoops{AddRowAvx2, InkExtentAvx2, MarkWhiteAvx2, FilterFor<true>};
#endif

constexpr platform::simd::TLoops<const TPixelLoops*> PixelLoops({
    &PlainPixelLoops,
#if defined(__x86_64__)
        &Avx2PixelLoops,
#else
        nullptr,
#endif
        nullptr, nullptr
});

// The widest loops this processor runs, picked on the first page.
const TPixelLoops& WidestPixelLoops() {
    static const TPixelLoops* const widest = PixelLoops.Widest();
    return *widest;
}

} // namespace

TPlan PlanFor(int dpi, bool smooth, std::uint64_t available) {
    TPlan plan{dpi, dpi};
    if (!smooth || dpi <= 0)
        return plan;
    for (int i = FirstFactorFor(dpi); i < int(std::size(Factors)); ++i) {
        const int render = RenderDpi(dpi, Factors[i]);
        // Half of what is there: the document's other pages and the program need some too.
        if (LargePaperBytes(render) <= available / 2) {
            plan.renderDpi = render;
            return plan;
        }
    }
    return plan;
}

int RenderDepth(int screenDepth) {
    return screenDepth == 16 ? 16 : 24;
}

int PlainLength(const TPlan& plan, int rendered) {
    if (!plan.Active() || rendered <= 0)
        return rendered;
    // The library's edge: floor(points * dpi / 72 + 0.5). The points that give `rendered`:
    const double perPixel = 72.0 / plan.renderDpi;
    const double lo = (rendered - 0.5) * perPixel;
    const double hi = (rendered + 0.5) * perPixel;
    const auto plain = [&](double points) {
        return std::max(1, int(std::floor(points * plan.dpi / 72 + 0.5)));
    };
    const int shortest = plain(lo);
    if (shortest == plain(std::nextafter(hi, lo)))
        return shortest;
    // A whole number at the very start of the range may come out a hair above it.
    const double whole = std::ceil(lo - 1e-9);
    return plain(whole < hi ? whole : (lo + hi) / 2);
}

std::uint64_t PageBytesNeeded(const TPlan& plan, int width, int height, int raster) {
    if (!plan.Active())
        return ::PageBytesNeeded(width, height, raster);
    if (width < 0 || height < 0 || raster < 0)
        return std::numeric_limits<std::uint64_t>::max();
    const int plainWidth = PlainLength(plan, width);
    const int plainHeight = PlainLength(plan, height);
    const std::uint64_t stored = ::PageBytesNeeded(
        plainWidth, plainHeight, int(std::min<std::size_t>(Raster24(plainWidth), INT32_MAX)));
    if (stored == std::numeric_limits<std::uint64_t>::max())
        return stored;
    return stored + std::uint64_t(raster) * std::uint64_t(height);
}

bool PageFits(const TPlan& plan, int width, int height, int raster, std::uint64_t available) {
    const std::uint64_t need = PageBytesNeeded(plan, width, height, raster);
    return need != std::numeric_limits<std::uint64_t>::max() && need <= available;
}

std::shared_ptr<const pagecodec::TEncodedPage>
ToPlainPage(const TPlan& plan, const pagecodec::TPageSource& source, TWorkerPool* pool, bool pack) {
    if (!plan.Active())
        return nullptr;
    const int common = std::gcd(plan.renderDpi, plan.dpi);
    return DownscaleCoded(source, PlainLength(plan, source.width), PlainLength(plan, source.height),
                          plan.renderDpi / common, plan.dpi / common, pool, pack);
}

TAxis MakeAxis(int from, int to, int num, int den) {
    TAxis axis;
    if (from <= 0 || to <= 0 || num <= 0 || den <= 0)
        return axis;
    // Positions in 1/den of a source pixel: output i covers [i * num, (i + 1) * num), cut
    // at the end of the source; one that would lie wholly past it takes the last `num`.
    const std::int64_t end = std::int64_t(from) * den;
    const auto span = [&](int i) {
        std::int64_t lo = std::int64_t(i) * num;
        std::int64_t hi = std::min(lo + num, end);
        if (lo >= hi) {
            lo = std::max<std::int64_t>(0, end - num);
            hi = end;
        }
        return std::pair{lo, hi};
    };
    for (int i = 0; i < to; ++i) {
        const auto [lo, hi] = span(i);
        axis.taps = std::max(axis.taps, int((hi - 1) / den - lo / den + 1));
    }
    axis.first.resize(std::size_t(to));
    axis.weights.assign(std::size_t(to) * std::size_t(axis.taps), 0);
    for (int i = 0; i < to; ++i) {
        const auto [lo, hi] = span(i);
        const int p0 = int(lo / den);
        // Near the end the taps start earlier; the ones before p0 keep weight 0.
        const int first = std::min(p0, from - axis.taps);
        axis.first[std::size_t(i)] = first;
        std::uint16_t* w = axis.weights.data() + std::size_t(i) * std::size_t(axis.taps);
        // Weights from the rounded running total of the covered length, so they add up to
        // exactly 256 and a plain area keeps its colour.
        const std::int64_t length = hi - lo;
        std::int64_t covered = 0;
        int given = 0;
        for (int p = p0; std::int64_t(p) * den < hi; ++p) {
            covered +=
                std::min(hi, std::int64_t(p + 1) * den) - std::max(lo, std::int64_t(p) * den);
            const int total = int((covered * 256 + length / 2) / length);
            w[p - first] = std::uint16_t(total - given);
            given = total;
        }
    }
    return axis;
}

namespace {

// The box filter from a page drawn larger to its plain size, a band of output rows at a time
// (each band reads its own source rows, so bands run on several threads at once).
class TBoxFilter {
  public:
    // `from` is 24-bit, 32-bit or 16-bit 555, with pixels; the output is 24-bit.
    TBoxFilter(const pagecodec::TPageSource& from, int width, int height, int num, int den,
               const TPixelLoops& loops)
        : FFrom(from), FWidth(width), FAcross(MakeAxis(from.width, width, num, den)),
          FDown(MakeAxis(from.height, height, num, den)), FDirect(from.bitsPerPixel == 24),
          FChannels(FDirect ? 3 : 4),
          FConvert(FDirect ? nullptr : platform::ConverterFor(from.bitsPerPixel)), FLoops(loops),
          FFilter(loops.FilterFor(FAcross.taps)) {}

    // Output rows [y0, y1) to `out`, one every `raster` bytes; every byte of them is written.
    void Rows(int y0, int y1, std::uint8_t* out, std::size_t raster) const;

  private:
    const pagecodec::TPageSource& FFrom;
    int FWidth;
    TAxis FAcross;
    TAxis FDown;
    bool FDirect; // 24-bit rows are summed as they are, the others as 32-bit screen pixels
    int FChannels;
    platform::RowConverter FConvert;
    const TPixelLoops& FLoops;
    TFilterRow FFilter;
};

void TBoxFilter::Rows(int y0, int y1, std::uint8_t* target, std::size_t raster) const {
    const pagecodec::TPageSource& from = FFrom;
    const TAxis& across = FAcross;
    const TAxis& down = FDown;
    const int channels = FChannels;
    const int width = FWidth;
    // The band's source rows, each read (and converted where needed) once to find its
    // ink: most rows of a page are white, and most of the others at their ends.
    const int r0 = down.first[std::size_t(y0)];
    const int r1 = down.first[std::size_t(y1 - 1)] + down.taps;
    std::vector<std::uint32_t> converted;
    if (!FDirect)
        converted.resize(std::size_t(r1 - r0) * std::size_t(from.width));
    std::vector<const std::uint8_t*> rows(std::size_t(r1 - r0));
    std::vector<TExtent> extents(rows.size());
    for (int r = r0; r < r1; ++r) {
        const std::uint8_t* row = SourceRow(from, r);
        if (!FDirect) {
            std::uint32_t* to = converted.data() + std::size_t(r - r0) * std::size_t(from.width);
            FConvert(row, to, from.width, from.palette.data());
            row = reinterpret_cast<const std::uint8_t*>(to);
        }
        rows[std::size_t(r - r0)] = row;
        extents[std::size_t(r - r0)] = FLoops.InkExtent(row, from.width, channels);
    }

    std::vector<std::uint16_t> sums(std::size_t(from.width) * std::size_t(channels));
    std::vector<char> white(std::size_t((from.width + BlockPixels - 1) / BlockPixels));
    const auto firsts = across.first.begin();
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* out = target + raster * std::size_t(y - y0);
        const std::uint16_t* w = down.weights.data() + std::size_t(y) * down.taps;
        const int top = down.first[std::size_t(y)] - r0;
        int left = from.width, right = 0;
        for (int t = 0; t < down.taps; ++t)
            if (w[t]) {
                left = std::min(left, extents[std::size_t(top + t)].left);
                right = std::max(right, extents[std::size_t(top + t)].right);
            }
        // The output pixels that see ink, and the whole blocks of columns they read.
        const int x0 =
            left >= right
                ? 0
                : int(std::partition_point(firsts, across.first.end(),
                                           [&](int f) { return f + across.taps <= left; }) -
                      firsts);
        const int x1 = left >= right ? 0
                                     : int(std::partition_point(firsts, across.first.end(),
                                                                [&](int f) { return f < right; }) -
                                           firsts);
        if (x0 >= x1) {
            std::fill_n(out, std::size_t(width) * 3, std::uint8_t(255));
            continue;
        }
        std::fill_n(out, std::size_t(x0) * 3, std::uint8_t(255));
        std::fill_n(out + std::size_t(x1) * 3, std::size_t(width - x1) * 3, std::uint8_t(255));
        const int b0 = across.first[std::size_t(x0)] / BlockPixels;
        const int b1 = (across.first[std::size_t(x1 - 1)] + across.taps - 1) / BlockPixels + 1;
        const std::size_t c0 = std::size_t(b0) * BlockPixels * std::size_t(channels);
        const std::size_t c1 = std::min(std::size_t(b1) * BlockPixels, std::size_t(from.width)) *
                               std::size_t(channels);
        bool first = true;
        for (int t = 0; t < down.taps; ++t)
            if (w[t]) {
                FLoops.AddRow(sums.data() + c0, rows[std::size_t(top + t)] + c0, c1 - c0, w[t],
                              first);
                first = false;
            }
        FLoops.MarkWhite(sums.data(), from.width, channels, b0, b1, white);
        FFilter(sums.data(), channels, across, white, x0, x1, out);
    }
}

// Output rows filtered together: their source rows stay in a processor's own cache.
constexpr int FilterRows = 32;

// Whether `from` can be filtered: a format the filter reads, with pixels.
bool Filterable(const pagecodec::TPageSource& from) {
    return (from.bitsPerPixel == 24 || from.bitsPerPixel == 32 || from.bitsPerPixel == 16) &&
           from.bits && from.width > 0 && from.height > 0;
}

// `source` described at its new size, 24 bits, without pixels.
pagecodec::TPageSource PlainShape(const pagecodec::TPageSource& source, int width, int height) {
    pagecodec::TPageSource shape = source;
    shape.bits = nullptr;
    shape.width = std::max(width, 0);
    shape.height = std::max(height, 0);
    shape.bitsPerPixel = 24;
    shape.raster = Raster24(shape.width);
    shape.palette = {};
    return shape;
}

std::shared_ptr<const pagecodec::TEncodedPage>
DownscaleWith(const TPixelLoops& loops, const pagecodec::TPageSource& from, int width, int height,
              int num, int den, TWorkerPool* pool, bool pack) {
    const pagecodec::TPageSource shape = PlainShape(from, width, height);
    if (!Filterable(from) || shape.width == 0 || shape.height == 0)
        return pagecodec::Encode(shape, nullptr);
    const TBoxFilter filter(from, shape.width, shape.height, num, den, loops);
    return pagecodec::EncodeRows(
        shape,
        [&](int first, int count, std::uint8_t* out, std::size_t raster) {
            // A few rows at a time, so that the source rows each reads stay in the caches.
            for (int y = first; y < first + count; y += FilterRows)
                filter.Rows(y, std::min(first + count, y + FilterRows),
                            out + raster * std::size_t(y - first), raster);
        },
        pool, pack);
}

} // namespace

std::shared_ptr<const pagecodec::TEncodedPage> DownscaleCoded(const pagecodec::TPageSource& from,
                                                              int width, int height, int num,
                                                              int den, TWorkerPool* pool,
                                                              bool pack) {
    return DownscaleWith(WidestPixelLoops(), from, width, height, num, den, pool, pack);
}

std::shared_ptr<const pagecodec::TEncodedPage>
DownscaleCodedWith(platform::simd::TWidth loops, const pagecodec::TPageSource& from, int width,
                   int height, int num, int den, TWorkerPool* pool, bool pack) {
    const TPixelLoops* const of = PixelLoops.Of(loops);
    return of ? DownscaleWith(*of, from, width, height, num, den, pool, pack) : nullptr;
}

} // namespace smooth
