// Documents as people have them, through the real interpreter library: compressed files
// show the pages of the plain file, EPS figures come cropped to their box, landscape pages
// come upright, and damaged or oversized compressed files end with a clear message.
#include "component/GhostScript.h"
#include "platform/Screen.h"
#include "support/Compressed.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Pictures.h"
#include "support/ProcessState.h"
#include "tools/PdfFile.h"

#include "component/Document.h"
#include "component/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Compress;
using testsupport::Difference;
using testsupport::ErrorOf;
using testsupport::FromBitmap;
using testsupport::Picture;
using testsupport::Rgb;
namespace fs = std::filesystem;

constexpr std::uint32_t White = Rgb(255, 255, 255);
constexpr std::uint32_t Red = Rgb(255, 0, 0);
constexpr std::uint32_t Blue = Rgb(0, 0, 255);
constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

// Three pages of different sizes and colours.
const std::string ThreePages = R"(%!PS-Adobe-3.0
%%Pages: 3
%%EndComments
%%Page: 1 1
<< /PageSize [200 100] >> setpagedevice 1 0 0 setrgbcolor 10 10 50 50 rectfill showpage
%%Page: 2 2
<< /PageSize [150 120] >> setpagedevice 0 0.6 0 setrgbcolor 20 20 90 30 rectfill showpage
%%Page: 3 3
<< /PageSize [120 150] >> setpagedevice 0 0 1 setrgbcolor 5 5 60 100 rectfill showpage
%%EOF
)";

// A figure filling its box of 200 x 150 points at 100, 100.
const std::string Figure = R"(%!PS-Adobe-3.0 EPSF-3.0
%%BoundingBox: 100 100 300 250
%%EndComments
0 0 1 setrgbcolor 100 100 200 150 rectfill
)";

// Two PDF pages.
std::string TwoPagePdf() {
    // The references rely on position: the first string is object 1, so the two pages are objects
    // 3 and 5, with their contents at 4 and 6. A string put in between shifts every later
    // reference.
    return PdfFile({"<< /Type /Catalog /Pages 2 0 R >>",
                    "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
                    "<< /Length 24 >>\nstream\n1 0 0 rg 10 10 50 50 re f\nendstream",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 150 120] /Contents 6 0 R >>",
                    "<< /Length 24 >>\nstream\n0 0 1 rg 20 20 80 40 re f\nendstream"});
}

// The DOS EPS binary form: a 30-byte header giving where the PostScript and the preview
// picture lie, here the picture first.
std::string DosEps(const std::string& postscript) {
    // 3 + 97 makes 100 bytes, so the PostScript starts at 30 + 100 = 130. Only the start of the
    // picture looks like a TIFF file.
    const std::string preview = "II*" + std::string(97, '\0');
    std::string header(30, '\0');
    // Writes the lowest byte first, as the header needs whatever the machine's own order: 130
    // becomes 82 00 00 00 in hex.
    const auto put = [&header](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            header[at + std::size_t(i)] = char((v >> (8 * i)) & 0xff);
    };
    // Written low byte first this gives C5 D0 D3 C6, the mark that opens a DOS EPS file. Bytes 12
    // to 19 are never put and stay zero.
    put(0, 0xC6D3D0C5u);
    put(4, std::uint32_t(30 + preview.size()));
    put(8, std::uint32_t(postscript.size()));
    put(20, 30);
    put(24, std::uint32_t(preview.size()));
    // All ones in the last two bytes of the header mean that it carries no checksum.
    header[28] = header[29] = char(0xff);
    return header + preview + postscript;
}

class DocumentRunTest : public ::testing::Test {
  protected:
    // Both output streams go into one log, in the order they arrive, so a test can look for
    // "Error" without knowing which stream carried it.
    DocumentRunTest() {
        platform::OverrideScreenColourDepth(24);
        gs.SetOnOutput([this](std::string& Value, int) { log += Value; });
        gs.SetOnError([this](std::string& Value, int) { log += Value; });
    }

