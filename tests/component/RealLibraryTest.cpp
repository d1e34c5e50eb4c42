// The component on the real interpreter library: page capture in every display format the
// program asks for, runs in a row, the console, and file names the library could misread.
#include "component/GhostScript.h"
#include "platform/Screen.h"
#include "platform/WarmMemory.h"
#include "platform/testing/BitmapTesting.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Pictures.h"
#include "support/ProcessState.h"
#include "tools/QueueHost.h"

#include "component/RunContext.h"
#include "component/child/Remote.h"
#include "component/gsimage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace {

using ::testing::ElementsAre;
using testsupport::Difference;
using testsupport::ErrorOf;
using testsupport::FromBitmap;
using testsupport::Picture;
using testsupport::Rgb;
namespace fs = std::filesystem;

constexpr std::uint32_t Black = Rgb(0, 0, 0);
constexpr std::uint32_t White = Rgb(255, 255, 255);
constexpr std::uint32_t Red = Rgb(255, 0, 0);

// The library's 24-bit buffer read on its own terms: rows `raster` bytes apart, bottom row
// first, blue green red.
Picture FromLibraryBuffer() {
    const TgsImage& im = CurrentImage;
    Picture p{im.header.biWidth, im.header.biHeight, {}};
    for (int y = 0; y < p.height; ++y) {
        const unsigned char* row =
            im.image + std::size_t(p.height - 1 - y) * std::size_t(im.raster);
        for (int x = 0; x < p.width; ++x)
            p.pixels.push_back(Rgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]));
    }
    return p;
}

class RealLibraryTest : public ::testing::Test {
  protected:
    RealLibraryTest() {
        gs.SetOnOutput([this](std::string& Value, int) { output += Value; });
        gs.SetOnError([this](std::string& Value, int) { errors += Value; });
        gs.SetOnPageGenerated([this](int page) { generated.push_back(page); });
    }

    void Render(const std::string& path, int dpi, int depth = 24) {
        platform::OverrideScreenColourDepth(depth);
        gs.SetResolution(dpi);
        generated.clear();
        RenderRun(gs, path);
    }

    testsupport::ProcessState state;
    testsupport::TempDir dir;
    TGhostScript gs;
    std::string output, errors;
    std::vector<int> generated;
};

// Three pages of 200 x 100 points, page n with a black bar 10 * n points wide.
const std::string ThreePages = testsupport::PostScript(testsupport::BarPages(3));

int BarWidth(const platform::TBitmap& page) {
    int x = 0;
    while (x < page.Width() && page.ConstScanLine(page.Height() / 2)[x] == Black)
        ++x;
    return x;
}

TEST_F(RealLibraryTest, ThreePagesInOrder) {
    Render(dir.Write("three.ps", ThreePages), 72);
    EXPECT_THAT(generated, ElementsAre(1, 2, 3));
    EXPECT_EQ(gs.PageCount(), 3);
    for (int n = 1; n <= 3; ++n) {
        const auto page = gs.GetPage(n);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Width(), 200);
        EXPECT_EQ(page->Height(), 100);
        EXPECT_EQ(BarWidth(*page), 10 * n) << "page " << n;
    }
    EXPECT_FALSE(gs.GetPage(4));
    EXPECT_FALSE(gs.Active());
}

TEST_F(RealLibraryTest, AFileWithoutPagesLeavesTheStoreEmpty) {
    Render(dir.Write("none.ps", "%!PS\n0 0 moveto\n"), 72);
    EXPECT_EQ(gs.PageCount(), 0);
    EXPECT_FALSE(gs.GetPage(1));
}

// --- 24 and 32 bits: the page holds exactly the library's pixels ------------------------

// Pages whose rows are 3 * width bytes, which the library pads to 8 bytes: A4 at 75 dpi is
// 620 pixels wide (1860 bytes, raster 1864), the others are odd on purpose.
const char* ColourPages = R"(%!PS
/Helvetica findfont 30 scalefont setfont
/content {
  0 1 15 { /i exch def i 16 div 1 i 16 div sub 0.5 setrgbcolor i 20 mul 0 20 300 rectfill } for
  0.1 0.6 0.9 setrgbcolor 40 400 moveto (Mixed colours) show
  0 setgray 5 5 moveto 150 300 lineto stroke
  1 0 0 setrgbcolor 0 0 7 7 rectfill showpage
} def
content
<< /PageSize [101 53] >> setpagedevice content
<< /PageSize [333 217] >> setpagedevice content
)";

