// psrender run as a separate program, its pages compared with the component's own render.
#include "component/GhostScript.h"
#include "platform/Screen.h"
#include "support/Compressed.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ProcessState.h"
#include "support/StructuredDocuments.h"
#include "tools/PdfFile.h"

#include <QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

// Starts the psrender program with chosen arguments and checks its exit code, its stdout and
// stderr, and the page files it writes. Test input is generated into a temporary folder,
// RunPsRender spawns the program and waits for it, and the returned Result carries what it
// printed. Page files are then read back, either as raw bytes to compare two runs, or as pixels to
// compare with a TGhostScript that renders the same file inside the test process. Parameterised
// suites cover page labels, page sets, malformed sets, wrong usage and the help text.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Rgb;
namespace fs = std::filesystem;

// What one run left behind. exitCode stays -1 when the program could not be started, a value no
// finished run can give, so a failed start does not pass for an exit code of 0, 1 or 2.
struct Result {
    int exitCode = -1;
    std::string out, err;
};

// Reads the whole file as bytes, without newline translation. A file that cannot be opened gives
// an empty string and no error, so two missing files compare equal; tests that compare page files
// therefore also check that one of them is not empty.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs psrender with `args`, its stdout and stderr kept in files of `dir`, without a
// display to ask for the screen's depth.
Result RunPsRender(const testsupport::TempDir& dir, const std::vector<std::string>& args) {
    // The child is handed this process's environ below, so the variables have to go before the
    // spawn. They are removed from the test process itself, not just from the child's copy.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const std::string outPath = (dir.Path() / "stdout.txt").string();
    const std::string errPath = (dir.Path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened on the files in the child, before the program starts. O_TRUNC
    // matters because several tests run psrender twice in one folder: the second run replaces the
    // first one's output, which then survives only in the first Result.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // argv[0] is the program's path by convention, and the caller's arguments follow it.
    std::vector<std::string> all{PSRENDER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, so `all` must not change or go away until the
    // spawn has returned. posix_spawn takes char* rather than const char*, hence data() on
    // non-const strings, and finds the end of the list by the null pointer.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    // posix_spawn returns 0 on success and an error number otherwise. It does not search PATH, so
    // PSRENDER_PATH has to name the program file itself.
    if (posix_spawn(&pid, PSRENDER_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A run ended by a signal is reported the way shells do it: signal 11 becomes 139. Such a
        // crash thus stays apart from the exit codes 0, 1 and 2 that the tests expect.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after waitpid, when the child has ended and its output is complete.
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

// Whether `line` is the summary "pages=N seconds=S peak_rss_mb=M" with N = `pages`.
bool IsSummary(const std::string& line, int pages) {
    // The start values fail the checks below, so a field that was not parsed cannot pass. %n
    // stores how many characters were read and does not count as a conversion, hence 3 and not 4;
    // comparing `end` with the length rejects a line with anything after the last number.
    int n = -1, end = 0;
    double seconds = -1;
    long mb = -1;
    return std::sscanf(line.c_str(), "pages=%d seconds=%lf peak_rss_mb=%ld%n", &n, &seconds, &mb,
                       &end) == 3 &&
           std::size_t(end) == line.size() && n == pages && seconds >= 0 && mb > 0;
}

// Trailing newlines are dropped first, as the text after a final newline would otherwise be the
// empty string: "a\nb\n" gives "b". A text without an inner newline is returned whole, and an
// empty one stays empty.
std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A binary PPM as written by psrender: 0xffRRGGBB pixels, top row first.
struct Ppm {
    // The size as the header states it. ReadPpm appends the pixels row by row, so the pixel at x,
    // y is pixels[y * width + x].
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
};

// Parses the text header with stream extraction, then takes the rest of the data as three bytes
// per pixel. The checks are EXPECTs because a function that returns a value cannot use ASSERT; a
// bad file is reported and the function still returns.
Ppm ReadPpm(const fs::path& path) {
    const std::string data = ReadFile(path);
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    Ppm p;
    in >> magic >> p.width >> p.height >> maxval;
    // Exactly one whitespace byte separates the maximum value from the pixels. Skipping whitespace
    // in general would also swallow leading pixel bytes that happen to be 10, 13 or 32.
    in.get();
    EXPECT_EQ(magic, "P6") << path;
    EXPECT_EQ(maxval, 255) << path;
    const std::size_t offset = std::size_t(in.tellg());
    const std::size_t count = std::size_t(p.width) * std::size_t(p.height);
    // Catches a file that is too short as well as one with bytes left over after the last pixel.
    EXPECT_EQ(data.size() - offset, 3 * count) << path;
    for (std::size_t i = 0; i < count && offset + 3 * i + 2 < data.size(); ++i) {
        // Through unsigned char, as plain char may be signed and would turn levels above 127 into
        // negative numbers.
        const auto* px = reinterpret_cast<const unsigned char*>(data.data() + offset + 3 * i);
        p.pixels.push_back(Rgb(px[0], px[1], px[2]));
    }
    return p;
}

std::string PageName(int n) {
    // At least four digits: 4 gives "page-0004.ppm". The padding also makes the order of names the
    // order of pages up to 9999, which the tests that sort file names rely on.
    char name[32];
    std::snprintf(name, sizeof name, "page-%04d.ppm", n);
    return name;
}

// Three pages of 200 x 100 points in colour, page n with a bar 10 * n points wide, text,
// and a line on the console.
std::string ThreePages() {
    // The bars are 10, 20 and 30 points wide and the texts differ too, so a page written under
    // another page's number does not go unnoticed.
    std::vector<testsupport::PageSpec> pages;
    for (int n = 1; n <= 3; ++n)
        pages.push_back({200,
                         100,
                         {{"0.2 0.5 0.9", testsupport::Rect{60, 10, 120, 80}},
                          {"0 0 0", testsupport::Rect{0, 0, 10.0 * n, 100}}},
                         "Page",
                         "hello from page " + std::to_string(n)});
    return testsupport::PostScript(pages);
}

class PsRenderTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so no test sees another's files. Members are
    // built in this order and destroyed in reverse: the folder goes first, `state` last.
    testsupport::ProcessState state;
    testsupport::TempDir dir;
};

// The pages of the last run, each exactly as the component captures it.
TEST_F(PsRenderTest, WritesThePagesOfTheLastRun) {
    const std::string file = dir.Write("three.ps", ThreePages());
    const fs::path out = dir.Path() / "out";
    // Two resolutions mean two runs over the file. Both would write the same names, so the 100 dpi
    // pages are the ones to be found afterwards, and the summary says 3 pages, not 6.
    const Result r = RunPsRender(dir, {"-r", "50", "-r", "100", "-o", out.string(), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsSummary(LastLine(r.out), 3)) << r.out;
    // The interpreter's console text goes to stderr, from both runs.
    EXPECT_THAT(r.err, HasSubstr("hello from page 3"));
    EXPECT_THAT(r.err, HasSubstr("Ghostscript"));
    EXPECT_FALSE(fs::exists(out / PageName(4)));

    // The same render in this process.
    TGhostScript gs;
    // The child has no display to ask, so the depth is fixed here as well rather than left to the
    // machine the test runs on. It is set before the render whose pages are compared.
    platform::OverrideScreenColourDepth(24);
    gs.SetResolution(100);
    RenderRun(gs, file);
    ASSERT_EQ(gs.PageCount(), 3);
    for (int n = 1; n <= 3; ++n) {
        const Ppm ppm = ReadPpm(out / PageName(n));
        const auto page = gs.GetPage(n);
        ASSERT_EQ(ppm.width, page->Width()) << n;
        ASSERT_EQ(ppm.height, page->Height()) << n;
        // 200 * 100 / 72 is 277.8, rounded to 278; the first run's 50 dpi would give 139.
        EXPECT_EQ(ppm.width, 278); // 200 points at 100 dpi, not at 50
        for (int y = 0; y < ppm.height; ++y)
            for (int x = 0; x < ppm.width; ++x)
                ASSERT_EQ(ppm.pixels[std::size_t(y * ppm.width + x)], page->ConstScanLine(y)[x])
                    << "page " << n << " pixel " << x << "," << y;
    }
}

// --depth stands in for the screen: in one bit only black and white remain.
TEST_F(PsRenderTest, DepthPicksTheDisplayFormat) {
    const std::string file = dir.Write("three.ps", ThreePages());
    const fs::path out = dir.Path() / "out";
    // At 72 dpi one point is one pixel, which keeps the sizes and counts below equal to those in
    // points.
    const Result r = RunPsRender(dir, {"--depth", "1", "-r", "72", "-o", out.string(), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Ppm ppm = ReadPpm(out / PageName(2));
    ASSERT_EQ(ppm.width, 200);
    int black = 0;
    for (const std::uint32_t c : ppm.pixels) {
        ASSERT_TRUE(c == Rgb(0, 0, 0) || c == Rgb(255, 255, 255)) << std::hex << c;
        black += c == Rgb(0, 0, 0);
    }
    // The bar of page 2 is 20 points wide over the full height of 100, so it alone gives 2000
    // black pixels. It is a lower bound because text and the coloured area can add more.
    EXPECT_GE(black, 20 * 100);
}

// --smooth writes the pages the component smooths, at the plain size.
TEST_F(PsRenderTest, SmoothWritesTheSmoothedPages) {
    const std::string file = dir.Write("three.ps", ThreePages());
    const fs::path out = dir.Path() / "out";
    const Result r = RunPsRender(dir, {"--smooth", "-r", "75", "-o", out.string(), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsSummary(LastLine(r.out), 3)) << r.out;

    TGhostScript gs;
    platform::OverrideScreenColourDepth(24);
    gs.SetResolution(75);
    gs.SetSmooth(true);
    RenderRun(gs, file);
    ASSERT_EQ(gs.PageCount(), 3);
    const Ppm ppm = ReadPpm(out / PageName(2));
    const auto page = gs.GetPage(2);
    // 200 * 75 / 72 is 208.3. Smoothing must not change the size of the page.
    ASSERT_EQ(ppm.width, 208); // 200 points at 75 dpi
    ASSERT_EQ(ppm.height, page->Height());
    int between = 0; // neither paper, ink nor the fill colour: the levels at edges
    for (int y = 0; y < ppm.height; ++y)
        for (int x = 0; x < ppm.width; ++x) {
            const std::uint32_t c = ppm.pixels[std::size_t(y * ppm.width + x)];
            ASSERT_EQ(c, page->ConstScanLine(y)[x]) << "pixel " << x << "," << y;
            // The fill colour is sampled from the page itself. At 75 dpi, column 100 lies 96
            // points from the left and row 40 about 38 points below the top, which is inside the
            // coloured rectangle.
            between +=
                c != Rgb(0, 0, 0) && c != Rgb(255, 255, 255) && c != page->ConstScanLine(40)[100];
        }
    // Equal pixels alone would also hold if neither side smoothed. The intermediate levels show
    // that smoothing took place.
    EXPECT_GT(between, 20);
}

TEST_F(PsRenderTest, WithoutOutputFolderOnlyCounts) {
    const std::string file = dir.Write("three.ps", ThreePages());
    const Result r = RunPsRender(dir, {file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(LastLine(r.out), StartsWith("pages=3 seconds="));
    // The child inherits this process's current folder, so that is where a page written without a
    // folder would turn up.
    EXPECT_FALSE(fs::exists(fs::current_path() / PageName(1)));
}

TEST_F(PsRenderTest, AMissingFileFailsWithTheRunsMessage) {
    const std::string missing = (dir.Path() / "missing.ps").string();
    const Result r = RunPsRender(dir, {"-r", "75", "-o", (dir.Path() / "out").string(), missing});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(LastLine(r.err), "File " + missing + " does not exist.");
    // A failed run prints no summary, so a script reading stdout does not take it for a result.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("pages=")));
    EXPECT_FALSE(fs::exists(dir.Path() / "out" / PageName(1)));
}

// --text: each page's text after its own line, the pages in order, an empty page too.
TEST_F(PsRenderTest, TextOfEachPage) {
    const std::string file = dir.Write("text.ps", R"(%!PS
/Courier findfont 20 scalefont setfont
72 700 moveto (First page) show 72 670 moveto (second line) show showpage
showpage
72 700 moveto (Third) show showpage
)");
    const Result r = RunPsRender(dir, {"--text", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The whole of stdout is compared, so with --text there is no summary line either. Page 2 has
    // a bare showpage and gives its heading with nothing below it.
    EXPECT_EQ(r.out, "--- page 1 ---\nFirst page\nsecond line\n--- page 2 ---\n"
                     "--- page 3 ---\nThird\n");
}

// One document and the exact stdout expected for it. GoogleTest finds PrintTo through the
// argument's type and shows the name in messages instead of the bytes of the struct.
struct TTextCase {
    const char* name;
    std::string text;
    std::string out;
    friend void PrintTo(const TTextCase& c, std::ostream* os) { *os << c.name; }
};

// Replaces the first occurrence only. `from` has to occur in the text: otherwise find returns npos
// and replace throws std::out_of_range.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// A page of text marked "%%Page: FIELD n" for each field.
std::string MarkedText(const std::vector<std::string>& fields) {
    // The fields go into the marks as given, so a label needs its own parentheses: {"(i)", "2"}
    // gives "%%Page: (i) 1" and "%%Page: 2 2". The font is set in the prolog, and the page
    // sections depend on it.
    std::string s = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(fields.size()) +
                    "\n%%EndComments\n%%BeginProlog\n/Courier findfont 20 scalefont setfont\n"
                    "%%EndProlog\n";
    for (std::size_t n = 0; n < fields.size(); ++n)
        s += "%%Page: " + fields[n] + " " + std::to_string(n + 1) + "\n72 700 moveto (Text " +
             std::to_string(n + 1) + ") show showpage\n";
    return s + "%%Trailer\n%%EOF\n";
}

class PsRenderText : public PsRenderTest, public testing::WithParamInterface<TTextCase> {};

// Page lines give the document's own label where it is not the page's number.
TEST_P(PsRenderText, PageLines) {
    const Result r = RunPsRender(dir, {"--text", dir.Write("text.ps", GetParam().text)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
}

// "(2)" on page 2 counts as the plain number and adds nothing to the line. In the last case the
// second section ends two pages, so Text 3 lands on page 4; attaching labels by position would put
// (iii) on the empty page 3, and the expected output shows no label at all.
INSTANTIATE_TEST_SUITE_P(
    Labels, PsRenderText,
    testing::Values(TTextCase{"labels_other_than_the_numbers",
                              MarkedText({"(i)", "2", "(Annex A)"}),
                              "--- page 1 (i) ---\nText 1\n--- page 2 ---\nText 2\n"
                              "--- page 3 (Annex A) ---\nText 3\n"},
                    TTextCase{"labels_that_are_the_numbers", MarkedText({"1", "(2)"}),
                              "--- page 1 ---\nText 1\n--- page 2 ---\nText 2\n"},
                    // Three marks, four pages: the labels name the wrong pages.
                    TTextCase{"marks_that_miss_a_page",
                              Replaced(MarkedText({"(i)", "(ii)", "(iii)"}),
                                       "(Text 2) show showpage", "(Text 2) show showpage showpage"),
                              "--- page 1 ---\nText 1\n--- page 2 ---\nText 2\n--- page 3 ---\n"
                              "--- page 4 ---\nText 3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PsRenderTest, TextOfAMissingFile) {
    const std::string missing = (dir.Path() / "missing.ps").string();
    const Result r = RunPsRender(dir, {"--text", missing});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(LastLine(r.err), "File " + missing + " does not exist.");
    // No page heading may be printed before the file turns out to be missing.
    EXPECT_EQ(r.out, "");
}

// A compressed file renders the pages of the plain one, byte for byte.
TEST_F(PsRenderTest, ACompressedFileGivesThePlainFilesPages) {
    const std::string plain = dir.Write("three.ps", ThreePages());
    const std::string packed = dir.Write("three.ps.gz", testsupport::Gzip(ThreePages()));
    const fs::path outPlain = dir.Path() / "plain", outPacked = dir.Path() / "packed";
    ASSERT_EQ(RunPsRender(dir, {"-o", outPlain.string(), plain}).exitCode, 0);
    const Result r = RunPsRender(dir, {"-o", outPacked.string(), packed});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsSummary(LastLine(r.out), 3)) << r.out;
    for (int n = 1; n <= 3; ++n) {
        const std::string page = ReadFile(outPacked / PageName(n));
        EXPECT_FALSE(page.empty()) << n;
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both binary files when they
        // differ.
        EXPECT_TRUE(page == ReadFile(outPlain / PageName(n))) << "page " << n;
    }
}

// A file with page marks, rendered by several instances and by one: the same page files.
TEST_F(PsRenderTest, InstancesOnPageRangesGiveOneInstancesPages) {
    // `bar` takes the page number from the stack: 3 bar fills an area 30 points wide and 50 high.
    // It is defined in the prolog, so an instance that draws just some of the pages still needs
    // the prolog first. Each page section sets its own page size for the same reason.
    std::string text = "%!PS-Adobe-3.0\n%%Pages: 7\n%%EndComments\n%%BeginProlog\n"
                       "/bar { 0 0 moveto 10 mul 0 rlineto 0 50 rlineto closepath fill } def\n"
                       "%%EndProlog\n";
    for (int n = 1; n <= 7; ++n)
        text += "%%Page: " + std::to_string(n) + " " + std::to_string(n) +
                "\n<< /PageSize [200 100] >> setpagedevice " + std::to_string(n) +
                " bar showpage\n";
    const std::string file = dir.Write("marked.ps", text + "%%Trailer\n%%EOF\n");
    const fs::path one = dir.Path() / "one", three = dir.Path() / "three";
    ASSERT_EQ(RunPsRender(dir, {"-j", "1", "-o", one.string(), file}).exitCode, 0);
    // Seven pages do not divide evenly among three instances, so the ranges differ in length. The
    // summary still has to count the pages of the whole document.
    const Result r = RunPsRender(dir, {"-j", "3", "-o", three.string(), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsSummary(LastLine(r.out), 7)) << r.out;
    for (int n = 1; n <= 7; ++n) {
        const std::string page = ReadFile(three / PageName(n));
        EXPECT_FALSE(page.empty()) << n;
        EXPECT_TRUE(page == ReadFile(one / PageName(n))) << "page " << n;
    }
}

// Seven pages of 200 x 100 points, page n with a bar 10 * n points wide: with structure
// comments marking the pages, without them, and as a PDF.
std::string SevenPages(const std::string& kind) {
    // `kind` is "pdf" or "unmarked"; any other value gives the marked document.
    if (kind == "pdf") {
        // Objects are referred to by their place in the list, counted from 1: the catalogue is 1,
        // the page tree 2, page n is 1 + 2n and its content 2 + 2n. Page 1 is thus 3 with content
        // 4, and page 7 is 15 with content 16. Inserting an object anywhere but at the end breaks
        // these references.
        std::string kids;
        for (int n = 1; n <= 7; ++n)
            kids += std::to_string(1 + 2 * n) + " 0 R ";
        std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Kids [" + kids + "] /Count 7 >>"};
        for (int n = 1; n <= 7; ++n) {
            const std::string content = "0 0 " + std::to_string(10 * n) + " 100 re f";
            objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents " +
                              std::to_string(2 + 2 * n) + " 0 R >>");
            // The length covers the drawing operators alone; the newline before endstream is not
            // part of it.
            objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                              content + "\nendstream");
        }
        return PdfFile(objects);
    }
    if (kind == "unmarked")
        return testsupport::PostScript(testsupport::BarPages(7));
    std::string text = "%!PS-Adobe-3.0\n%%Pages: 7\n%%EndComments\n%%BeginProlog\n"
                       "/bar { 0 0 moveto 10 mul 0 rlineto 0 100 rlineto closepath fill } def\n"
                       "%%EndProlog\n";
    for (int n = 1; n <= 7; ++n)
        text += "%%Page: " + std::to_string(n) + " " + std::to_string(n) +
                "\n<< /PageSize [200 100] >> setpagedevice " + std::to_string(n) +
                " bar showpage\n";
    return text + "%%Trailer\n%%EOF\n";
}

// One argument for --pages and what is expected of it. `pages` must be in ascending order, as it
// is compared with sorted file names: "6, 1-2" expects {1, 2, 6}.
struct PagesCase {
    const char* name;
    const char* set;
    std::vector<int> pages; // written, by their number in the document
    int exitCode = 0;
    // The last line on stderr for a file whose marks give its count, for any other file.
    const char* counted = "";
    const char* uncounted = "";
    friend void PrintTo(const PagesCase& c, std::ostream* os) { *os << c.name; }
};

// The parameter pairs a kind for SevenPages with a case, so each set is tried on each of the three
// kinds of document.
class PsRenderPagesTest : public PsRenderTest,
                          public ::testing::WithParamInterface<std::tuple<const char*, PagesCase>> {
};

// Only the pages asked for are written, under their numbers in the document, each exactly
// as the whole file's run draws it.
TEST_P(PsRenderPagesTest, WritesThosePagesAsTheWholeRunDrawsThem) {
    const auto& [kind, c] = GetParam();
    const std::string file = dir.Write(
        std::string("seven.") + (kind == std::string("pdf") ? "pdf" : "ps"), SevenPages(kind));
    const fs::path all = dir.Path() / "all", some = dir.Path() / "some";
    ASSERT_EQ(RunPsRender(dir, {"-o", all.string(), file}).exitCode, 0);
    const Result r = RunPsRender(dir, {"--pages", c.set, "-o", some.string(), file});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Only the marked document states its page count in a form known before drawing. There a set
    // that goes past the end fails before a page is written. For the others the end shows up while
    // drawing: "6-9" leaves pages 6 and 7 behind and then fails at 8.
    const bool counted = kind == std::string("marked");
    const std::vector<int> written = c.exitCode == 0 || !counted ? c.pages : std::vector<int>{};
    if (c.exitCode == 0)
        EXPECT_TRUE(IsSummary(LastLine(r.out), int(written.size()))) << r.out;
    else
        EXPECT_EQ(LastLine(r.err), counted ? c.counted : c.uncounted);
    std::vector<std::string> names;
    // The folder may not exist when no page was written, and directory_iterator throws on a
    // missing folder.
    if (fs::exists(some))
        for (const auto& entry : fs::directory_iterator(some))
            names.push_back(entry.path().filename().string());
    // Directory entries come in no particular order. Comparing the full list also catches pages
    // that were written without being asked for.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const int page : written)
        expected.push_back(PageName(page));
    EXPECT_EQ(names, expected);
    for (const int page : written) {
        const std::string got = ReadFile(some / PageName(page));
        EXPECT_FALSE(got.empty()) << page;
        EXPECT_TRUE(got == ReadFile(all / PageName(page))) << "page " << page;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, PsRenderPagesTest,
    ::testing::Combine(
        ::testing::Values("marked", "unmarked", "pdf"),
        ::testing::Values(PagesCase{"Single", "2", {2}}, PagesCase{"Range", "3-5", {3, 4, 5}},
                          PagesCase{"List", "6, 1-2", {1, 2, 6}},
                          PagesCase{"ToTheEnd", "6-", {6, 7}},
                          PagesCase{"OutOfRange",
                                    "6-9",
                                    {6, 7},
                                    1,
                                    "Page 8 is past the end: the document has 7 pages.",
                                    "Page 8 is past the end of the document."},
                          PagesCase{"OnlyPastTheEnd",
                                    "9",
                                    {},
                                    1,
                                    "Page 9 is past the end: the document has 7 pages.",
                                    "Page 9 is past the end of the document."})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// A page section among those asked for draws two pages: the cut does not hold the pages
// its marks say, and the pages come as the library counts them, as in the whole file's run.
TEST_F(PsRenderTest, PagesOfMarksThatMisleadAreCountedAsDrawn) {
    const std::string file =
        dir.Write("misleading.ps", testsupport::Replaced(SevenPages("marked"), "2 bar showpage\n",
                                                         "2 bar showpage 12 bar showpage\n"));
    const fs::path all = dir.Path() / "all", some = dir.Path() / "some";
    ASSERT_EQ(RunPsRender(dir, {"-o", all.string(), file}).exitCode, 0);
    // Makes sure the document really has the extra page; without it the rest of the test would
    // show nothing.
    ASSERT_TRUE(fs::exists(all / PageName(8)));
    const Result r = RunPsRender(dir, {"--pages", "2-3", "-o", some.string(), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsSummary(LastLine(r.out), 2)) << r.out;
    for (const int page : {2, 3}) {
        EXPECT_FALSE(ReadFile(some / PageName(page)).empty()) << page;
        EXPECT_TRUE(ReadFile(some / PageName(page)) == ReadFile(all / PageName(page))) << page;
    }
    EXPECT_FALSE(fs::exists(some / PageName(4)));
}

struct MalformedCase {
    const char* set;
    const char* error;
};

class PsRenderMalformedPagesTest : public ::testing::TestWithParam<MalformedCase> {};

// A page set that is none is a wrong command line, said before anything is read.
TEST_P(PsRenderMalformedPagesTest, ExitsWithTwoAndSaysWhy) {
    testsupport::TempDir dir;
    // The file does not exist on purpose. Had the program looked for it first, the run would end
    // with exit code 1 and the message about the missing file.
    const Result r = RunPsRender(dir, {"--pages", GetParam().set, "missing.ps"});
    EXPECT_EQ(r.exitCode, 2);
    // The argument is repeated as typed, then comes the reason, then the usage text: "psrender:
    // --pages 7-3: The range 7-3 runs backwards."
    EXPECT_THAT(r.err, StartsWith("psrender: --pages " + std::string(GetParam().set) + ": " +
                                  GetParam().error + "\nusage: psrender"));
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PsRenderMalformedPagesTest,
    ::testing::Values(MalformedCase{"7-3", "The range 7-3 runs backwards."},
                      MalformedCase{"0", "There is no page 0: pages count from 1."},
                      MalformedCase{"one", "\"one\" is not a page number or a range such as 3-7."},
                      MalformedCase{"1,", "A page is missing before or after a comma."},
                      MalformedCase{"", "No pages are given."}));

// --format png: each PNG holds exactly the pixels of the PPM of the same page.
TEST_F(PsRenderTest, PngHoldsThePpmsPixels) {
    const std::string file = dir.Write("three.ps", ThreePages());
    const fs::path ppm = dir.Path() / "ppm", png = dir.Path() / "png";
    ASSERT_EQ(RunPsRender(dir, {"-r", "100", "-o", ppm.string(), file}).exitCode, 0);
    const Result r = RunPsRender(dir, {"-r", "100", "--format", "png", "-o", png.string(), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsSummary(LastLine(r.out), 3)) << r.out;
    EXPECT_FALSE(fs::exists(png / PageName(1)));
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "page-000" + std::to_string(n) + ".png";
        // The eight bytes every PNG file starts with, so a PPM under a .png name is caught before
        // decoding.
        EXPECT_EQ(ReadFile(png / name).substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
        QImage decoded;
        ASSERT_TRUE(decoded.load(QString::fromStdString((png / name).string()), "png")) << name;
        EXPECT_FALSE(decoded.hasAlphaChannel()) << name;
        // In this format pixel() returns 0xffRRGGBB, the same form in which ReadPpm keeps its
        // pixels, so the two can be compared directly.
        decoded = decoded.convertToFormat(QImage::Format_RGB32);
        const Ppm want = ReadPpm(ppm / PageName(n));
        ASSERT_EQ(decoded.width(), want.width) << name;
        ASSERT_EQ(decoded.height(), want.height) << name;
        int colours = 0;
        for (int y = 0; y < want.height; ++y)
            for (int x = 0; x < want.width; ++x) {
                const std::uint32_t c = want.pixels[std::size_t(y * want.width + x)];
                ASSERT_EQ(decoded.pixel(x, y), c) << name << " pixel " << x << "," << y;
                colours += c != Rgb(0, 0, 0) && c != Rgb(255, 255, 255);
            }
        EXPECT_GT(colours, 0) << name; // the blue area: no page of black and white alone
    }
}

// A command line without the program's name. Both the usage errors and the help requests use it.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class PsRenderUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(PsRenderUsageTest, ExitsWithTwo) {
    testsupport::TempDir dir;
    const Result r = RunPsRender(dir, GetParam().args);
    EXPECT_EQ(r.exitCode, 2);
    // Unlike a malformed page set, these mistakes get no line of their own: stderr begins directly
    // with the usage text.
    EXPECT_THAT(r.err, StartsWith("usage: psrender"));
    EXPECT_EQ(r.out, "");
}

// An option placed last, as in "f.ps -r", has no value left to take. No f.ps is created for these
// cases; a command line wrongly accepted would go on to the file and miss the exit code 2 expected
// here.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsRenderUsageTest,
    ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"NoFile", {"-r", "75"}},
                      UsageCase{"ResolutionMissing", {"f.ps", "-r"}},
                      UsageCase{"ResolutionNotANumber", {"-r", "high", "f.ps"}},
                      UsageCase{"ResolutionZero", {"-r", "0", "f.ps"}},
                      UsageCase{"ResolutionNegative", {"-r", "-75", "f.ps"}},
                      UsageCase{"DepthNotANumber", {"--depth", "deep", "f.ps"}},
                      UsageCase{"InstancesMissing", {"f.ps", "-j"}},
                      UsageCase{"InstancesZero", {"-j", "0", "f.ps"}},
                      UsageCase{"UnknownOption", {"--bogus", "f.ps"}},
                      UsageCase{"TwoFiles", {"a.ps", "b.ps"}},
                      UsageCase{"TextWithoutFile", {"--text"}},
                      UsageCase{"PagesMissing", {"f.ps", "--pages"}},
                      UsageCase{"TextOfSomePages", {"--text", "--pages", "2", "f.ps"}},
                      UsageCase{"FormatUnknown", {"--format", "gif", "f.ps"}},
                      UsageCase{"FormatMissing", {"f.ps", "--format"}}),
    [](const auto& info) { return std::string(info.param.name); });

class PsRenderHelpTest : public ::testing::TestWithParam<UsageCase> {};

// The help goes to stdout, ends the program at once, and describes every option.
TEST_P(PsRenderHelpTest, DescribesEveryOption) {
    testsupport::TempDir dir;
    const Result r = RunPsRender(dir, GetParam().args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("usage: psrender [-r DPI]... [-j N] [--depth BITS] [--smooth] "
                                  "[--pages SET]\n                [-o DIR] [--format ppm|png] "
                                  "FILE\n"));
    // The leading newline and indent tie each match to the start of a line in the option list,
    // since the usage line above already mentions several of these names.
    for (const char* option :
         {"\n  -r DPI ", "\n  -j N ", "\n  --depth BITS ", "\n  --smooth ", "\n  --pages SET ",
          "\n  -o DIR ", "\n  --format F ", "\n  --text ", "\n  -- ", "\n  -h, --help "})
        EXPECT_THAT(r.out, HasSubstr(option));
    EXPECT_THAT(r.out, HasSubstr("page-0001.ppm"));
    EXPECT_THAT(r.out, HasSubstr("Without -o no page is written."));
}

// AfterOptions gives no file, which alone would be a usage error, as "-r 75" is in the suite
// above. Help has to win over that check.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsRenderHelpTest,
    ::testing::Values(UsageCase{"Long", {"--help"}}, UsageCase{"Short", {"-h"}},
                      UsageCase{"AfterOptions", {"-r", "75", "-o", ".", "--help"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