    // Clears the log first, so that it holds this run only. An error in the run passes through to
    // the caller before any page is returned; a test that expects one calls Pages() afterwards.
    // The resolution stays set on gs for later runs.
    std::vector<Picture> Render(const std::string& path, int dpi = 75) {
        gs.SetResolution(dpi);
        log.clear();
        RenderRun(gs, path);
        return Pages();
    }
    // Reads what gs holds after the latest run, also one that ended with an error or whose
    // instance is closed. Page numbers start at 1, and the result's index at 0.
    std::vector<Picture> Pages() const {
        std::vector<Picture> pages;
        for (int n = 1; n <= gs.PageCount(); ++n)
            pages.push_back(FromBitmap(*gs.GetPage(n)));
        return pages;
    }
    // Compares the first count pages only and accepts more, so a test that needs an exact number
    // checks that itself. A failed ASSERT leaves this helper, not the test that called it.
    void ExpectSamePages(const std::vector<Picture>& got, const std::vector<Picture>& want,
                         std::size_t count) {
        ASSERT_GE(got.size(), count);
        ASSERT_GE(want.size(), count);
        for (std::size_t n = 0; n < count; ++n)
            EXPECT_EQ(Difference(got[n], want[n]), "") << "page " << n + 1;
    }

    // Declared first and so destroyed last: gs is gone before the folder with its documents, and
    // both before this.
    testsupport::ProcessState state;
    testsupport::TempDir dir;
    TGhostScript gs;
    std::string log;
};

// --- Compressed files ---------------------------------------------------------------------

struct PackedCase {
    const char* name;
    TCompression compression;
    // A function rather than the text, so the content is built when the test runs. The plain and
    // the packed file are both made from one call's result.
    std::string (*content)();
    const char* plainName;
    const char* packedName; // what the user's file is called
};

class CompressedTest : public DocumentRunTest, public ::testing::WithParamInterface<PackedCase> {};

// The plain file's pages are the reference. The packed run then goes step by step instead of
// through Render, because the folder's name has to be read in the middle of it. It keeps the
// resolution Render set, without which the pages could not match, and the log is not cleared in
// between, so the checks on it cover both runs.
TEST_P(CompressedTest, ShowsThePagesOfThePlainFile) {
    const PackedCase& c = GetParam();
    const std::string content = c.content();
    const auto plain = Render(dir.Write(c.plainName, content));
    ASSERT_FALSE(plain.empty());
    const std::string packed = dir.Write(c.packedName, Compress(c.compression, content));
    // Counted after both documents are written, so that a difference at the end can only come from
    // the packed run.
    const auto entriesBefore = ProcessTempEntries();
    gs.OpenInstance();
    gs.PrepareFile(packed);
    const std::string folder = gs.TempFolder();
    gs.InitInstance();
    gs.RunFile(packed, true);
    gs.ExitInstance();
    gs.CloseInstance();
    ExpectSamePages(Pages(), plain, plain.size());
    // ExpectSamePages would let extra pages pass; this does not.
    EXPECT_EQ(gs.PageCount(), int(plain.size()));
    // The unpacked copy went with the run, and the library never spoke of its folder.
    EXPECT_EQ(ProcessTempEntries(), entriesBefore);
    EXPECT_THAT(log, Not(HasSubstr(folder)));
    EXPECT_THAT(log, Not(HasSubstr("Error")));
}