class Depth24Test : public RealLibraryTest, public ::testing::WithParamInterface<int> {};

TEST_P(Depth24Test, PagesEqualTheLibrarysBuffer) {
    std::vector<Picture> library;
    std::vector<int> rasters;
    gs.SetOnPageGenerated([&](int page) {
        generated.push_back(page);
        // The description is still that of the buffer the library has just finished.
        EXPECT_EQ(CurrentImage.format, 0x30804u);
        EXPECT_NE(CurrentImage.image, nullptr);
        rasters.push_back(CurrentImage.raster);
        library.push_back(FromLibraryBuffer());
    });
    Render(dir.Write("colour.ps", ColourPages), 75, GetParam());

    ASSERT_EQ(gs.PageCount(), 3);
    ASSERT_EQ(library.size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        const Picture& lib = library[std::size_t(n - 1)];
        // The rows are padded beyond the 4-byte rule: reading by that rule would shear.
        EXPECT_NE(rasters[std::size_t(n - 1)], (3 * lib.width + 3) / 4 * 4) << "page " << n;
        EXPECT_EQ(Difference(FromBitmap(*gs.GetPage(n)), lib), "") << "page " << n;
    }
    EXPECT_EQ(library[1].width, 105); // 101 points at 75 dpi
    EXPECT_EQ(library[1].height, 55);
}

INSTANTIATE_TEST_SUITE_P(Depths, Depth24Test, ::testing::Values(24, 32),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

// Sizes close enough for the child to draw each in the block it kept from the page before
// (the library opens its device again for each), then one too small and one larger for it.
// A page keeps exactly its own size and pixels: nothing of the earlier pages shows.
TEST_F(RealLibraryTest, PagesOfChangingSizesKeepTheirOwnPixels) {
    struct TSize {
        double width, height;
    };
    const std::vector<TSize> sizes = {{200, 100}, {190, 100}, {200, 96},
                                      {120, 60},  {200, 100}, {230, 110}};
    std::vector<testsupport::PageSpec> pages;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double bar = 60 - 10 * double(i % 3);
        pages.push_back({sizes[i].width,
                         sizes[i].height,
                         {{"1 1 1"}, {"0 0 0", testsupport::Rect{0, 0, bar, sizes[i].height}}}});
    }
    std::vector<Picture> library;
    gs.SetOnPageGenerated([&](int page) {
        generated.push_back(page);
        library.push_back(FromLibraryBuffer());
    });
    Render(dir.Write("sizes.ps", testsupport::PostScript(pages)), 72);
    ASSERT_EQ(gs.PageCount(), int(sizes.size()));
    for (int n = 1; n <= gs.PageCount(); ++n) {
        const auto page = gs.GetPage(n);
        const TSize size = sizes[std::size_t(n - 1)];
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Width(), int(size.width)) << "page " << n;
        EXPECT_EQ(page->Height(), int(size.height)) << "page " << n;
        const Picture picture = FromBitmap(*page);
        EXPECT_EQ(Difference(picture, library[std::size_t(n - 1)]), "") << "page " << n;
        // The bar and nothing else black, on every row.
        const int bar = 60 - 10 * ((n - 1) % 3);
        int wrong = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                wrong += picture.At(x, y) != (x < bar ? Black : White);
        EXPECT_EQ(wrong, 0) << "page " << n;
    }
}

// --- 16, 8, 4 and 1 bits ---------------------------------------------------------------

