// The coded form of a page and the pixel converters it decodes with: every format and
// page shape comes back exactly as a plain per-pixel reading of the buffer gives it.
#include "PageFixtures.h"

#include "component/store/WorkerPool.h"
#include "component/store/testing/PageCodecTesting.h"
#include "platform/testing/BitmapTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

using pagetest::Content;
using pagetest::MakePage;

// --- Converters --------------------------------------------------------------------------

class ConverterTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Every width, including those that end inside a byte or a word, converts each pixel and
// writes nothing past the row, with the loops of every processor width this processor runs
// and with the one the program picks; the source is exactly the row's size, so a read past
// it shows in a sanitizer build.
TEST_P(ConverterTest, MatchesThePlainReading) {
    const auto [bits, width] = GetParam();
    std::mt19937 random(unsigned(bits * 1000 + width));
    std::vector<std::uint8_t> src(platform::RowBytes(width, bits));
    for (auto& b : src)
        b = std::uint8_t(random());
    std::vector<std::uint32_t> palette(256);
    for (auto& c : palette)
        c = 0xff000000u | (random() & 0xffffffu);

    ASSERT_NE(platform::ConverterFor(bits, platform::simd::TWidth::Plain), nullptr);
    std::vector<std::pair<platform::RowConverter, std::string>> converters = {
        {platform::ConverterFor(bits), "the picked loops"}};
    for (const auto w : platform::simd::Widths)
        if (const platform::RowConverter convert = platform::ConverterFor(bits, w))
            converters.emplace_back(convert, platform::simd::Name(w));
    for (const auto& [convert, name] : converters) {
        std::vector<std::uint32_t> dst(std::size_t(width) + 1, 0x5a5a5a5au);
        convert(src.data(), dst.data(), width, palette.data());
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(dst[std::size_t(x)], pagetest::Reference(src.data(), x, bits, palette.data()))
                << "x " << x << ", " << name;
        EXPECT_EQ(dst[std::size_t(width)], 0x5a5a5a5au) << "wrote past the row, " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndWidths, ConverterTest,
                         ::testing::Combine(::testing::Values(1, 4, 8, 16, 24, 32),
                                            ::testing::Values(1, 2, 3, 5, 7, 8, 9, 15, 17, 255, 256,
                                                              511, 512, 513, 1001)));

// --- Round trip ---------------------------------------------------------------------------

struct Shape {
    int width;
    int height;
};

class RoundTripTest : public ::testing::TestWithParam<std::tuple<int, Shape, Content, bool>> {};

// Codes `page` with every build of the scans this processor runs (all give the same
// bytes), then as the program does, and packed.
std::shared_ptr<const pagecodec::TEncodedPage> EncodeEveryWay(const pagetest::Page& page) {
    const auto plain = pagecodec::CodeRowsWith(platform::simd::TWidth::Plain, page.Source());
    EXPECT_TRUE(plain.has_value());
    for (const auto w : platform::simd::Widths)
        if (const auto wide = pagecodec::CodeRowsWith(w, page.Source())) {
            EXPECT_TRUE(*wide == *plain) << platform::simd::Name(w) << " scans";
        }
    const auto wide = pagecodec::Encode(page.Source(), &TWorkerPool::Shared());
    platform::TBitmap decoded;
    pagecodec::Decode(*wide, decoded, nullptr);
    EXPECT_EQ(pagetest::FirstDifference(page, decoded), "");
    // Packed with zstd as the background coding does: never larger, and the same page.
    const auto packed = pagecodec::Encode(page.Source(), nullptr, true);
    EXPECT_LE(packed->Bytes(), wide->Bytes());
    pagecodec::Decode(*packed, decoded, &TWorkerPool::Shared());
    EXPECT_EQ(pagetest::FirstDifference(page, decoded), "") << "packed";
    return wide;
}

// Coded and decoded, a page is the buffer it came from, pixel for pixel, whatever the
// format, the shape (one pixel, rows not a multiple of 8 bytes, bands cut short), the
// content and the row order; padding in the buffer plays no part.
TEST_P(RoundTripTest, Lossless) {
    const auto [bits, shape, content, bottomFirst] = GetParam();
    const auto page = MakePage(shape.width, shape.height, bits, content, bottomFirst,
                               unsigned(shape.width * 31 + shape.height * 7 + bits));
    const auto coded = EncodeEveryWay(page);
    EXPECT_EQ(coded->Width(), shape.width);
    EXPECT_EQ(coded->Height(), shape.height);

    platform::TBitmap fresh;
    pagecodec::Decode(*coded, fresh, &TWorkerPool::Shared());
    EXPECT_EQ(pagetest::FirstDifference(page, fresh), "");

    // Decoding into a picture of the right size reuses it: every pixel must be written.
    platform::TBitmap reused;
    reused.SetSize(shape.width, shape.height);
    for (int y = 0; y < shape.height; ++y)
        std::fill_n(reused.ScanLine(y), shape.width, 0x12345678u);
    const auto* pixels = reused.ConstScanLine(0);
    TWorkerPool serial(0);
    pagecodec::Decode(*coded, reused, &serial);
    EXPECT_EQ(reused.ConstScanLine(0), pixels) << "the picture's pixels were not reused";
    EXPECT_EQ(pagetest::FirstDifference(page, reused), "");
}

std::string RoundTripName(const ::testing::TestParamInfo<RoundTripTest::ParamType>& info) {
    const auto& [bits, shape, content, bottomFirst] = info.param;
    return std::to_string(bits) + "bit_" + std::to_string(shape.width) + "x" +
           std::to_string(shape.height) + "_" + pagetest::Name(content) +
           (bottomFirst ? "_BottomFirst" : "_TopFirst");
}

INSTANTIATE_TEST_SUITE_P(
    FormatsShapesContents, RoundTripTest,
    ::testing::Combine(::testing::Values(1, 4, 8, 16, 24, 32),
                       // 65 and 66 pixels: 64 and 65 neighbours to compare, a word of a bit
                       // per pixel and one bit more.
                       ::testing::Values(Shape{1, 1}, Shape{13, 5}, Shape{3, 129}, Shape{37, 300},
                                         Shape{65, 7}, Shape{66, 3}, Shape{650, 140}),
                       ::testing::Values(Content::Random, Content::Runs, Content::Blank,
                                         Content::TwoColours),
                       ::testing::Bool()),
    RoundTripName);

std::size_t PlainBytes(const pagetest::Page& page) {
    return page.RowBytes() * std::size_t(page.height);
}

// A page of one row for each place of a change: row `line` gets unit u coloured
// `colour(change, u)`, where change = line + 1 runs from 1 to the units less 2.
pagetest::Page ChangeRows(int bits, int width,
                          std::uint8_t (*colour)(std::size_t, std::size_t, std::size_t)) {
    auto page = MakePage(width, 1, bits, Content::Blank, false, 1);
    const std::size_t unit = std::size_t(bits / 8);
    const std::size_t units = page.RowBytes() / unit;
    page.height = int(units - 2);
    page.buffer.assign(page.raster * std::size_t(page.height), 0xa5);
    for (int line = 0; line < page.height; ++line) {
        std::uint8_t* row = page.buffer.data() + std::size_t(line) * page.raster;
        for (std::size_t u = 0; u < units; ++u)
            std::memset(row + u * unit, colour(std::size_t(line) + 1, u, units), unit);
    }
    return page;
}

// Rows of three runs that code well, the change between the first two moving one unit a
// row and the last unit differing: every change falls once on each place in the words of
// the change masks (their edges at 64 units and bytes), and each row codes rather than going
// plain, so a change a scan leaves out shows in the decoded page.
TEST(CodedRowsTest, EveryPlaceOfAChangeInTheMasks) {
    for (const int bits : {8, 16, 24, 32}) {
        for (const int width : {66, 131, 200}) {
            const auto page = ChangeRows(
                bits, width,
                [](std::size_t change, std::size_t u, std::size_t units) -> std::uint8_t {
                    return u + 1 == units ? 0x33 : u < change ? 0x11 : 0x77;
                });
            const auto coded = EncodeEveryWay(page);
            EXPECT_LT(coded->Bytes(), PlainBytes(page) / 2)
                << bits << " bits, " << width << " pixels: the rows went plain";
        }
    }
}

// The same for rows of two colours, in both of their forms: three runs (run lengths), and
// single units taking turns with a pair of one moving along (a bit per unit).
TEST(CodedRowsTest, EveryPlaceOfAChangeInTwoColours) {
    const auto runs = [](std::size_t change, std::size_t u, std::size_t units) -> std::uint8_t {
        return u >= change && u + 1 < units ? 0x77 : 0x11;
    };
    const auto turns = [](std::size_t change, std::size_t u, std::size_t) -> std::uint8_t {
        return (u < change ? u % 2 : (u + 1) % 2) ? 0x77 : 0x11;
    };
    for (const bool inTurns : {false, true}) {
        for (const int bits : {8, 16, 24, 32}) {
            for (const int width : {66, 131, 200}) {
                const auto page = ChangeRows(bits, width, inTurns ? +turns : +runs);
                // A quarter of the plain rows, besides the page's tables (its palette).
                const std::size_t tables = 512 + (bits == 8 ? 1024 : 0);
                const auto coded = EncodeEveryWay(page);
                EXPECT_LT(coded->Bytes(), PlainBytes(page) / 4 + tables)
                    << bits << " bits, " << width << " pixels" << (inTurns ? ", in turns" : "");
            }
        }
    }
}

// --- Size ---------------------------------------------------------------------------------

// A page with nothing to code costs at most its plain bytes plus one byte a row and a
// little per page, never more; blank and text-like pages cost a small part of that.
TEST(CodedSizeTest, NeverMuchMoreThanPlainAndSmallForDocuments) {
    for (const int bits : {1, 8, 24, 32}) {
        const auto random = MakePage(700, 260, bits, Content::Random, true, 1);
        const auto coded = pagecodec::Encode(random.Source(), nullptr);
        EXPECT_LE(coded->Bytes(), PlainBytes(random) + std::size_t(random.height) + 4096)
            << bits << " bits";

        const auto blank = MakePage(4960, 400, bits, Content::Blank, true, 2);
        EXPECT_LT(pagecodec::Encode(blank.Source(), nullptr)->Bytes(), PlainBytes(blank) / 200)
            << bits << " bits";
    }
    // Lines of black strokes on white, as a manual's page at 600 dpi, its glyphs' rows
    // coming back again and again; packing makes it smaller still.
    auto text = MakePage(4960, 700, 24, Content::Blank, true, 3);
    for (int line = 100; line < 600; ++line) {
        if ((line / 50) % 2)
            continue;
        std::mt19937 random(unsigned(4 + line % 7));
        std::uint8_t* row = text.buffer.data() + std::size_t(line) * text.raster;
        for (int x = 400; x < 4500; x += 25 + int(random() % 30))
            std::memset(row + 3 * x, 0, 3 * (3 + random() % 8));
    }
    const std::size_t coded = pagecodec::Encode(text.Source(), nullptr)->Bytes();
    EXPECT_LT(coded, PlainBytes(text) / 10);
    EXPECT_LT(pagecodec::Encode(text.Source(), nullptr, true)->Bytes(), coded);
}

// --- Pages without pixels and shared pictures ---------------------------------------------

// A page whose buffer cannot be read still has its size, and shows white; a page of no
// size decodes to an empty bitmap.
TEST(CodedPageTest, WithoutPixels) {
    pagecodec::TPageSource source;
    source.width = 7;
    source.height = 3;
    source.bitsPerPixel = 24;
    platform::TBitmap bitmap;
    pagecodec::Decode(*pagecodec::Encode(source, nullptr), bitmap, nullptr);
    ASSERT_EQ(bitmap.Width(), 7);
    ASSERT_EQ(bitmap.Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(bitmap.ConstScanLine(y)[x], 0xffffffffu);

    pagecodec::TPageSource none;
    pagecodec::Decode(*pagecodec::Encode(none, nullptr), bitmap, nullptr);
    EXPECT_TRUE(bitmap.Empty());
}

// Decoding into a bitmap whose pixels are shared never writes over what the other holder
// shows.
TEST(CodedPageTest, SharedPicturesAreLeftAlone) {
    const auto first = MakePage(40, 30, 24, Content::Runs, true, 5);
    const auto second = MakePage(40, 30, 24, Content::Random, true, 6);
    platform::TBitmap target;
    pagecodec::Decode(*pagecodec::Encode(first.Source(), nullptr), target, nullptr);
    const platform::TBitmap shown = target; // the view's copy

    pagecodec::Decode(*pagecodec::Encode(second.Source(), nullptr), target, nullptr);
    EXPECT_FALSE(target.SharesWith(shown));
    EXPECT_EQ(pagetest::FirstDifference(first, shown), "");
    EXPECT_EQ(pagetest::FirstDifference(second, target), "");
}

// --- Reduced pages -----------------------------------------------------------------------

// `page` `factor` times smaller, each pixel the mean of its square of the plain reading,
// rounded to the nearest.
platform::TBitmap BoxFiltered(const pagetest::Page& page, int factor) {
    const int width = (page.width + factor - 1) / factor;
    const int height = (page.height + factor - 1) / factor;
    platform::TBitmap out;
    out.SetSize(width, height);
    for (int oy = 0; oy < height; ++oy)
        for (int ox = 0; ox < width; ++ox) {
            double sum[3] = {0, 0, 0};
            int n = 0;
            for (int y = oy * factor; y < std::min(page.height, (oy + 1) * factor); ++y)
                for (int x = ox * factor; x < std::min(page.width, (ox + 1) * factor); ++x, ++n) {
                    const std::uint32_t p =
                        pagetest::Reference(page.Row(y), x, page.bits, page.palette.data());
                    sum[0] += (p >> 16) & 0xff;
                    sum[1] += (p >> 8) & 0xff;
                    sum[2] += p & 0xff;
                }
            const auto mean = [n](double s) { return std::uint32_t(std::floor(s / n + 0.5)); };
            out.ScanLine(oy)[ox] =
                0xff000000u | (mean(sum[0]) << 16) | (mean(sum[1]) << 8) | mean(sum[2]);
        }
    return out;
}

class ReducedTest : public ::testing::TestWithParam<std::tuple<int, int, Content, bool>> {};

// Read from the coding (runs, repeated rows, plain rows, packed bands), the reduced page is
// the box filter of the page, exactly, whether the bands are read on one thread or several;
// squares cut short at the right and bottom edges are the means of what they hold, squares
// taller than a band add up across bands, and factor 1 is the page itself.
TEST_P(ReducedTest, IsTheMeanOfEachSquare) {
    const auto [bits, factor, content, bottomFirst] = GetParam();
    // 300 rows: bands of 128 that squares straddle; 157 wide: a square cut short.
    const auto page = MakePage(157, 300, bits, content, bottomFirst, unsigned(bits * 11 + factor));
    const platform::TBitmap want = BoxFiltered(page, factor);
    for (const bool pack : {false, true}) {
        const auto coded = pagecodec::Encode(page.Source(), nullptr, pack);
        // The bands on several threads add up to the same.
        const platform::TBitmap got =
            pagecodec::DecodeReduced(*coded, factor, pack ? &TWorkerPool::Shared() : nullptr);
        ASSERT_EQ(got.Width(), want.Width());
        ASSERT_EQ(got.Height(), want.Height());
        for (int y = 0; y < want.Height(); ++y)
            for (int x = 0; x < want.Width(); ++x)
                ASSERT_EQ(got.ConstScanLine(y)[x], want.ConstScanLine(y)[x])
                    << "at " << x << "," << y << (pack ? " packed" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    FormatsFactorsContents, ReducedTest,
    ::testing::Combine(::testing::Values(1, 4, 8, 16, 24, 32), ::testing::Values(1, 3, 8, 40, 130),
                       ::testing::Values(Content::Random, Content::Runs, Content::Blank,
                                         Content::TwoColours),
                       ::testing::Bool()));

// The factor brings any page within the room asked for, and no smaller than it must; a page
// without pixels reduces to white, one of no size to nothing.
TEST(ReducedTest, FactorAndPagesWithoutPixels) {
    EXPECT_EQ(pagecodec::ReductionFor(620, 877, 120, 150), 6);
    EXPECT_EQ(pagecodec::ReductionFor(100, 100, 120, 150), 1);
    EXPECT_EQ(pagecodec::ReductionFor(4960, 100, 120, 150), 42);
    EXPECT_EQ(pagecodec::ReductionFor(100, 100, 0, 0), 1);

    pagecodec::TPageSource source;
    source.width = 7;
    source.height = 3;
    source.bitsPerPixel = 24;
    const platform::TBitmap white =
        pagecodec::DecodeReduced(*pagecodec::Encode(source, nullptr), 2);
    ASSERT_EQ(white.Width(), 4);
    ASSERT_EQ(white.Height(), 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(white.ConstScanLine(y)[x], 0xffffffffu);
    EXPECT_TRUE(pagecodec::DecodeReduced(*pagecodec::Encode({}, nullptr), 2).Empty());
}

} // namespace
