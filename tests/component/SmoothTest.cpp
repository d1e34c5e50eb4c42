// Smoothed runs on the real interpreter library: the plain page's size, levels between
// ink and paper at glyph and line edges, the ink where the plain run puts it, in every
// display format the program asks for.
#include "component/GhostScript.h"
#include "platform/Screen.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/Pictures.h"
#include "support/ProcessState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

using testsupport::ErrorOf;
using testsupport::FromBitmap;
using testsupport::Picture;

// Each page: a glyph and a slanted line. The second page is 187.5 pixels wide at 75 dpi and
// 28 points (233.3 pixels at 600 dpi) high, where the size drawn larger alone would leave
// two choices; the third has odd sizes.
const char* GlyphPages = R"(%!PS
/page {
  << /PageSize [ 4 2 roll ] >> setpagedevice
  /Times-Roman findfont 24 scalefont setfont
  6 8 moveto (Ag) show
  1 setlinewidth 50 4 moveto 90 30 lineto stroke
  showpage
} def
200 100 page
180 28 page
151 97 page
)";

// The greys strictly between black and white.
std::set<std::uint32_t> EdgeLevels(const Picture& p) {
    std::set<std::uint32_t> levels;
    for (const std::uint32_t v : p.pixels)
        if ((v & 0xffffff) != 0 && (v & 0xffffff) != 0xffffff)
            levels.insert(v & 0xffffff);
    return levels;
}

bool AllNeutral(const Picture& p) {
    for (const std::uint32_t v : p.pixels)
        if (((v >> 16) & 0xff) != (v & 0xff) || ((v >> 8) & 0xff) != (v & 0xff))
            return false;
    return true;
}

// The box around the pixels darker than middle grey: left, top, right, bottom.
std::array<int, 4> InkBox(const Picture& p) {
    std::array<int, 4> box = {p.width, p.height, -1, -1};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if ((p.pixels[std::size_t(y) * std::size_t(p.width) + std::size_t(x)] & 0xff) < 128) {
                box[0] = std::min(box[0], x);
                box[1] = std::min(box[1], y);
                box[2] = std::max(box[2], x);
                box[3] = std::max(box[3], y);
            }
    return box;
}

class SmoothRun : public ::testing::Test {
  protected:
    SmoothRun() {
        gs.SetOnOutput([this](std::string& Value, int) { console += Value; });
        gs.SetOnError([this](std::string& Value, int) { console += Value; });
    }

    std::vector<Picture> Render(const std::string& path, int dpi, int depth, bool smooth) {
        platform::OverrideScreenColourDepth(depth);
        gs.SetResolution(dpi);
        gs.SetSmooth(smooth);
        RenderRun(gs, path);
        std::vector<Picture> pages;
        for (int n = 1; n <= gs.PageCount(); ++n)
            pages.push_back(FromBitmap(*gs.GetPage(n)));
        return pages;
    }

    testsupport::ProcessState state;
    testsupport::TempDir dir;
    TGhostScript gs;
    std::string console;
};

struct SmoothCase {
    const char* name;
    friend void PrintTo(const SmoothCase& c, std::ostream* os) { *os << c.name; }
    int dpi;
    int depth;
};

class SmoothFormatTest : public SmoothRun, public ::testing::WithParamInterface<SmoothCase> {};