// At 72 dpi a point is a pixel. 99 pixels make rows of 13, 50, 99, 198 and 297 bytes: none
// a multiple of 8. Page 1 is black text and bars on white; page 2 a red fill and a bar.
//
// The fill is 0.98 0 0, not 1 0 0: in 8 bits the library dithers a few pixels of 1 0 0 to
// 255 85 0 (index 0x34), while 0.98 0 0 comes out as pure red (index 0x30) in 8 bits, 0xc
// in 4 bits and 0x7c00 in 16 bits at every resolution measured.
const char* LowDepthPages = R"(%!PS
<< /PageSize [99 61] >> setpagedevice
0 setgray
0 0 99 2 rectfill  0 50 99 1 rectfill  3 0 2 61 rectfill  90 40 9 21 rectfill
/Helvetica findfont 20 scalefont setfont 10 20 moveto (Hgx) show
showpage
0.98 0 0 setrgbcolor 60 5 30 20 rectfill
0 setgray 0 58 99 1 rectfill
showpage
)";

struct Rect {
    int x, y, w, h; // in points from the bottom left, as the file draws them
    bool Holds(int px, int py, int pageHeight) const {
        const int fromBottom = pageHeight - 1 - py;
        return px >= x && px < x + w && fromBottom >= y && fromBottom < y + h;
    }
};

// Page 2 as it must come out.
Picture RedPage() {
    Picture p{99, 61, {}};
    const Rect red{60, 5, 30, 20}, bar{0, 58, 99, 1};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.pixels.push_back(red.Holds(x, y, p.height)   ? Red
                               : bar.Holds(x, y, p.height) ? Black
                                                           : White);
    return p;
}

class LowDepthTest : public RealLibraryTest, public ::testing::WithParamInterface<int> {};

