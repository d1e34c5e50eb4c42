// The smoothing arithmetic without the library: the box filter against a straightforward
// area average, the plain page size against the library's rounding, and the plan.
#include "../pagestore/PageFixtures.h"
#include "component/PageLimit.h"
#include "component/Smooth.h"
#include "component/store/WorkerPool.h"
#include "component/testing/SmoothTesting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Blue, green, red of buffer pixel x of buffer row y, as the filter reads it.
std::array<int, 3> At(const pagetest::Page& p, int x, int y) {
    const std::uint32_t c =
        pagetest::Reference(p.buffer.data() + p.raster * std::size_t(y), x, p.bits, nullptr);
    return {int(c & 0xff), int((c >> 8) & 0xff), int((c >> 16) & 0xff)};
}

// Ink in rectangles of random colours on white, with some rows and columns left white, so
// that the filter's shortcuts over white meet ink at every offset; or one colour all over.
pagetest::Page MakeSource(int width, int height, int bits, bool bottomFirst, unsigned seed,
                          bool uniform) {
    pagetest::Page s =
        pagetest::MakePage(width, height, bits, pagetest::Content::Blank, bottomFirst, seed);
    std::mt19937 random(seed);
    const auto put = [&](int x, int y, int b, int g, int r) {
        std::uint8_t* p = s.buffer.data() + s.raster * std::size_t(y);
        if (bits == 16) {
            const std::uint16_t w = std::uint16_t((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
            std::memcpy(p + 2 * x, &w, 2);
        } else {
            const int step = bits / 8;
            p[step * x] = std::uint8_t(b);
            p[step * x + 1] = std::uint8_t(g);
            p[step * x + 2] = std::uint8_t(r);
            if (step == 4)
                p[step * x + 3] = std::uint8_t(random()); // never read
        }
    };
    if (uniform) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                put(x, y, 40, 120, 200);
        return s;
    }
    for (int n = 0; n < 12; ++n) {
        const int x0 = int(random() % unsigned(width)), y0 = int(random() % unsigned(height));
        const int x1 = std::min(width, x0 + 1 + int(random() % 9));
        const int y1 = std::min(height, y0 + 1 + int(random() % 9));
        const int b = int(random() % 256), g = int(random() % 256), r = int(random() % 256);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                put(x, y, b, g, r);
    }
    return s;
}

// The source length output pixel i averages over: [i * num / den, (i + 1) * num / den) cut
// at the source's end, or the last num / den pixels for one wholly past it.
std::pair<double, double> Span(int i, int from, int num, int den) {
    double lo = double(i) * num / den, hi = std::min(lo + double(num) / den, double(from));
    if (lo >= hi) {
        lo = std::max(0.0, from - double(num) / den);
        hi = from;
    }
    return {lo, hi};
}

double Overlap(double lo, double hi, int p) {
    return std::max(0.0, std::min(hi, p + 1.0) - std::max(lo, double(p)));
}

struct DownscaleCase {
    const char* name;
    friend void PrintTo(const DownscaleCase& c, std::ostream* os) { *os << c.name; }
    int width, height, toWidth, toHeight, num, den, bits;
    bool bottomFirst, uniform;
};

class DownscaleTest : public ::testing::TestWithParam<DownscaleCase> {};

// The filtered page, decoded: blue, green, red of output pixel x of buffer row y.
struct Filtered {
    platform::TBitmap picture;
    bool bottomFirst = false;

    std::array<int, 3> At(int x, int y) const {
        const int row = bottomFirst ? picture.Height() - 1 - y : y;
        const std::uint32_t c = picture.ConstScanLine(row)[x];
        return {int(c & 0xff), int((c >> 8) & 0xff), int((c >> 16) & 0xff)};
    }
    bool operator==(const Filtered& other) const {
        if (picture.Width() != other.picture.Width() || picture.Height() != other.picture.Height())
            return false;
        for (int y = 0; y < picture.Height(); ++y)
            if (std::memcmp(picture.ConstScanLine(y), other.picture.ConstScanLine(y),
                            std::size_t(picture.Width()) * 4) != 0)
                return false;
        return true;
    }
};

Filtered Filter(const pagetest::Page& source, const DownscaleCase& c, TWorkerPool* pool,
                bool pack) {
    Filtered f;
    f.bottomFirst = c.bottomFirst;
    const auto coded =
        smooth::DownscaleCoded(source.Source(), c.toWidth, c.toHeight, c.num, c.den, pool, pack);
    pagecodec::Decode(*coded, f.picture, nullptr);
    return f;
}

TEST_P(DownscaleTest, AveragesTheAreaEachPixelCovers) {
    const DownscaleCase& c = GetParam();
    TWorkerPool pool(2);
    // A page of other ink first: the band buffers it leaves serve the next page.
    {
        const pagetest::Page before =
            MakeSource(c.width, c.height, c.bits, c.bottomFirst, 3, !c.uniform);
        Filter(before, c, &pool, false);
    }
    const pagetest::Page source =
        MakeSource(c.width, c.height, c.bits, c.bottomFirst, 7, c.uniform);
    const Filtered page = Filter(source, c, &pool, false);
    ASSERT_EQ(page.picture.Width(), c.toWidth);
    ASSERT_EQ(page.picture.Height(), c.toHeight);

    int worst = 0;
    for (int y = 0; y < c.toHeight; ++y) {
        const auto [top, bottom] = Span(y, c.height, c.num, c.den);
        for (int x = 0; x < c.toWidth; ++x) {
            const auto [left, right] = Span(x, c.width, c.num, c.den);
            double want[3] = {};
            for (int sy = int(top); sy < bottom; ++sy)
                for (int sx = int(left); sx < right; ++sx) {
                    const double w = Overlap(top, bottom, sy) * Overlap(left, right, sx);
                    const auto bgr = At(source, sx, sy);
                    for (int ch = 0; ch < 3; ++ch)
                        want[ch] += w * bgr[std::size_t(ch)];
                }
            const double area = (bottom - top) * (right - left);
            const auto got = page.At(x, y);
            for (int ch = 0; ch < 3; ++ch) {
                const int expected = int(std::lround(want[ch] / area));
                if (c.uniform) {
                    ASSERT_EQ(got[std::size_t(ch)], expected) << "pixel " << x << "," << y;
                }
                worst = std::max(worst, std::abs(got[std::size_t(ch)] - expected));
            }
        }
    }
    // The weights are rounded to 1/256 on each axis.
    EXPECT_LE(worst, 2);
}

// Packed or not, on a pool or on the caller's thread: the same page.
TEST_P(DownscaleTest, PackingAndThreadsLeaveThePixels) {
    const DownscaleCase& c = GetParam();
    TWorkerPool pool(2);
    const pagetest::Page source =
        MakeSource(c.width, c.height, c.bits, c.bottomFirst, 11, c.uniform);
    const Filtered want = Filter(source, c, nullptr, false);
    for (const bool pack : {false, true})
        for (TWorkerPool* on : {&pool, static_cast<TWorkerPool*>(nullptr)})
            EXPECT_TRUE(Filter(source, c, on, pack) == want)
                << (pack ? "packed" : "unpacked") << (on ? " on the pool" : "");
}

// The loops built for wider processors give the plain loops' pixels exactly.
TEST_P(DownscaleTest, WideLoopsGiveThePlainLoopsPixels) {
    const DownscaleCase& c = GetParam();
    const pagetest::Page source =
        MakeSource(c.width, c.height, c.bits, c.bottomFirst, 5, c.uniform);
    const auto with = [&](platform::simd::TWidth loops) {
        const auto coded = smooth::DownscaleCodedWith(loops, source.Source(), c.toWidth, c.toHeight,
                                                      c.num, c.den, nullptr, false);
        Filtered f;
        f.bottomFirst = c.bottomFirst;
        if (coded)
            pagecodec::Decode(*coded, f.picture, nullptr);
        return std::pair{coded != nullptr, f};
    };
    const auto [plainRuns, plain] = with(platform::simd::TWidth::Plain);
    ASSERT_TRUE(plainRuns);
    EXPECT_TRUE(Filter(source, c, nullptr, false) == plain) << "the loops the program picks";
    for (const auto w : platform::simd::Widths)
        if (const auto [runs, wide] = with(w); runs) {
            EXPECT_TRUE(wide == plain) << platform::simd::Name(w) << " loops";
        }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DownscaleTest,
    ::testing::Values(
        DownscaleCase{"x4_24bit", 37 * 4, 23 * 4, 37, 23, 4, 1, 24, true, false},
        DownscaleCase{"x4_short_source", 39, 25, 10, 7, 4, 1, 24, true, false},
        DownscaleCase{"x3_long_source_32bit", 41, 31, 13, 10, 3, 1, 32, false, false},
        DownscaleCase{"x1_5_odd", 31, 17, 21, 11, 3, 2, 24, false, false},
        DownscaleCase{"x1_25_555", 41, 19, 33, 15, 5, 4, 16, true, false},
        DownscaleCase{"x1_25_wide", 611, 9, 489, 7, 5, 4, 24, false, false},
        DownscaleCase{"uneven_ratio", 29, 13, 11, 5, 29, 11, 24, true, false},
        DownscaleCase{"one_pixel", 3, 3, 1, 1, 3, 1, 32, false, false},
        DownscaleCase{"uniform_x3_keeps_its_colour", 32, 20, 11, 7, 3, 1, 24, false, true},
        DownscaleCase{"uniform_x1_25_555", 25, 26, 20, 21, 5, 4, 16, true, true},
        // Taller than the store's bands of rows, so bands meet in the page.
        DownscaleCase{"x1_25_over_bands", 45, 411, 36, 329, 5, 4, 24, true, false},
        DownscaleCase{"x3_over_bands_32bit", 18, 800, 6, 267, 3, 1, 32, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A white page coded in the band buffer a page of ink left: the first page's last band is
// black, and its bytes are where the white page's first rows go.
TEST(Downscale, APageOfOtherRowsInTheSameMemoryIsFilledWhole) {
    pagetest::Page first = pagetest::MakePage(256, 1024, 24, pagetest::Content::Blank, false, 1);
    for (int y = 512; y < 1024; ++y)
        std::memset(first.buffer.data() + first.raster * std::size_t(y), 0, 256 * 3);
    smooth::DownscaleCoded(first.Source(), 64, 256, 4, 1, nullptr, false);
    const pagetest::Page blank =
        pagetest::MakePage(512, 512, 24, pagetest::Content::Blank, false, 1);
    platform::TBitmap white;
    pagecodec::Decode(*smooth::DownscaleCoded(blank.Source(), 128, 128, 4, 1, nullptr, false),
                      white, nullptr);
    ASSERT_EQ(white.Width(), 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(white.ConstScanLine(y)[x], 0xffffffffu) << x << "," << y;
}

TEST(Downscale, ASourceWithoutPixelsBecomesABlankPageOfTheNewSize) {
    pagecodec::TPageSource none;
    none.width = 40;
    none.height = 30;
    none.bitsPerPixel = 24;
    platform::TBitmap white;
    pagecodec::Decode(*smooth::DownscaleCoded(none, 10, 8, 4, 1, nullptr, false), white, nullptr);
    ASSERT_EQ(white.Width(), 10);
    ASSERT_EQ(white.Height(), 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(white.ConstScanLine(y)[x], 0xffffffffu);
}

// --- The plain size from the rendered one ------------------------------------------------

// The library's edge: the length in points times the resolution over 72, rounded half up.
int LibraryLength(int points, int dpi) {
    return int(std::floor(points * double(dpi) / 72 + 0.5));
}

class PlainLengthTest : public ::testing::TestWithParam<int> {};

// Every whole number of points, as paper sizes and bounding boxes come, gives the plain
// run's length, wherever the rounding at the render resolution would leave two choices.
TEST_P(PlainLengthTest, WholePointsGiveThePlainRunsLength) {
    const int dpi = GetParam();
    const smooth::TPlan plan = smooth::PlanFor(dpi, true, UINT64_MAX);
    ASSERT_TRUE(plan.Active());
    for (int points = 1; points <= 5000; ++points)
        ASSERT_EQ(smooth::PlainLength(plan, LibraryLength(points, plan.renderDpi)),
                  LibraryLength(points, dpi))
            << points << " points at " << dpi << " dpi drawn at " << plan.renderDpi;
}

INSTANTIATE_TEST_SUITE_P(Resolutions, PlainLengthTest,
                         ::testing::Values(50, 72, 75, 150, 300, 600, 97));

TEST(PlainLength, WithoutSmoothingTheLengthStays) {
    EXPECT_EQ(smooth::PlainLength(smooth::PlanFor(75, false, UINT64_MAX), 877), 877);
}

// --- The plan ----------------------------------------------------------------------------

struct PlanCase {
    const char* name;
    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
    int dpi;
    bool smooth;
    std::uint64_t available;
    int renderDpi;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, RenderResolution) {
    const PlanCase& c = GetParam();
    const smooth::TPlan plan = smooth::PlanFor(c.dpi, c.smooth, c.available);
    EXPECT_EQ(plan.dpi, c.dpi);
    EXPECT_EQ(plan.renderDpi, c.renderDpi);
    EXPECT_EQ(plan.Active(), c.renderDpi != c.dpi);
}

constexpr std::uint64_t MB = 1 << 20;

// A 612 x 842 point page in 24 bits takes about 15 MB at 225 dpi, 6.7 MB at 150 dpi and
// 2 MB at 81 dpi (13/12); the factor's page must fit in half of what is there.
INSTANTIATE_TEST_SUITE_P(Plans, PlanTest,
                         ::testing::Values(PlanCase{"off", 75, false, UINT64_MAX, 75},
                                           PlanCase{"x3_at_75", 75, true, UINT64_MAX, 225},
                                           PlanCase{"x2_at_150", 150, true, UINT64_MAX, 300},
                                           PlanCase{"x13_12_at_300", 300, true, UINT64_MAX, 325},
                                           PlanCase{"x13_12_at_600", 600, true, UINT64_MAX, 650},
                                           PlanCase{"x2_when_x3_does_not_fit", 75, true, 20 * MB,
                                                    150},
                                           PlanCase{"off_when_nothing_fits", 75, true, 3 * MB, 75}),
                         [](const auto& info) { return std::string(info.param.name); });

// A smoothed page takes the library's larger buffer and what its plain page takes.
TEST(PageBytesNeeded, SmoothedPagesCountTheRenderBufferAndThePlainPage) {
    const smooth::TPlan plan = smooth::PlanFor(75, true, UINT64_MAX);
    const std::uint64_t plain = PageBytesNeeded(620, 877, 1864);
    EXPECT_EQ(smooth::PageBytesNeeded(plan, 1859, 2631, 5584), plain + std::uint64_t(5584) * 2631);
    EXPECT_TRUE(smooth::PageFits(plan, 1859, 2631, 5584, plain + 5584ull * 2631));
    EXPECT_FALSE(smooth::PageFits(plan, 1859, 2631, 5584, plain + 5584ull * 2631 - 1));
    EXPECT_FALSE(smooth::PageFits(plan, -1, 2631, 5584, UINT64_MAX));
}

} // namespace