TEST_P(SmoothFormatTest, PlainSizeWithLevelsAtTheEdges) {
    const SmoothCase& c = GetParam();
    const std::string path = dir.Write("glyphs.ps", GlyphPages);
    const auto plain = Render(path, c.dpi, c.depth, false);
    const auto smoothed = Render(path, c.dpi, c.depth, true);
    const auto plainAgain = Render(path, c.dpi, c.depth, false);
    ASSERT_EQ(plain.size(), 3u) << console;
    ASSERT_EQ(smoothed.size(), 3u) << console;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(smoothed[i].width, plain[i].width);
        EXPECT_EQ(smoothed[i].height, plain[i].height);
        EXPECT_THAT(EdgeLevels(plain[i]), ::testing::IsEmpty());
        EXPECT_GE(EdgeLevels(smoothed[i]).size(), 3u); // a 2 x 2 box gives 3
        // Black ink stays grey in every format, and lies where the plain run puts it.
        EXPECT_TRUE(AllNeutral(smoothed[i]));
        const auto box = InkBox(smoothed[i]), want = InkBox(plain[i]);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(box[k], want[k], 1) << "edge " << k;
        // Smoothing is gone with the next plain run.
        EXPECT_EQ(plainAgain[i].pixels, plain[i].pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SmoothFormatTest,
    ::testing::Values(SmoothCase{"at75dpi_24bit", 75, 24}, SmoothCase{"at50dpi_32bit", 50, 32},
                      SmoothCase{"at150dpi_24bit", 150, 24}, SmoothCase{"at300dpi_16bit", 300, 16},
                      SmoothCase{"at600dpi_8bit", 600, 8}, SmoothCase{"at75dpi_4bit", 75, 4},
                      SmoothCase{"at75dpi_1bit", 75, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgumentsCase {
    const char* name;
    friend void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }
    int dpi, depth;
    bool smooth;
    const char* resolution;
    int formatDepth;
};

class SmoothArgumentsTest : public SmoothRun,
                            public ::testing::WithParamInterface<ArgumentsCase> {};

// Plain runs keep the documented vector; smoothed ones draw larger, and in 24 bits where
// the screen's format has a palette.
TEST_P(SmoothArgumentsTest, Vector) {
    const ArgumentsCase& c = GetParam();
    platform::OverrideScreenColourDepth(c.depth);
    gs.SetResolution(c.dpi);
    gs.SetSmooth(c.smooth);
    const auto args = gs.Arguments();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], "-sDEVICE=display");
    EXPECT_EQ(args[2], DisplayFormatArg(c.formatDepth));
    EXPECT_EQ(args[3], c.resolution);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, SmoothArgumentsTest,
    ::testing::Values(ArgumentsCase{"plain", 75, 8, false, "-r75", 8},
                      ArgumentsCase{"smooth_75dpi", 75, 24, true, "-r225", 24},
                      ArgumentsCase{"smooth_palette_in_24bit", 150, 8, true, "-r300", 24},
                      ArgumentsCase{"smooth_1bit_in_24bit", 75, 1, true, "-r225", 24},
                      ArgumentsCase{"smooth_16bit_stays", 300, 16, true, "-r325", 16},
                      ArgumentsCase{"smooth_600dpi", 600, 32, true, "-r650", 24}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal names the page's size as the viewer would show it; the page before it is
// kept, smoothed. Page 2 asks for 500000 points square.
TEST_F(SmoothRun, APageTooLargeIsReportedAtItsPlainSize) {
    const std::string path = dir.Write("huge.ps", R"(%!PS
0 0 20 2000 rectfill 30 0 moveto 40 100 lineto stroke showpage
<< /PageSize [500000 500000] >> setpagedevice
0 0 20 2000 rectfill showpage
)");
    const std::string message = ErrorOf([&] { Render(path, 72, 24, true); });
    EXPECT_THAT(message, ::testing::HasSubstr("(500000 x 500000 pixels)")) << message;
    ASSERT_GE(gs.PageCount(), 1);
    const Picture first = FromBitmap(*gs.GetPage(1));
    const int middle = first.height / 2;
    int bar = 0;
    while (bar < first.width &&
           (first.pixels[std::size_t(middle) * std::size_t(first.width) + std::size_t(bar)] &
            0xffffff) == 0)
        ++bar;
    EXPECT_EQ(bar, 20);
    EXPECT_FALSE(EdgeLevels(first).empty());
    EXPECT_FALSE(gs.Active());
}

} // namespace
