// The text run on the real library: PostScript, EPS, PDF, turned pages, the page sizes it
// reports, documents that fail part way, stopping it, and the reader's thread: its pages
// as they are read, a limit to the pages read, and page ranges.
#include "support/Compressed.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/ProcessState.h"
#include "support/TextDocuments.h"

#include "component/text/TextLayout.h"
#include "component/text/TextRun.h"

#include "component/GhostScript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sched.h>
#include <thread>

namespace {

using namespace pstext;
using namespace textfixture;
using ::testing::HasSubstr;
using testsupport::ErrorOf;

class TextRun : public ::testing::Test {
  protected:
    TDocumentText Read(const std::string& content, const std::string& name = "doc.ps") {
        return ReadFileText(dir.Write(name, content), folder.Path().string());
    }
    std::string Text(const TDocumentText& doc, std::size_t page) {
        return PageLines(doc.Pages.at(page), doc.Dpi);
    }

    testsupport::TempDir dir;
    testsupport::TempDir folder;
};

TEST_F(TextRun, PlacedWordsReadAsLinesWithTheirSpaces) {
    const TDocumentText doc = Read(
        PlacedWords({Lines({{"The", "quick", "brown"}, {"fox", "jumps"}}), {}, Lines({{"Last"}})}));
    EXPECT_EQ(doc.Dpi, TextDpi);
    ASSERT_EQ(doc.Pages.size(), 3u);
    EXPECT_EQ(Text(doc, 0), "The quick brown\nfox jumps\n");
    EXPECT_EQ(Text(doc, 1), "");
    EXPECT_EQ(Text(doc, 2), "Last\n");
    // Its page size in pixels at the text run's resolution, and every box on it.
    ASSERT_TRUE(doc.Pages[0].Size.has_value());
    EXPECT_NEAR(doc.Pages[0].Size->Width, 400 * TextDpi / 72, 1);
    EXPECT_NEAR(doc.Pages[0].Size->Height, 600 * TextDpi / 72, 1);
    EXPECT_TRUE(doc.Pages[0].PositionsUsable);
    // "The" at 72 points from the left, its baseline 100 points from the top.
    const TGlyph& t = doc.Pages[0].Glyphs.at(0);
    EXPECT_NEAR(t.X0, 720, 2);
    EXPECT_NEAR(t.Y0, 1000, 2);
    EXPECT_NEAR(t.Width, 0.6 * 20 * 10, 2);
    EXPECT_FLOAT_EQ(t.Size, 20);
}

TEST_F(TextRun, PdfPages) {
    const TDocumentText doc =
        Read(Pdf({{{40, 300, "Hello PDF"}}, {{40, 100, "second page"}}}, 300, 400), "doc.pdf");
    ASSERT_EQ(doc.Pages.size(), 2u);
    EXPECT_EQ(Text(doc, 0), "Hello PDF\n");
    EXPECT_EQ(Text(doc, 1), "second page\n");
    ASSERT_TRUE(doc.Pages[1].Size.has_value());
    EXPECT_NEAR(doc.Pages[1].Size->Width, 3000, 1);
    EXPECT_NEAR(doc.Pages[1].Glyphs.at(0).Y0, 3000, 2);
}

// An EPS figure is cropped as the page run crops it: the page is the bounding box.
TEST_F(TextRun, EpsCroppedToItsBox) {
    const std::string eps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 100 100 300 250\n"
                            "/Courier findfont 20 scalefont setfont 120 200 moveto (Figure) show\n";
    const TDocumentText doc = Read(eps, "fig.eps");
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(Text(doc, 0), "Figure\n");
    ASSERT_TRUE(doc.Pages[0].Size.has_value());
    EXPECT_NEAR(doc.Pages[0].Size->Width, 2000, 2);
    EXPECT_NEAR(doc.Pages[0].Glyphs.at(0).X0, 200, 2);
}

// A landscape document is turned upright as the page run turns it: the size and the boxes
// turn with it.
TEST_F(TextRun, LandscapeTurnedUpright) {
    const std::string placed = PlacedWords({Lines({{"Turned", "text"}})});
    const TDocumentText doc =
        Read("%!PS-Adobe-3.0\n%%Orientation: Landscape\n" + placed.substr(placed.find('\n') + 1));
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(Text(doc, 0), "Turned text\n");
    ASSERT_TRUE(doc.Pages[0].Size.has_value());
    EXPECT_NEAR(doc.Pages[0].Size->Width, 6000, 2);
    EXPECT_NEAR(doc.Pages[0].Size->Height, 4000, 2);
    EXPECT_TRUE(doc.Pages[0].PositionsUsable);
    const TGlyph& t = doc.Pages[0].Glyphs.at(0);
    EXPECT_NEAR(t.X0, t.X1, 1); // the baseline runs up or down the page
}

// Glyphs placed by xyshow, as PDF-to-PostScript converters place them, are where show puts
// them; advances the device is left to place (an encoded number string) run off the page,
// and that page has no positions.
TEST_F(TextRun, XyshowPlacedAsShow) {
    const std::string ps = "%!PS\n<< /PageSize [400 600] >> setpagedevice\n"
                           "/Helvetica findfont 24 scalefont setfont\n"
                           "72 500 moveto (Spread words) show showpage\n" +
                           Xyshow(72, 500, "Spread words") + "showpage\n" +
                           UnplacedPage("Spread words");
    const TDocumentText doc = Read(ps);
    ASSERT_EQ(doc.Pages.size(), 3u);
    EXPECT_TRUE(doc.Pages[1].PositionsUsable);
    EXPECT_EQ(Text(doc, 1), "Spread words\n");
    ASSERT_EQ(doc.Pages[1].Glyphs.size(), doc.Pages[0].Glyphs.size());
    for (std::size_t i = 0; i < doc.Pages[0].Glyphs.size(); ++i) {
        const TGlyph &shown = doc.Pages[0].Glyphs[i], &placed = doc.Pages[1].Glyphs[i];
        EXPECT_NEAR(placed.X0, shown.X0, 2) << i;
        EXPECT_NEAR(placed.Y0, shown.Y0, 1) << i;
        EXPECT_NEAR(placed.Width, shown.Width, 2) << i;
    }
    EXPECT_FALSE(doc.Pages[2].PositionsUsable);
    EXPECT_THAT(Text(doc, 2), HasSubstr("Spread"));
}

// An error part way: the pages before it keep their text.
TEST_F(TextRun, ErrorPartWayKeepsThePagesBefore) {
    const std::string ps =
        PlacedWords({Lines({{"before"}})}) + "(printed by the document) print flush\nnosuchname\n";
    const TDocumentText doc = Read(ps);
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(Text(doc, 0), "before\n");
}

// A document with a page-end procedure of its own: its pages have text, without sizes.
TEST_F(TextRun, DocumentsOwnPageEnd) {
    const std::string ps = "%!PS\n<< /EndPage { exch pop 2 ne } >> setpagedevice\n"
                           "/Courier findfont 20 scalefont setfont 72 500 moveto (own) show "
                           "showpage\n";
    const TDocumentText doc = Read(ps);
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(Text(doc, 0), "own\n");
    EXPECT_FALSE(doc.Pages[0].Size.has_value());
    EXPECT_TRUE(doc.Pages[0].PositionsUsable);
}

TEST_F(TextRun, GroffPage) {
    const std::string ps = Groff(".TH PROBE 1\n.SH NAME\nprobe \\- look for a needle\n"
                                 ".SH DESCRIPTION\nFinds the haystack's needle.\n");
    if (ps.empty())
        GTEST_SKIP() << "groff is not installed";
    const TDocumentText doc = Read(ps);
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_THAT(Text(doc, 0), HasSubstr("probe \u2212 look for a needle\n"));
    EXPECT_THAT(Text(doc, 0), HasSubstr("Finds the haystack\u2019s needle."));
    EXPECT_TRUE(doc.Pages[0].PositionsUsable);
}

// The user's file made ready as the page run makes it: unpacked, cropped, turned.
TEST_F(TextRun, FilesMadeReadyAsThePageRunDoes) {
    const std::string ps = PlacedWords({Lines({{"packed", "words"}}), Lines({{"more"}})});
    const std::string packed = dir.Write("doc.ps.gz", testsupport::Gzip(ps));
    TDocumentText doc = ReadFileText(packed, folder.Path().string());
    ASSERT_EQ(doc.Pages.size(), 2u);
    EXPECT_EQ(Text(doc, 0), "packed words\n");
    EXPECT_EQ(Text(doc, 1), "more\n");

    const std::string eps = dir.Write(
        "fig.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 100 100 300 250\n"
                   "/Courier findfont 20 scalefont setfont 120 200 moveto (Figure) show\n");
    doc = ReadFileText(eps, folder.Path().string());
    ASSERT_EQ(doc.Pages.size(), 1u);
    ASSERT_TRUE(doc.Pages[0].Size.has_value());
    EXPECT_NEAR(doc.Pages[0].Size->Width, 2000, 2);

    const std::string landscape =
        dir.Write("wide.ps", "%!PS-Adobe-3.0\n%%Creator: dvips\n%%Orientation: Landscape\n"
                             "%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                             "/Courier findfont 20 scalefont setfont 72 500 moveto (wide) show "
                             "showpage\n%%EOF\n");
    doc = ReadFileText(landscape, folder.Path().string());
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(Text(doc, 0), "wide\n");
    ASSERT_TRUE(doc.Pages[0].Size.has_value());
    EXPECT_GT(doc.Pages[0].Size->Width, doc.Pages[0].Size->Height);
    // Nothing of the unpacked copies is left.
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

TEST_F(TextRun, NoFileNoRun) {
    const std::string missing = (dir.Path() / "missing.ps").string();
    EXPECT_EQ(ErrorOf([&] { ReadFileText(missing, folder.Path().string()); }),
              "File " + missing + " does not exist.");
}

// The output file goes with the run; a name with a % in it is the file's own.
TEST_F(TextRun, LeavesNothingInItsFolder) {
    testsupport::TempDir odd;
    const auto percent = odd.Path() / "100%d";
    std::filesystem::create_directory(percent);
    const std::string file = dir.Write("doc.ps", PlacedWords({Lines({{"word"}})}));
    const TDocumentText doc = ReadFileText(file, percent.string());
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(Text(doc, 0), "word\n");
    EXPECT_TRUE(std::filesystem::is_empty(percent));
}

// A file named like one of the library's own, or like a device, is read as itself.
TEST_F(TextRun, AnyNameIsReadAsItself) {
    for (const char* name : {"lines.ps", "caption.ps", "%notes.ps", "%stdin"}) {
        const std::string file = dir.Write(name, PlacedWords({Lines({{"mine"}})}));
        const TDocumentText doc = ReadFileText(file, folder.Path().string());
        ASSERT_EQ(doc.Pages.size(), 1u) << name;
        EXPECT_EQ(Text(doc, 0), "mine\n") << name;
    }
}

TEST_F(TextRun, AStopEndsTheRun) {
    std::vector<TPage> pages(200, Lines({{"page"}}));
    const std::string file = dir.Write("long.ps", PlacedWords(pages));
    std::atomic<bool> stop = true;
    EXPECT_EQ(ErrorOf([&] { ReadFileText(file, folder.Path().string(), &stop); }),
              "The text run was stopped.");
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

// The reader hands over the text on its thread; a run thrown away never calls back.
TEST_F(TextRun, ReaderDeliversOrThrowsAway) {
    const std::string first = dir.Write("first.ps", PlacedWords({Lines({{"first"}})}));
    const std::string second = dir.Write("second.ps", PlacedWords({Lines({{"second"}})}));
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
    const auto done = [&](TTextRead read) {
        std::lock_guard guard(lock);
        seen.push_back(read.Text ? PageLines(read.Text->Page(0), read.Text->Dpi())
                                 : "error: " + read.Error);
        changed.notify_all();
    };
    {
        TTextReader reader;
        reader.Start(first, folder.Path().string(), done);
        reader.Start(second, folder.Path().string(), done);
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return !seen.empty(); }));
        // Not under the lock the handler takes: Start waits for a handler still running.
        guard.unlock();
        reader.Start((dir.Path() / "missing.ps").string(), folder.Path().string(), done);
        guard.lock();
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return seen.size() == 2; }));
        guard.unlock();
        reader.Start(first, folder.Path().string(), done);
        reader.Cancel();
    }
    EXPECT_THAT(seen, ::testing::ElementsAre("second\n", HasSubstr("error: File ")));
}

