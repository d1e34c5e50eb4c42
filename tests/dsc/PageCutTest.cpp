// Pages cut out of structured files as groff, dvips and pdftops write them: the cut is a
// structured file of those pages that draws them pixel for pixel as the whole file does;
// any other file goes whole and as it is, with the reason why.
#include "component/DocumentPages.h"
#include "component/GhostScript.h"
#include "platform/Exception.h"
#include "platform/Screen.h"
#include "support/Compressed.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Pictures.h"
#include "support/ProcessState.h"
#include "support/StructuredDocuments.h"
#include "tools/PdfFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using testsupport::DvipsStyle;
using testsupport::PdfToPsStyle;
using testsupport::Picture;
using testsupport::Replaced;
namespace fs = std::filesystem;

// Binary mode and the stream buffer keep each byte as written, CR LF line ends included, which the
// byte comparisons below depend on. A file that cannot be opened comes back as an empty string,
// not as an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every page of `file`, drawn by one instance at a low resolution.
std::vector<Picture> Rendered(const std::string& file) {
    // Colour depth, resolution and instance count are fixed here, so two calls differ only in the
    // file they draw and their pictures can be compared pixel by pixel.
    TGhostScript gs;
    platform::OverrideScreenColourDepth(24);
    gs.SetResolution(40);
    gs.SetInstances(1);
    RenderRun(gs, file);
    std::vector<Picture> pages;
    // GetPage counts from 1 and the vector from 0: page n ends up at index n - 1.
    for (int n = 1; n <= gs.PageCount(); ++n)
        pages.push_back(testsupport::FromBitmap(*gs.GetPage(n)));
    return pages;
}

class PageCutTest : public testing::Test {
  protected:
    // What WriteDocumentPages writes of `document` into a new file.
    std::string Written(const TPreparedDocument& document,
                        const std::optional<dsc::TPageSet>& pages, const std::string& name) {
        // The function under test writes to an open descriptor and gets the path besides. O_TRUNC
        // empties a file left under the same name, so what is read back comes from this call
        // alone.
        const fs::path path = dir.Path() / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // An ASSERT would not compile here: it returns without a value, and this method returns a
        // string.
        EXPECT_GE(fd, 0);
        try {
            WriteDocumentPages(document, pages, fd, path.string());
        } catch (...) {
            ::close(fd);
            // The descriptor is closed on this way out too, and the same exception goes on to the
            // caller, where the tests compare its text.
            throw;
        }
        ::close(fd);
        // Read only after the descriptor is closed, when everything written is in the file.
        return ReadFile(path);
    }
    // The text must be a valid page set, because the optional is dereferenced without a check.
    static dsc::TPageSet Set(const char* text) { return *dsc::ParsePageSet(text).set; }

    testsupport::ProcessState state;
    // googletest builds a new fixture for each test, so names such as cut.ps can recur from test
    // to test.
    testsupport::TempDir dir;
};

// One cut to try. The maker is a plain function pointer, which named functions and lambdas without
// captures both fit, and the text is built only when the test runs, not when the cases are
// registered.
struct TCutCase {
    const char* name;
    std::string (*make)();
    // Positions in the file, not labels: "2-4, 7" on pages labelled i, ii, 1, 2, 3, 4, 5 takes
    // those labelled ii, 1, 2 and 5.
    const char* pages;
    std::vector<std::string> labels; // of the cut's pages, in order
    // googletest finds this by argument-dependent lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const TCutCase& c, std::ostream* os) { *os << c.name; }
};

// PageCutTest already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PageCutStyles : public PageCutTest, public testing::WithParamInterface<TCutCase> {};