std::string ThreePagesText() {
    return ThreePages;
}
std::string FigureText() {
    return Figure;
}
// Wrapped twice in the packed case: the DOS header goes around the figure first, then the
// compression around both.
std::string DosFigure() {
    return DosEps(Figure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedTest,
    ::testing::Values(
        PackedCase{"GzipPostScript", TCompression::Gzip, ThreePagesText, "a.ps", "a.ps.gz"},
        PackedCase{"GzipPdf", TCompression::Gzip, TwoPagePdf, "a.pdf", "a.pdf.gz"},
        PackedCase{"GzipEps", TCompression::Gzip, FigureText, "a.eps", "a.eps.gz"},
        PackedCase{"GzipDosEps", TCompression::Gzip, DosFigure, "a.eps", "a.eps.gz"},
        // Known by its content whatever it is called.
        PackedCase{"GzipUnderAPlainName", TCompression::Gzip, ThreePagesText, "a.ps", "b.ps"},
        PackedCase{"Bzip2PostScript", TCompression::Bzip2, ThreePagesText, "a.ps", "a.ps.bz2"},
        PackedCase{"XzPostScript", TCompression::Xz, ThreePagesText, "a.ps", "a.ps.xz"},
        PackedCase{"XzPdf", TCompression::Xz, TwoPagePdf, "a.pdf", "a.pdf.xz"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages of some 40 KB each, so that a fault in the compressed data falls inside the third.
std::string LargePages() {
    // A line is 1 + 64 + 1 = 66 bytes, and 600 of them make 39,600 bytes a page. The filler comes
    // before the page's drawing, so a page whose filler is cut short is never drawn.
    std::string text = "%!PS-Adobe-3.0\n%%Pages: 3\n%%EndComments\n";
    unsigned x = 7;
    for (int n = 1; n <= 3; ++n) {
        text += "%%Page: " + std::to_string(n) + " " + std::to_string(n) + "\n";
        for (int line = 0; line < 600; ++line) {
            text += '%';
            for (int i = 0; i < 64; ++i) {
                // Digits that look random keep the compression from shrinking the filler to
                // nothing, which would leave no room to place the fault. The fixed seed gives the
                // same file on every run. The unsigned product may overflow; it wraps.
                x = x * 1103515245u + 12345u;
                text += "0123456789abcdef"[(x >> 16) & 15];
            }
            text += '\n';
        }
        // The squares' widths are 20, 40 and 60, so pages in the wrong order show up as a
        // difference.
        text += "<< /PageSize [100 100] >> setpagedevice 0 0 " + std::to_string(n * 20) +
                " 20 rectfill showpage\n";
    }
    return text + "%%EOF\n";
}

struct FaultCase {
    const char* name;
    bool truncate; // else corrupt
    // The part of the expected message that tells the two faults apart.
    const char* damage;
};

class DamagedTest : public DocumentRunTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DamagedTest, SaysSoAndKeepsThePagesBeforeTheFault) {
    const std::string content = LargePages();
    const auto plain = Render(dir.Write("pages.ps", content));
    ASSERT_EQ(plain.size(), 3u);
    std::string packed = testsupport::Gzip(content);
    // The three pages compress to about a third each, so the third one covers 4/6 to 6/6 of the
    // data and 5/6 is its middle: pages 1 and 2 lie wholly before the fault.
    const std::size_t fault = packed.size() * 5 / 6;
    if (GetParam().truncate)
        packed.resize(fault);
    else
        for (std::size_t i = fault; i < fault + 32; ++i)
            packed[i] = char(~packed[i]);
    const std::string file = dir.Write("pages.ps.gz", packed);
    // Render throws here and returns no pages, which is why the ones kept are fetched with Pages()
    // below.
    EXPECT_EQ(ErrorOf([&] { Render(file); }), "The file " + file +
                                                  " is damaged: " + GetParam().damage +
                                                  ". The pages before the fault are shown.");
    ExpectSamePages(Pages(), plain, 2);
    // The instance must be closed even though the run ended with an error.
    EXPECT_FALSE(gs.Active());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedTest,
    ::testing::Values(FaultCase{"Truncated", true, "its compressed data ends early"},
                      FaultCase{"Corrupt", false, "its compressed data is corrupt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A megabyte that unpacks to a gigabyte: stopped at the cap, with nothing left behind and
// the disk as it was.
TEST_F(DocumentRunTest, ADecompressionBombIsStopped) {
    // Gzip members set one after another form one valid file, so 16 MiB is compressed once and
    // repeated: 64 * 16 MiB = 1 GiB unpacked.
    const std::string member = testsupport::Gzip(std::string(16 * MiB, '\0'));
    std::string bomb;
    for (int i = 0; i < 64; ++i)
        bomb += member;
    const std::string file = dir.Write("bomb.ps.gz", bomb);
    const std::uint64_t freeBefore = FreeBytes(SystemTempFolder());
    // Smaller than the first member alone, so unpacking has to stop within it. The 4 MB in the
    // message is this value.
    gs.SetUnpackCap(4 * MiB);
    const std::string message = file + " is too large once unpacked: more than 4 MB, the most "
                                       "the disk can spare for it. It is not opened.";

    const auto entriesBefore = ProcessTempEntries();
    gs.OpenInstance();
    EXPECT_EQ(ErrorOf([&] { gs.PrepareFile(file); }), message);
    // Checked before CloseInstance, so the partial copy must already be gone when PrepareFile
    // fails, not only when the instance closes.
    EXPECT_EQ(ProcessTempEntries(), entriesBefore);
    gs.CloseInstance();

    EXPECT_EQ(ErrorOf([&] { Render(file); }), message);
    EXPECT_EQ(gs.PageCount(), 0);
    EXPECT_FALSE(gs.Active());
    // Other programs may use the disk meanwhile, hence 256 MiB of slack; a gigabyte left behind
    // would still fail. Adding on the left avoids an unsigned subtraction that could wrap.
    EXPECT_GT(FreeBytes(SystemTempFolder()) + 256 * MiB, freeBefore);
}

// --- EPS figures --------------------------------------------------------------------------

struct FigureCase {
    const char* name;
    std::string content;
    int width, height; // 0: the whole page of a plain file
    bool cropped;
};

class FigureTest : public DocumentRunTest, public ::testing::WithParamInterface<FigureCase> {};

TEST_P(FigureTest, ComesAtTheSizeOfItsBox) {
    const FigureCase& c = GetParam();
    // The default page's size is measured here rather than written down, and serves the cases
    // whose width and height are 0.
    const auto whole = Render(dir.Write("plain.ps", "%!PS\nshowpage\n"));
    ASSERT_EQ(whole.size(), 1u);
    const std::string file = dir.Write("figure.eps", c.content);

    // This instance is opened only to read the arguments the file leads to; nothing is drawn on
    // it. A cropped figure adds a fifth argument, at the end.
    gs.OpenInstance();
    gs.PrepareFile(file);
    const auto arguments = gs.Arguments();
    gs.CloseInstance();
    ASSERT_EQ(arguments.size(), c.cropped ? 5u : 4u);
    if (c.cropped) {
        EXPECT_EQ(arguments.back(), "-dEPSCrop");
    }

    const auto pages = Render(file);
    // None of the figures calls showpage, yet each must give exactly one page.
    ASSERT_EQ(pages.size(), 1u) << log;
    const Picture& page = pages[0];
    EXPECT_EQ(page.width, c.width ? c.width : whole[0].width);
    EXPECT_EQ(page.height, c.height ? c.height : whole[0].height);
    if (c.cropped) {
        // The ink fills the page.
        EXPECT_EQ(page.At(0, 0), Blue);
        // Opposite corners are tested because a crop of the right size at the wrong place would
        // leave white at one of them.
        EXPECT_EQ(page.At(page.width - 1, page.height - 1), Blue);
    }
    EXPECT_THAT(log, Not(HasSubstr("Error")));
}

// Sizes are points * 75 / 72: 200 x 150 gives 208 x 156. The high-resolution box is 150 x 100
// points, so 156 x 104 shows that it wins over the plain one. The unusable box has its corners
// swapped and counts as no box.
INSTANTIATE_TEST_SUITE_P(
    Cases, FigureTest,
    ::testing::Values(FigureCase{"WithItsBox", Figure, 208, 156, true},
                      FigureCase{"WithAHighResolutionBox",
                                 "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 100 100 300 250\n"
                                 "%%HiResBoundingBox: 100.5 100.5 250.5 200.5\n"
                                 "0 0 1 setrgbcolor 100 100 200 150 rectfill\n",
                                 156, 104, true},
                      FigureCase{"DosEps", DosEps(Figure), 208, 156, true},
                      FigureCase{"WithoutABox",
                                 "%!PS-Adobe-3.0 EPSF-3.0\n0 0 1 setrgbcolor 0 0 9 9 rectfill\n", 0,
                                 0, false},
                      FigureCase{"WithAnUnusableBox",
                                 "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 300 250 100 100\n"
                                 "0 0 1 setrgbcolor 100 100 200 150 rectfill\n",
                                 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Landscape ----------------------------------------------------------------------------

// A red square at the top left corner of the page as the author laid it out, drawn by
// each kind of producer on a portrait sheet in its own way.
struct TurnCase {
    const char* name;
    std::string content;
    bool turned;
};

class LandscapeTest : public DocumentRunTest, public ::testing::WithParamInterface<TurnCase> {};

// The sheet of 595 x 842 points is 620 x 877 pixels at 75 dpi, and a turned page swaps the two.
// The square is about 52 pixels wide, so (10, 10) lies well inside it. A turn the wrong way would
// bring the red to the opposite corner, which must be white.
TEST_P(LandscapeTest, ComesUpright) {
    const std::string file = dir.Write("doc.ps", GetParam().content);
    gs.OpenInstance();
    gs.PrepareFile(file);
    EXPECT_EQ(gs.Arguments().size(), 4u); // the turn is no option
    gs.CloseInstance();

    const auto pages = Render(file);
    ASSERT_EQ(pages.size(), 1u) << log;
    const Picture& page = pages[0];
    EXPECT_EQ(page.width, GetParam().turned ? 877 : 620);
    EXPECT_EQ(page.height, GetParam().turned ? 620 : 877);
    EXPECT_EQ(page.At(10, 10), Red);
    EXPECT_EQ(page.At(page.width - 10, page.height - 10), White);
}

const std::string A4 = "<< /PageSize [595 842] >> setpagedevice\n";
// Placed for a page 842 wide and 595 high: 545 + 50 = 595 puts it against the top edge, at the
// left.
const std::string Square = "1 0 0 setrgbcolor 0 545 50 50 rectfill showpage\n";
// dvips turns the page's content a quarter turn clockwise onto the sheet, groff the other way.
const std::string DvipsTurn = "0 842 translate -90 rotate\n";
// Takes (x, y) to (595 - y, x), so the author's top left corner (0, 595) lands at the sheet's
// bottom left. DvipsTurn takes it to (595, 842), the top right, so the two need opposite turns to
// come upright.
const std::string GroffTurn = "595 0 translate 90 rotate\n";

// The first two cases differ in creator and direction under the same orientation comment. The
// third names no creator and gives its orientation on the page. The portrait square sits at 792 +
// 50 = 842, the top of the unturned sheet.
INSTANTIATE_TEST_SUITE_P(
    Cases, LandscapeTest,
    ::testing::Values(
        TurnCase{"Dvips",
                 "%!PS-Adobe-2.0\n%%Creator: dvips(k) 2022.1\n%%Orientation: Landscape\n"
                 "%%Pages: 1\n%%EndComments\n" +
                     A4 + "%%Page: 1 1\n" + DvipsTurn + Square + "%%EOF\n",
                 true},
        TurnCase{"Groff",
                 "%!PS-Adobe-3.0\n%%Creator: groff version 1.22.4\n%%Orientation: Landscape\n"
                 "%%Pages: 1\n%%EndComments\n" +
                     A4 + "%%Page: 1 1\n" + GroffTurn + Square,
                 true},
        TurnCase{"PageOrientation",
                 "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n" + A4 +
                     "%%Page: 1 1\n%%PageOrientation: Landscape\n" + DvipsTurn + Square,
                 true},
        TurnCase{"Portrait",
                 "%!PS-Adobe-3.0\n%%Orientation: Portrait\n%%Pages: 1\n%%EndComments\n" + A4 +
                     "%%Page: 1 1\n1 0 0 setrgbcolor 0 792 50 50 rectfill showpage\n",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards the arguments of a file that is neither a figure nor turned: exactly four, with the
// resolution set before the instance opens as the last. The first is counted but not compared.
TEST_F(DocumentRunTest, APlainFileKeepsTheDocumentedArguments) {
    const std::string file = dir.Write("plain.ps", ThreePages);
    gs.SetResolution(150);
    gs.OpenInstance();
    gs.PrepareFile(file);
    const auto arguments = gs.Arguments();
    gs.CloseInstance();
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[1], "-sDEVICE=display");
    EXPECT_EQ(arguments[2], DisplayFormatArg());
    EXPECT_EQ(arguments[3], "-r150");
}

} // namespace