// What a reader hands over, as the test's thread waits for it.
class TReaderLog {
  public:
    TTextReader::TDone Done() {
        return [this](TTextRead read) {
            std::lock_guard guard(FLock);
            FRead = std::move(read);
            FChanged.notify_all();
        };
    }
    TTextReader::TProgress Progress() {
        return [this](std::shared_ptr<const TTextIndex> soFar) {
            std::lock_guard guard(FLock);
            FCounts.push_back(soFar->PageCount());
            FLast = std::move(soFar);
            FChanged.notify_all();
        };
    }
    // The pages read so far once there are at least `pages`.
    std::shared_ptr<const TTextIndex> WaitForPages(int pages) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, std::chrono::seconds(120),
                          [&] { return FLast && FLast->PageCount() >= pages; });
        return FLast;
    }
    std::optional<TTextRead> WaitForEnd() {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, std::chrono::seconds(120), [&] { return FRead.has_value(); });
        return FRead;
    }
    std::vector<int> Counts() {
        std::lock_guard guard(FLock);
        return FCounts;
    }

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<int> FCounts;
    std::shared_ptr<const TTextIndex> FLast;
    std::optional<TTextRead> FRead;
};

// "page N" on page N, for `pages` pages, then `after` (PostScript).
std::string NumberedPages(int pages, const std::string& after = "") {
    std::vector<TPage> numbered;
    for (int n = 1; n <= pages; ++n)
        numbered.push_back(Lines({{"page", std::to_string(n)}}));
    std::string ps = PlacedWords(numbered);
    return ps.substr(0, ps.rfind("%%EOF")) + after;
}