// Cuts the pages, scans the cut afresh as a file of its own, compares it with the source page by
// page in bytes, then draws both files and compares the pictures.
TEST_P(PageCutStyles, IsAStructuredFileOfThosePagesDrawnAsInTheWholeFile) {
    const TCutCase& c = GetParam();
    const std::string text = c.make();
    // An empty text means that the tool which should have made it is absent, so the case is
    // skipped, not failed.
    if (text.empty())
        GTEST_SKIP() << "groff is not installed";
    const std::string file = dir.Write("whole.ps", text);
    const TPreparedDocument document(file, dir.Path().string());
    const TPageChoice choice = PageChoiceOf(document);
    ASSERT_TRUE(choice.PagesCanBeChosen) << choice.Reason;
    EXPECT_EQ(choice.Reason, "");

    const dsc::TStructure& whole = document.Facts().Structure;
    // Resolves open ranges against the real length: "1-" on seven pages gives 1 to 7. The numbers
    // count from 1, hence the - 1 wherever they index a vector below.
    const std::vector<int> pages = Set(c.pages).Pages(int(whole.pages.size()));
    const std::string cut = Written(document, Set(c.pages), "cut.ps");
    const dsc::TStructure s = dsc::Scan(cut);
    EXPECT_EQ(s.problem, "");
    EXPECT_TRUE(s.Splittable());
    // The count declared in the cut must be its own, not the source's: "1,3-4" has to declare 3.
    EXPECT_EQ(s.declaredPages, int(pages.size()));
    // Stops the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(s.pages.size(), c.labels.size());
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
        EXPECT_EQ(s.pages[i].label, c.labels[i]) << i;
        // Each page with its own comments, byte for byte.
        EXPECT_EQ(dsc::Slice(cut, s.pages[i].bytes),
                  dsc::Slice(text, whole.pages[std::size_t(pages[i] - 1)].bytes))
            << c.labels[i];
    }
    // A set that names each page must give the source back unchanged. Comparing inside EXPECT_TRUE
    // keeps a failure from printing two whole files.
    if (pages.size() == whole.pages.size()) {
        EXPECT_TRUE(cut == text) << "all pages are the file itself";
    }

    const std::vector<Picture> all = Rendered(file);
    const std::vector<Picture> drawn = Rendered(dir.Write("drawn.ps", cut));
    // Both sizes must hold before the loop indexes the pictures: with "2-4, 7", drawn[3] is
    // compared with all[6].
    ASSERT_EQ(all.size(), whole.pages.size());
    ASSERT_EQ(drawn.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(testsupport::Difference(drawn[i], all[std::size_t(pages[i] - 1)]), "")
            << "page " << pages[i];
}

// Labels and positions differ from the third page on as well as before it (page 3 is labelled 1),
// so taking one for the other shows up in the expected labels.
std::string LabelledDvips() {
    return DvipsStyle(7, {"i", "ii", "1", "2", "3", "4", "5"});
}

// The count said in the trailer only.
std::string PagesAtEnd() {
    // The inner call puts (atend) in the header, which sends a reader to the trailer for the
    // value; the outer call adds the count there, with the CR LF line ends of this style.
    return Replaced(Replaced(PdfToPsStyle(6), "%%Pages: 6", "%%Pages: (atend)"), "%%Trailer\r\n",
                    "%%Trailer\r\n%%Pages: 6\r\n");
}