TEST_P(LowDepthTest, ExactColoursAndEveryRowInPlace) {
    const int depth = GetParam();
    const std::string path = dir.Write("low.ps", LowDepthPages);

    // The 24-bit render, checked against what the file draws, is the reference for the text.
    Render(path, 72, 24);
    ASSERT_EQ(gs.PageCount(), 2);
    const Picture reference = FromBitmap(*gs.GetPage(1));
    ASSERT_EQ(reference.width, 99);
    ASSERT_EQ(reference.height, 61);
    const Rect bars[] = {{0, 0, 99, 2}, {0, 50, 99, 1}, {3, 0, 2, 61}, {90, 40, 9, 21}};
    int black = 0;
    for (int y = 0; y < reference.height; ++y)
        for (int x = 0; x < reference.width; ++x) {
            const std::uint32_t c = reference.At(x, y);
            ASSERT_TRUE(c == Black || c == White) << x << "," << y;
            black += c == Black;
            for (const Rect& r : bars) {
                if (r.Holds(x, y, reference.height)) {
                    ASSERT_EQ(c, Black) << x << "," << y;
                }
            }
        }
    EXPECT_GT(black, 99 * 3 + 2 * 61 + 9 * 21) << "no text drawn";

    Render(path, 72, depth);
    ASSERT_EQ(gs.PageCount(), 2);
    EXPECT_EQ(Difference(FromBitmap(*gs.GetPage(1)), reference), "");
    // 1 bit has no red: the library dithers it.
    if (depth != 1) {
        EXPECT_EQ(Difference(FromBitmap(*gs.GetPage(2)), RedPage()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, LowDepthTest, ::testing::Values(16, 8, 4, 1),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

// --- Several runs on one component -----------------------------------------------------

TEST_F(RealLibraryTest, RunsInARowAtDifferentResolutions) {
    const std::string path = dir.Write("three.ps", ThreePages);
    // 200 x 100 points.
    for (const int dpi : {50, 100, 75, 150}) {
        Render(path, dpi);
        EXPECT_THAT(generated, ElementsAre(1, 2, 3)) << dpi << " dpi";
        ASSERT_EQ(gs.PageCount(), 3) << dpi << " dpi";
        const auto page = gs.GetPage(3);
        EXPECT_EQ(page->Width(), std::lround(200 * dpi / 72.0)) << dpi << " dpi";
        EXPECT_EQ(page->Height(), std::lround(100 * dpi / 72.0)) << dpi << " dpi";
        EXPECT_NEAR(BarWidth(*page), 30 * dpi / 72, 1) << dpi << " dpi";
        EXPECT_FALSE(gs.Active());
    }
}

// --- Any resolution a zoom asks for ---------------------------------------------------

struct TResolutionCase {
    const char* name;
    int dpi;
    bool smooth;
    int instances; // 1: one instance; 2: on page ranges
};

class AnyResolutionTest : public RealLibraryTest,
                          public ::testing::WithParamInterface<TResolutionCase> {};

// A fitted resolution is no list entry: the pages come at the library's own rounding of
// their edges (floor(points * dpi / 72 + 0.5)), plain or smoothed, with one instance or on
// page ranges, each page with its own bar.
TEST_P(AnyResolutionTest, PagesAtTheLibrarysSize) {
    const TResolutionCase& c = GetParam();
    gs.SetSmooth(c.smooth);
    gs.SetInstances(c.instances);
    Render(dir.Write("three.ps", ThreePages), c.dpi);
    ASSERT_THAT(generated, ElementsAre(1, 2, 3));
    const auto edge = [&](double points) { return int(std::floor(points * c.dpi / 72 + 0.5)); };
    for (int n = 1; n <= 3; ++n) {
        const auto page = gs.GetPage(n);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Width(), edge(200)) << "page " << n;
        EXPECT_EQ(page->Height(), edge(100)) << "page " << n;
        // A smoothed bar's last column is grey.
        EXPECT_NEAR(BarWidth(*page), 10.0 * n * c.dpi / 72, 1.5) << "page " << n;
    }
    EXPECT_FALSE(gs.Active());
}

INSTANTIATE_TEST_SUITE_P(Resolutions, AnyResolutionTest,
                         ::testing::Values(TResolutionCase{"Lowest", 20, false, 1},
                                           TResolutionCase{"Fitted", 113, false, 1},
                                           TResolutionCase{"FittedOnRanges", 113, false, 2},
                                           TResolutionCase{"FittedSmoothed", 113, true, 1},
                                           TResolutionCase{"ActualSizeAtScale2", 192, false, 2},
                                           TResolutionCase{"HighestSmoothed", 1200, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared memory of the page buffers this process holds, by inode.
std::set<ino_t> PageMemory() {
    std::set<ino_t> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        struct stat st {};
        if (!ec && target.starts_with("/memfd:psv-page") && stat(entry.path().c_str(), &st) == 0)
            found.insert(st.st_ino);
    }
    return found;
}

// A run draws in the buffers the last run of the same document drew in, and gives them back;
// another document's run never gets them.
TEST_F(RealLibraryTest, PageMemoryIsKeptForTheSameDocumentOnly) {
    const std::string a = dir.Write("a.ps", ThreePages);
    const std::string b = dir.Write("b.ps", ThreePages);
    const auto pagesNow = [this] {
        std::vector<Picture> pages;
        for (int n = 1; n <= gs.PageCount(); ++n)
            pages.push_back(FromBitmap(*gs.GetPage(n)));
        return pages;
    };
    const auto expectSame = [](const std::vector<Picture>& got, const std::vector<Picture>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t n = 0; n < got.size(); ++n)
            EXPECT_EQ(Difference(got[n], want[n]), "") << "page " << n + 1;
    };
    Render(a, 150);
    const std::set<ino_t> first = PageMemory();
    const std::vector<Picture> pages = pagesNow();
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(pages.size(), 3u);

    Render(a, 150);
    EXPECT_EQ(PageMemory(), first);
    expectSame(pagesNow(), pages);

    Render(b, 150);
    const std::set<ino_t> other = PageMemory();
    EXPECT_FALSE(other.empty());
    for (const ino_t inode : other)
        EXPECT_EQ(first.count(inode), 0u) << "a buffer of the other document";
    expectSame(pagesNow(), pages);
}

// --- The console -----------------------------------------------------------------------

TEST_F(RealLibraryTest, AZeroByteOnStderrStopsNothing) {
    const std::string path = dir.Write(
        "zero.ps", testsupport::PostScript(testsupport::BarPages(3),
                                           "(%stderr) (w) file dup (before) writestring dup 0 "
                                           "write dup (after\\n) writestring flushfile"));
    Render(path, 72);
    EXPECT_THAT(generated, ElementsAre(1, 2, 3));
    EXPECT_NE(errors.find(std::string("before\0after\n", 13)), std::string::npos) << errors;
}

TEST_F(RealLibraryTest, InterpreterTextReachesTheHandlers) {
    const std::string path = dir.Write("hello.ps", "%!PS\n(hello from the file) print flush\n");
    Render(path, 72);
    EXPECT_NE(output.find("hello from the file"), std::string::npos) << output;
}

// An error in the document is no failure of the run: the pages before it stay.
TEST_F(RealLibraryTest, APostScriptErrorEndsTheFileButNotTheRun) {
    const std::string path =
        dir.Write("broken.ps", "%!PS\n0 0 10 10 rectfill showpage\nnosuchname\nshowpage\n");
    EXPECT_EQ(ErrorOf([&] { Render(path, 72); }), "(nothing raised)");
    EXPECT_THAT(generated, ElementsAre(1));
    EXPECT_NE(output.find("undefined"), std::string::npos) << output;
    EXPECT_FALSE(gs.Active());
}

// A document that eats memory ends at its process's cap, in words, with the pages before it
// kept; the next run works.
TEST_F(RealLibraryTest, ADocumentThatEatsMemoryEndsAtTheCap) {
    interp::testing::SetMemoryCap(std::uint64_t(256) << 20);
    const std::string path = dir.Write(
        "greedy.ps",
        "%!PS\n0 0 10 10 rectfill showpage\n/L null def { /L [L 1000000 array] def } loop\n");
    const std::string message = ErrorOf([&] { Render(path, 72); });
    interp::testing::SetMemoryCap(0);
    EXPECT_EQ(message, "The document needed more memory than the interpreter may use (256 MB); "
                       "the pages before it are kept.");
    EXPECT_THAT(generated, ElementsAre(1));
    EXPECT_FALSE(gs.Active());
    generated.clear();
    Render(dir.Write("three.ps", ThreePages), 72);
    EXPECT_THAT(generated, ElementsAre(1, 2, 3));
}

// --- File names the library would read as devices --------------------------------------

struct NameCase {
    const char* name;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
    int pages;
};

class DeviceLikeNameTest : public RealLibraryTest,
                           public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceLikeNameTest, IsNeverReadAsADevice) {
    const NameCase& c = GetParam();
    const std::string path = dir.Write(c.name, ThreePages);
    Render(path, 72);
    EXPECT_EQ(gs.PageCount(), c.pages);
    EXPECT_FALSE(fs::exists(dir.Path() / "pwned")) << "the name was run as a command";
    // The library refuses to open any name holding "%pipe": the run ends normally, with
    // its report in the log.
    if (c.pages == 0) {
        EXPECT_THAT(output, ::testing::HasSubstr("undefinedfilename"));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceLikeNameTest,
                         ::testing::Values(NameCase{"%pipe%touch pwned", 0},
                                           NameCase{"%notes.ps", 3}, NameCase{"%stdin", 3},
                                           NameCase{"%os%x.ps", 3},
                                           NameCase{"name with spaces.ps", 3},
                                           // Files of the library's own folder, by name.
                                           NameCase{"lines.ps", 3}, NameCase{"landscap.ps", 3},
                                           NameCase{"caption.ps", 3}),
                         [](const auto& info) {
                             std::string n;
                             for (const char ch : std::string(info.param.name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// --- A page too large for memory -------------------------------------------------------

// Page 2 asks for 500000 pixels square, 750 GB in 24 bits (the library refuses larger
// pages itself, and takes its resolution only from the argument vector).
TEST_F(RealLibraryTest, APageTooLargeForMemoryIsReportedAndEarlierPagesStay) {
    const std::string path = dir.Write("huge.ps", R"(%!PS
0 0 20 2000 rectfill showpage
<< /PageSize [500000 500000] >> setpagedevice
0 0 20 2000 rectfill showpage
)");
    EXPECT_EQ(ErrorOf([&] { Render(path, 72); }),
              "Page 2 is too large to display (500000 x 500000 pixels).");
    // The library draws the refused page at the old size, and the run goes on.
    EXPECT_THAT(generated, ElementsAre(1, 2));
    ASSERT_EQ(gs.PageCount(), 2);
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(gs.GetPage(n)->Width(), gs.GetPage(1)->Width()) << "page " << n;
        EXPECT_EQ(gs.GetPage(n)->Height(), gs.GetPage(1)->Height()) << "page " << n;
        EXPECT_EQ(BarWidth(*gs.GetPage(n)), 20) << "page " << n;
    }
    EXPECT_FALSE(gs.Active());
}

// Whether the library waits for the host's console handlers: only a handler it waits for
// can shorten what it was handed (a short count makes the library give up the file); a
// run that does not wait gets every line and the request for input after the page, in
// order, with its page.
struct TConsoleCase {
    const char* name;
    bool threaded;
    bool waits;
    bool shortens;
    bool wholeText;
};

class ConsoleCountTest : public RealLibraryTest,
                         public ::testing::WithParamInterface<TConsoleCase> {};

TEST_P(ConsoleCountTest, OnlyAHandlerTheLibraryWaitsForShortensTheCount) {
    const TConsoleCase c = GetParam();
    std::string lines;
    for (int n = 1; n <= 300; ++n)
        lines += "line " + std::to_string(n) + "\n";
    const std::string path =
        dir.Write("lines.ps", "%!PS\n<< /PageSize [200 100] >> setpagedevice\n"
                              "1 1 300 { (line ) print =only (\\n) print } for flush\n"
                              "0 0 moveto 20 0 rlineto 0 20 rlineto closepath fill showpage\n"
                              "(after the page\\n) print flush\n");
    gs.SetOnOutput([&](std::string& Value, int) {
        output += Value;
        if (c.shortens && Value.size() > 1)
            Value.resize(1);
    });
    gs.SetOnInput([&](std::string&, int) { output += "<input>"; });
    platform::OverrideScreenColourDepth(24);
    gs.SetResolution(72);
    TQueueHost host;
    bool failed = false;
    if (c.threaded) {
        gs.SetDispatcher(host.Dispatcher());
        gs.SetWaitForConsole(c.waits);
        std::optional<TRunResult> result;
        ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
        ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        failed = result->End == TRunResult::TEnd::Failed;
    } else {
        try {
            RenderRun(gs, path);
        } catch (const std::exception&) {
            failed = true;
        }
    }
    if (!c.wholeText) {
        // The library gives up at its first short count: the banner, before the document.
        EXPECT_TRUE(failed);
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("line 1\n")));
        return;
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(gs.PageCount(), 1);
    // After the library's banner, every line once, in order, and the page's pause in its
    // place.
    const std::size_t first = output.find("line 1\n");
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.substr(first),
              lines + ">>showpage, press <return> to continue<<\n<input>after the page\n");
}

// A console handler the library does not wait for still fails the run when it raises: the
// library drew on (both pages are there), and the run's end carries the handler's error.
TEST_F(RealLibraryTest, UnwaitedOutputHandlerThatRaisesFailsTheRun) {
    const std::string path = dir.Write("two.ps", "%!PS\n<< /PageSize [200 100] >> setpagedevice\n"
                                                 "showpage (between\\n) print flush showpage\n");
    gs.SetOnOutput([](std::string&, int) { throw platform::Exception("Log is full"); });
    TQueueHost host;
    gs.SetDispatcher(host.Dispatcher());
    gs.SetWaitForConsole(false);
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(result->End, TRunResult::TEnd::Failed);
    EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(result->Error); }), "Log is full");
    EXPECT_EQ(gs.PageCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ConsoleCountTest,
    ::testing::Values(TConsoleCase{"InlineWholeCount", false, true, false, true},
                      TConsoleCase{"InlineShortCount", false, true, true, false},
                      TConsoleCase{"WaitedWholeCount", true, true, false, true},
                      TConsoleCase{"WaitedShortCount", true, true, true, false},
                      TConsoleCase{"UnwaitedWholeCount", true, false, false, true},
                      TConsoleCase{"UnwaitedShortCountIsIgnored", true, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