// Pages numbered without end: the run never ends on its own.
const std::string Endless = "%!PS\n/Courier findfont 20 scalefont setfont /n 0 def\n"
                            "{ /n n 1 add def 72 500 moveto (page ) show n 9 string cvs show "
                            "showpage } loop\n";

std::string PageText(const TTextIndex& text, int page) {
    return PageLines(text.Page(page - 1), text.Dpi());
}

// Each page is handed over as it is read, in order, and the whole text at the end.
TEST_F(TextRun, ReaderHandsOverEachPage) {
    const std::string file = dir.Write("five.ps", NumberedPages(5) + "%%EOF\n");
    TReaderLog log;
    {
        TTextReader reader;
        reader.Start(file, folder.Path().string(), log.Done(), log.Progress());
        const auto read = log.WaitForEnd();
        ASSERT_TRUE(read && read->Text) << (read ? read->Error : "no end");
        EXPECT_TRUE(read->Whole);
        ASSERT_EQ(read->Text->PageCount(), 5);
        for (int n = 1; n <= 5; ++n)
            EXPECT_EQ(PageText(*read->Text, n), "page " + std::to_string(n) + "\n");
    }
    EXPECT_EQ(log.Counts(), (std::vector<int>{1, 2, 3, 4, 5}));
}

// A run without end hands over its pages all the same, the last one read as the next
// begins; thrown away, it never ends.
TEST_F(TextRun, PagesOfARunWithoutEnd) {
    const std::string file = dir.Write("endless.ps", Endless);
    TReaderLog log;
    TTextReader reader;
    reader.Start(file, folder.Path().string(), log.Done(), log.Progress());
    const auto soFar = log.WaitForPages(3);
    ASSERT_TRUE(soFar && soFar->PageCount() >= 3);
    EXPECT_EQ(PageText(*soFar, 1), "page 1\n");
    EXPECT_EQ(PageText(*soFar, 3), "page 3\n");
    const std::vector<int> counts = log.Counts();
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.front(), 1);
}