std::string WithoutTrailer() {
    // With everything from %%Trailer on removed, the last page ends where the file ends. The cases
    // cut both that page and the first.
    const std::string text = DvipsStyle(5);
    return text.substr(0, text.find("%%Trailer"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageCutStyles,
    testing::Values(TCutCase{"groff", testsupport::GroffOutput, "1,3-4", {"1", "3", "4"}},
                    TCutCase{"dvips_labels", LabelledDvips, "2-4, 7", {"ii", "1", "2", "5"}},
                    TCutCase{
                        "dvips_all", LabelledDvips, "1-", {"i", "ii", "1", "2", "3", "4", "5"}},
                    TCutCase{"pdftops_one", [] { return PdfToPsStyle(9); }, "9", {"9"}},
                    TCutCase{"pdftops_pages_at_end", PagesAtEnd, "2-3,5", {"2", "3", "5"}},
                    TCutCase{"no_trailer_last_pages", WithoutTrailer, "4-5", {"4", "5"}},
                    TCutCase{"no_trailer_first_page", WithoutTrailer, "1", {"1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reason is expected twice: as the answer to whether pages can be chosen, and as the text of
// the exception when a page is asked for anyway.
struct TWholeCase {
    const char* name;
    std::string (*make)();
    const char* reason;
    friend void PrintTo(const TWholeCase& c, std::ostream* os) { *os << c.name; }
};

class PageCutWholeFile : public PageCutTest, public testing::WithParamInterface<TWholeCase> {};

// Only all pages, and the reason; all pages are the file as it is.
TEST_P(PageCutWholeFile, OffersAllPagesOnly) {
    const TWholeCase& c = GetParam();
    const std::string text = c.make();
    const TPreparedDocument document(dir.Write("file", text), dir.Path().string());
    const TPageChoice choice = PageChoiceOf(document);
    EXPECT_FALSE(choice.PagesCanBeChosen);
    EXPECT_EQ(choice.Reason, c.reason);
    // No page set at all means the whole file, which works even where choosing pages does not.
    EXPECT_TRUE(Written(document, std::nullopt, "all") == text);
    try {
        Written(document, Set("1"), "one");
        ADD_FAILURE() << "a page was cut";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageCutWholeFile,
    testing::Values(
        TWholeCase{"no_structure_comments",
                   [] { return testsupport::PostScript(testsupport::ThreePages()); },
                   "Only all pages: the file has no structure comments that mark its pages."},
        TWholeCase{"count_disagrees",
                   [] { return Replaced(DvipsStyle(5), "%%Pages: 5", "%%Pages: 7"); },
                   "Only all pages: the file's structure comments do not hold together "
                   "(%%Pages: says 7, the file has 5)."},
        TWholeCase{"setup_after_first_page",
                   [] {
                       // The empty setup section lands between pages 1 and 2, leaving the page
                       // count right, so only the order is at fault.
                       return Replaced(DvipsStyle(4), "%%Page: 2 2",
                                       "%%BeginSetup\n%%EndSetup\n%%Page: 2 2");
                   },
                   "Only all pages: the file's structure comments do not hold together "
                   "(prolog or setup after the first page)."},
        TWholeCase{"eps",
                   [] {
                       // This has no %%Page comments either, yet the reason expected is the one
                       // for EPS, not the one for missing structure.
                       return std::string("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 20\n"
                                          "%%EndComments\n0 0 10 10 rectfill\n");
                   },
                   "Only all pages: an EPS figure goes as it is."},
        TWholeCase{"pdf",
                   [] {
                       // The objects are numbered from 1 in this order, as the references 2 0 R
                       // and 3 0 R require: catalog, page tree, one page.
                       return PdfFile({"<< /Type /Catalog /Pages 2 0 R >>",
                                       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 99 99] >>"});
                   },
                   "Only all pages: a PDF goes as it is."}),
    [](const auto& info) { return std::string(info.param.name); });

// A compressed file goes unpacked, and its pages are cut as the plain file's.
TEST_F(PageCutTest, ACompressedFileGoesUnpacked) {
    const std::string plain = DvipsStyle(6);
    const TPreparedDocument packed(dir.Write("doc.ps.gz", testsupport::Gzip(plain)),
                                   dir.Path().string());
    const TPreparedDocument unpacked(dir.Write("doc.ps", plain), dir.Path().string());
    EXPECT_TRUE(PageChoiceOf(packed).PagesCanBeChosen);
    EXPECT_TRUE(Written(packed, std::nullopt, "all.ps") == plain);
    const std::string cut = Written(packed, Set("2,5-6"), "cut.ps");
    // Page 5 is second in the cut but keeps its own comment, number included.
    EXPECT_THAT(cut, HasSubstr("%%Page: 5 5"));
    EXPECT_TRUE(cut == Written(unpacked, Set("2,5-6"), "plain-cut.ps"));
}

TEST_F(PageCutTest, PagesPastTheEndAreRefused) {
    const TPreparedDocument document(dir.Write("doc.ps", DvipsStyle(4)), dir.Path().string());
    try {
        // Pages 3 and 4 exist, but the request is refused as a whole, not trimmed to them.
        Written(document, Set("3-5"), "cut.ps");
        ADD_FAILURE() << "pages past the end were cut";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Page 5 is past the end: the document has 4 pages.");
    }
}

// A write that fails says so, naming the file written.
TEST_F(PageCutTest, AFailedWriteSaysSo) {
    const TPreparedDocument document(dir.Write("doc.ps", DvipsStyle(4)), dir.Path().string());
    // On Linux this device opens normally and fails each write with ENOSPC, so the error arises in
    // writing, not in opening.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Once for the whole file and once for a cut. Both rounds use one descriptor, so
    // WriteDocumentPages must leave it open when it fails; otherwise the second would report a bad
    // descriptor.
    for (const std::optional<dsc::TPageSet>& pages :
         {std::optional<dsc::TPageSet>(), std::optional(Set("2"))}) {
        try {
            // The path is not the one opened, which proves that the message takes its name from
            // this argument.
            WriteDocumentPages(document, pages, fd, "/media/full/cut.ps");
            ADD_FAILURE() << "the write went through";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(std::string(e.what()), "The file /media/full/cut.ps could not be written: "
                                             "No space left on device.");
        }
    }
    ::close(fd);
}

} // namespace