struct TLimitCase {
    const char* Name;
    int Wait;  // pages read before the limit is set
    int Limit; // its pages
};

class ReaderLimit : public TextRun, public ::testing::WithParamInterface<TLimitCase> {};

// A run told to stop at a page it has read, or one ahead, ends there with the pages up to
// it; a document that would never end included.
TEST_P(ReaderLimit, EndsAtThePagesGiven) {
    const std::string file = dir.Write("endless.ps", Endless);
    TReaderLog log;
    TTextReader reader;
    reader.Start(file, folder.Path().string(), log.Done(), log.Progress());
    if (GetParam().Wait > 0) {
        ASSERT_TRUE(log.WaitForPages(GetParam().Wait));
    }
    reader.Limit(GetParam().Limit);
    const auto read = log.WaitForEnd();
    ASSERT_TRUE(read && read->Text) << (read ? read->Error : "no end");
    EXPECT_FALSE(read->Whole);
    ASSERT_EQ(read->Text->PageCount(), GetParam().Limit);
    for (int n = 1; n <= GetParam().Limit; ++n)
        EXPECT_EQ(PageText(*read->Text, n), "page " + std::to_string(n) + "\n");
}

INSTANTIATE_TEST_SUITE_P(TextRun, ReaderLimit,
                         ::testing::Values(TLimitCase{"NoPage", 0, 0}, TLimitCase{"AtOnce", 0, 2},
                                           TLimitCase{"PagesReadAlready", 4, 2},
                                           TLimitCase{"AheadOfTheReading", 2, 6}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The last page before a document goes on without end is read: a limit there ends the run.
TEST_F(TextRun, LimitAtThePageBeforeALoop) {
    const std::string file = dir.Write("loops.ps", NumberedPages(3, "{ } loop\n"));
    TReaderLog log;
    TTextReader reader;
    reader.Start(file, folder.Path().string(), log.Done(), log.Progress());
    reader.Limit(3);
    const auto read = log.WaitForEnd();
    ASSERT_TRUE(read && read->Text) << (read ? read->Error : "no end");
    ASSERT_EQ(read->Text->PageCount(), 3);
    EXPECT_EQ(PageText(*read->Text, 3), "page 3\n");
}

struct TRangeCase {
    const char* Name;
    std::string Document;
};

// How the run gets its processors: a share all along, every one from the start, or every
// one once its first pages are read (more instances join part way).
enum class TTake { Share, AtStart, PartWay };

class ReaderRanges : public TextRun,
                     public ::testing::WithParamInterface<std::tuple<TRangeCase, TTake>> {};

// A structured document is read on page ranges where there are processors to spare; the
// text is the one instance's, page for page, also when a page section's marks lie (two
// pages in one) and the ranges give way to one instance part way, and when instances join
// while the page runs wait.
TEST_P(ReaderRanges, TextAsOneInstanceReadsIt) {
    const auto& [c, take] = GetParam();
    const std::string file = dir.Write("doc.ps", c.Document);
    const TDocumentText one = ReadFileText(file, folder.Path().string());
    TReaderLog log;
    TTextReader reader;
    reader.Start(file, folder.Path().string(), log.Done(), log.Progress());
    if (take == TTake::AtStart)
        reader.TakeProcessors();
    if (take == TTake::PartWay) {
        log.WaitForPages(2);
        reader.TakeProcessors();
    }
    const auto read = log.WaitForEnd();
    ASSERT_TRUE(read && read->Text) << (read ? read->Error : "no end");
    EXPECT_TRUE(read->Whole);
    ASSERT_EQ(read->Text->PageCount(), int(one.Pages.size()));
    for (int n = 1; n <= read->Text->PageCount(); ++n)
        EXPECT_EQ(PageText(*read->Text, n), Text(one, std::size_t(n - 1))) << n;
    const std::vector<int> counts = log.Counts();
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.back(), read->Text->PageCount());
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

std::string TwoPagesInOneSection() {
    std::string ps = NumberedPages(40) + "%%EOF\n";
    const std::string mark = "%%Page: 31 31\n";
    ps.insert(ps.find(mark) + mark.size(), "72 500 moveto (extra) show showpage\n");
    return ps;
}

std::string RangeCaseName(const ::testing::TestParamInfo<std::tuple<TRangeCase, TTake>>& info) {
    static const char* const takes[] = {"", "_AllProcessors", "_AllProcessorsPartWay"};
    return std::string(std::get<0>(info.param).Name) + takes[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    TextRun, ReaderRanges,
    ::testing::Combine(::testing::Values(TRangeCase{"Structured", NumberedPages(40) + "%%EOF\n"},
                                         TRangeCase{"MarksThatLie", TwoPagesInOneSection()}),
                       ::testing::Values(TTake::Share, TTake::AtStart, TTake::PartWay)),
    RangeCaseName);

} // namespace
