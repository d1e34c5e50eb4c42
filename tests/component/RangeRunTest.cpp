// Structured documents rendered by several interpreter instances at once, against the same
// documents rendered by one: the same pages in the same order, the same console text, the
// same end after an error; the fallback when the marks mislead; "Stop"; the remembered page.
#include "component/GhostScript.h"
#include "component/RunContext.h"
#include "platform/Screen.h"
#include "support/Compressed.h"
#include "support/Files.h"
#include "support/Pictures.h"
#include "support/ProcessState.h"
#include "support/StructuredDocuments.h"
#include "tools/QueueHost.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using testsupport::Difference;
using testsupport::DvipsStyle;
using testsupport::FromBitmap;
using testsupport::GroffOutput;
using testsupport::PageBody;
using testsupport::PdfToPsStyle;
using testsupport::Replaced;

// --- Documents ------------------------------------------------------------------------

// The console text with the figures of the font notes left out: they count memory, which
// differs from instance to instance.
std::string WithoutFigures(const std::string& text) {
    const auto figure = [&](std::size_t at) {
        return at + 1 < text.size() && text[at] == ' ' &&
               std::isdigit(static_cast<unsigned char>(text[at + 1]));
    };
    std::string out;
    std::size_t at = 0;
    for (std::size_t dots; (dots = text.find("...", at)) != std::string::npos;) {
        std::size_t end = dots + 3;
        if (!figure(end)) {
            out.append(text, at, end - at);
            at = end;
            continue;
        }
        while (figure(end)) {
            ++end;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
                ++end;
        }
        if (text.compare(end, 6, " done.") == 0) {
            out.append(text, at, dots - at);
            out += "... done.";
            at = end + 6;
        } else {
            out.append(text, at, end - at);
            at = end;
        }
    }
    return out.append(text, at);
}

// --- Runs -------------------------------------------------------------------------------

struct TRendered {
    std::vector<testsupport::Picture> pages;
    std::vector<int> generated; // OnPageGenerated, in order
    std::string output;
    std::string errors;
    int instances = 0; // the most open at once during the run
};

class RangeRunTest : public ::testing::Test {
  protected:
    TRendered Render(const std::string& path, int dpi, int instances) {
        TRendered r;
        TakeMostOpenInstances();
        TGhostScript gs;
        gs.SetOnOutput([&](std::string& v, int) { r.output += v; });
        gs.SetOnError([&](std::string& v, int) { r.errors += v; });
        gs.SetOnPageGenerated([&](int page) { r.generated.push_back(page); });
        gs.SetResolution(dpi);
        gs.SetInstances(instances);
        platform::OverrideScreenColourDepth(24);
        RenderRun(gs, path);
        // Counted by the component as instances open: on a loaded machine one instance may
        // have drawn its pages before another has begun, though they ran side by side.
        r.instances = TakeMostOpenInstances();
        for (int n = 1; n <= gs.PageCount(); ++n)
            r.pages.push_back(FromBitmap(*gs.GetPage(n)));
        return r;
    }

    // The run with several instances against the run with one: page for page.
    // `parallel`: pages must have come while several instances were open.
    void ExpectSameAsOneInstance(const std::string& path, int dpi, int instances = 3,
                                 bool parallel = true) {
        const TRendered one = Render(path, dpi, 1);
        const TRendered many = Render(path, dpi, instances);
        ASSERT_GT(one.pages.size(), 0u);
        ASSERT_EQ(many.pages.size(), one.pages.size());
        for (std::size_t i = 0; i < one.pages.size(); ++i)
            ASSERT_EQ(Difference(many.pages[i], one.pages[i]), "") << "page " << i + 1;
        std::vector<int> order(one.pages.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = int(i) + 1;
        EXPECT_EQ(many.generated, order);
        EXPECT_EQ(one.generated, order);
        EXPECT_EQ(WithoutFigures(many.output), WithoutFigures(one.output));
        EXPECT_EQ(one.instances, 1);
        if (parallel) {
            EXPECT_GT(many.instances, 1);
        }
    }

    // `gs` set for a run on its own thread, its handler calls queued for `host`, on
    // `instances` instances at `dpi`, in 24-bit pages.
    static void SetUpThreaded(TGhostScript& gs, TQueueHost& host, int instances, int dpi) {
        gs.SetDispatcher(host.Dispatcher());
        gs.SetInstances(instances);
        gs.SetResolution(dpi);
        platform::OverrideScreenColourDepth(24);
    }

    testsupport::ProcessState state;
    testsupport::TempDir dir;
};

struct TDocumentCase {
    const char* name;
    std::string (*make)();
};

class RangeRunDocuments : public RangeRunTest,
                          public testing::WithParamInterface<std::tuple<TDocumentCase, int>> {};

TEST_P(RangeRunDocuments, PagesAndConsoleAsWithOneInstance) {
    const auto& [doc, dpi] = GetParam();
    const std::string text = doc.make();
    if (text.empty())
        GTEST_SKIP() << "groff is not installed";
    ExpectSameAsOneInstance(dir.Write(std::string(doc.name) + ".ps", text), dpi);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, RangeRunDocuments,
    testing::Combine(testing::Values(TDocumentCase{"groff", GroffOutput},
                                     TDocumentCase{"dvips", [] { return DvipsStyle(11); }},
                                     TDocumentCase{"pdftops", [] { return PdfToPsStyle(9); }},
                                     TDocumentCase{"landscape",
                                                   [] {
                                                       return Replaced(DvipsStyle(7),
                                                                       "%%EndComments",
                                                                       "%%Orientation: Landscape\n"
                                                                       "%%EndComments");
                                                   }}),
                     testing::Values(40, 97)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param));
    });

// A report: lines of text on every page, under page marks.
std::string ReportStyle(int pages) {
    std::string s = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages) +
                    "\n%%BoundingBox: 0 0 595 842\n%%EndComments\n%%BeginProlog\n"
                    "/F /Times-Roman findfont 10 scalefont def\n%%EndProlog\n";
    for (int n = 1; n <= pages; ++n) {
        s += "%%Page: " + std::to_string(n) + " " + std::to_string(n) + "\nF setfont\n";
        for (int line = 0; line < 40; ++line)
            s += "72 " + std::to_string(780 - 16 * line) + " moveto (" + std::to_string(n) + "." +
                 std::to_string(line) + " the quarter figure of units shipped north) show\n";
        s += "showpage\n";
    }
    return s + "%%Trailer\n%%EOF\n";
}

// The processors this thread may run on cut down to `count` for its life: instances and
// their processes started meanwhile see that many.
class TFewProcessors {
  public:
    explicit TFewProcessors(int count) {
        sched_getaffinity(0, sizeof FAll, &FAll);
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu)
            if (CPU_ISSET(cpu, &FAll)) {
                CPU_SET(cpu, &few);
                ++kept;
            }
        sched_setaffinity(0, sizeof few, &few);
    }
    ~TFewProcessors() { sched_setaffinity(0, sizeof FAll, &FAll); }
    TFewProcessors(const TFewProcessors&) = delete;
    TFewProcessors& operator=(const TFewProcessors&) = delete;

  private:
    cpu_set_t FAll;
};

// With as many instances as processors and more, none left to the coders, pages are still
// packed as one instance's are: memory stays with what the pages hold.
TEST_F(RangeRunTest, PagesArePackedWhenTheInstancesFillTheProcessors) {
    const std::string path = dir.Write("report.ps", ReportStyle(12));
    const TFewProcessors two(2);
    std::size_t stored[2] = {};
    for (const int instances : {1, 3}) {
        TGhostScript gs;
        gs.SetResolution(100);
        gs.SetInstances(instances);
        platform::OverrideScreenColourDepth(24);
        RenderRun(gs, path);
        ASSERT_EQ(gs.PageCount(), 12);
        stored[instances > 1] = gs.StoredBytes();
    }
    EXPECT_LE(double(stored[1]), 1.1 * double(stored[0]))
        << stored[1] << " bytes on ranges, " << stored[0] << " with one instance";
}

// A compressed file is read unpacked, and its pages cut into ranges as the plain file's.
TEST_F(RangeRunTest, ACompressedFileIsCutAsThePlainOne) {
    ExpectSameAsOneInstance(dir.Write("packed.ps.gz", testsupport::Gzip(PdfToPsStyle(8))), 40);
}

// Every page prints its number: the console reads 1, 2, 3 ... whatever order the ranges
// finish in, with the banner once.
TEST_F(RangeRunTest, ConsoleInDocumentOrder) {
    const TRendered r = Render(dir.Write("order.ps", DvipsStyle(17)), 30, 4);
    std::string numbers;
    for (std::size_t at = r.output.find("page "); at != std::string::npos;
         at = r.output.find("page ", at + 1))
        numbers += r.output.substr(at + 5, r.output.find('\n', at) - at - 5) + " ";
    EXPECT_EQ(numbers, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 ");
    EXPECT_EQ(r.output.find("Copyright"), r.output.rfind("Copyright"));
    EXPECT_EQ(r.output.find("Loading NimbusRoman-Regular"),
              r.output.rfind("Loading NimbusRoman-Regular"));
}

// Marks that mislead: a page section that draws two pages (the run falls back to one
// instance once that range is done; also with each page's text written without a line end,
// before the font notes), a count that disagrees with the marks (one instance from the start),
// a page drawn by the setup. The user sees the one-instance result.
struct TMisleadingCase {
    const char* name;
    std::string (*make)();
};

class RangeRunFallback : public RangeRunTest,
                         public testing::WithParamInterface<TMisleadingCase> {};

TEST_P(RangeRunFallback, GivesTheOneInstanceResult) {
    ExpectSameAsOneInstance(dir.Write("misleading.ps", GetParam().make()), 30, 3, false);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, RangeRunFallback,
    testing::Values(
        TMisleadingCase{
            "two_pages_in_one",
            [] { return Replaced(DvipsStyle(9), "bop\n(page 5", "bop\nshowpage\n(page 5"); }},
        TMisleadingCase{"text_without_line_ends",
                        [] {
                            std::string s =
                                Replaced(DvipsStyle(9), "bop\n(page 5", "bop\nshowpage\n(page 5");
                            for (std::size_t at; (at = s.find("\\n) print")) != std::string::npos;)
                                s.replace(at, 2, " ");
                            return s;
                        }},
        TMisleadingCase{"no_page_in_one",
                        [] {
                            return Replaced(DvipsStyle(9), "eop\n%%Page: 6 6",
                                            "SaveImage restore\n%%Page: 6 6");
                        }},
        TMisleadingCase{"count",
                        [] { return Replaced(DvipsStyle(9), "%%Pages: 9", "%%Pages: 12"); }},
        TMisleadingCase{"page_in_setup",
                        [] {
                            return Replaced(DvipsStyle(9), "TeXDict begin\n%%EndSetup",
                                            "showpage TeXDict begin\n%%EndSetup");
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// An error on page 7 of 12: the pages before it are kept, the error is reported as one
// instance reports it, and the run ends as failed, whichever instance had that page.
TEST_F(RangeRunTest, AnErrorInTheMiddleRangeEndsTheRunThere) {
    const std::string path =
        dir.Write("error.ps", Replaced(DvipsStyle(12), "bop\n(page 7", "bop\nnosuchname\n(page 7"));
    ExpectSameAsOneInstance(path, 30, 4);
    const TRendered r = Render(path, 30, 4);
    EXPECT_EQ(r.pages.size(), 6u);
    EXPECT_NE(r.output.find("Error: /undefined in nosuchname"), std::string::npos);
    EXPECT_EQ(r.output.find("page 7"), std::string::npos);
}

// A file of any name is rendered on page ranges, and its name never widens what a document
// may read: the library takes a name it is told to permit as a list of patterns (split at
// `:`, `*` a wildcard), so each page tries to read a file beside the document.
struct TNameCase {
    const char* label;
    std::string name;
};

class RangeRunNames : public RangeRunTest, public testing::WithParamInterface<TNameCase> {};

TEST_P(RangeRunNames, RenderInRangesAndReadNothingElse) {
    const std::string secret = dir.Write("secret.txt", "SECRET-7f3a9c\n");
    const std::string tryRead = "mark { (" + secret +
                                ") (r) file 80 string readline } stopped { cleartomark "
                                "(READ-REFUSED\\n) } { cleartomark (READ-ALLOWED\\n) } ifelse "
                                "print flush\n";
    std::string text = DvipsStyle(6);
    for (std::size_t at = text.find("bop\n("); at != std::string::npos;
         at = text.find("bop\n(", at + tryRead.size()))
        text.insert(at + 4, tryRead);
    const std::string path = dir.Write(GetParam().name, text);
    const TRendered r = Render(path, 30, 3);
    EXPECT_EQ(r.pages.size(), 6u);
    EXPECT_GT(r.instances, 1);
    EXPECT_EQ(r.output.find("READ-ALLOWED"), std::string::npos) << r.output;
    std::size_t refused = 0;
    for (std::size_t at = r.output.find("READ-REFUSED"); at != std::string::npos;
         at = r.output.find("READ-REFUSED", at + 1))
        ++refused;
    EXPECT_EQ(refused, 6u) << r.output;
    EXPECT_EQ(r.output.find("SECRET-7f3a9c"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RangeRunNames,
    testing::Values(TNameCase{"colon_star", "a:*"}, TNameCase{"star_between", "x:*:y.ps"},
                    TNameCase{"question", "q?.ps"}, TNameCase{"percent", "per%d%s.ps"},
                    TNameCase{"brackets", "(open) close).ps"},
                    TNameCase{"backslash", "back\\slash\\.ps"},
                    TNameCase{"newline", "new\nline.ps"}, TNameCase{"return", "car\rriage.ps"},
                    TNameCase{"latin1", "caf\xe9.ps"}, TNameCase{"folder_with_colon", "10:30/m.ps"},
                    TNameCase{"lib_file", "lines.ps"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Runs on a thread of their own --------------------------------------------------------

// Pages that take a while each: long runs that can be stopped, or overtaken.
std::string SlowPages(int pages, int strokes) {
    std::string s = DvipsStyle(pages);
    return Replaced(s, "/eop {",
                    "/slow { 0 1 " + std::to_string(strokes) +
                        " { dup 37 mul 250 mod exch 53 mul 350 mod moveto 20 60 "
                        "rlineto 40 -30 rlineto closepath } for stroke } def\n/eop { slow");
}

// --- Page labels ----------------------------------------------------------------------

// Labels as FOP writes them (strings and numbers, some twice), dvips' setup around them.
const std::vector<std::string> LabelFields = {"(i) 1", "2 2", "(iii) 3", "(iv) 4",
                                              "1 5",   "2 6", "(iv) 7",  "(Annex B) 8"};
const std::vector<std::string> Labels = {"i", "2", "iii", "iv", "1", "2", "iv", "Annex B"};

std::string LabelledPages() {
    std::string s = DvipsStyle(int(LabelFields.size()));
    for (std::size_t i = 0; i < LabelFields.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        s = Replaced(s, "%%Page: " + n + " " + n + "\n", "%%Page: " + LabelFields[i] + "\n");
    }
    return s;
}

struct TLabelRunCase {
    const char* name;
    std::string (*make)();
    int instances;
    bool labelled; // the pages keep the marks' labels
};

class RangeRunLabels : public RangeRunTest, public testing::WithParamInterface<TLabelRunCase> {};

// The labels reach the host on its thread before the first page, and stay only where the
// pages drawn are the pages marked; the labels of the run before go with its start.
TEST_P(RangeRunLabels, ReachTheHostWithThePages) {
    const TLabelRunCase& c = GetParam();
    TQueueHost host;
    TGhostScript gs;
    SetUpThreaded(gs, host, 1, 30);
    RenderRun(gs, dir.Write("before.ps", LabelledPages()));
    ASSERT_EQ(gs.PageLabel(1), "i");

    gs.SetInstances(c.instances);
    const std::string path = dir.Write("labels.ps", c.make());
    const std::size_t pages = LabelFields.size() + (c.labelled ? 0 : 1);
    std::vector<std::string> atArrival;
    gs.SetOnPageGenerated([&](int page) { atArrival.push_back(gs.PageLabel(page)); });
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    EXPECT_EQ(gs.PageLabel(1), "");
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    ASSERT_EQ(result->End, TRunResult::TEnd::Completed);
    ASSERT_EQ(std::size_t(gs.PageCount()), pages);
    std::vector<std::string> atEnd;
    for (int n = 1; n <= gs.PageCount(); ++n)
        atEnd.push_back(gs.PageLabel(n));
    if (!c.labelled) {
        EXPECT_EQ(atEnd, std::vector<std::string>(pages)) << "no page keeps a label";
        EXPECT_EQ(gs.PageLabelled("iv"), 0);
        return;
    }
    EXPECT_EQ(atArrival, Labels);
    EXPECT_EQ(atEnd, Labels);
    // The first page that has a label, whatever page number the text is too.
    EXPECT_EQ(gs.PageLabelled("iv"), 4);
    EXPECT_EQ(gs.PageLabelled("1"), 5);
    EXPECT_EQ(gs.PageLabelled("2"), 2);
    EXPECT_EQ(gs.PageLabelled("Annex B"), 8);
    EXPECT_EQ(gs.PageLabelled("v"), 0);
    EXPECT_EQ(gs.PageLabelled(""), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RangeRunLabels,
    testing::Values(TLabelRunCase{"one_instance", LabelledPages, 1, true},
                    TLabelRunCase{"ranges", LabelledPages, 3, true},
                    // One mark with two pages: the marks name the wrong pages after it.
                    TLabelRunCase{"two_pages_in_one_mark_one_instance",
                                  [] {
                                      return Replaced(LabelledPages(), "bop\n(page 3",
                                                      "bop\nshowpage\n(page 3");
                                  },
                                  1, false},
                    TLabelRunCase{"two_pages_in_one_mark_ranges",
                                  [] {
                                      return Replaced(LabelledPages(), "bop\n(page 3",
                                                      "bop\nshowpage\n(page 3");
                                  },
                                  3, false},
                    TLabelRunCase{"no_marks",
                                  [] {
                                      std::string s = "%!PS\n";
                                      for (std::size_t n = 1; n <= LabelFields.size() + 1; ++n)
                                          s += PageBody(int(n)) + "showpage\n";
                                      return s;
                                  },
                                  1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// "Stop" ends every instance of the run: the run ends as stopped, at once, and no
// instance of the library is left.
TEST_F(RangeRunTest, StopEndsEveryInstance) {
    const std::string path = dir.Write("slow.ps", SlowPages(96, 3000));
    TQueueHost host;
    TGhostScript gs;
    SetUpThreaded(gs, host, 4, 72);
    int pages = 0;
    gs.SetOnPageGenerated([&](int) { ++pages; });
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return OpenInstances() == 4; }, std::chrono::seconds(20)));
    // Well into the run: every instance is past its start and its first fonts, which take
    // a loaded machine longest between two calls that a stop can answer.
    ASSERT_TRUE(host.RunUntil([&] { return pages >= 8; }, std::chrono::seconds(20)));
    gs.Stop();
    // How soon: bench/run's stop table. Stopped, not let go: every instance ended.
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(result->End, TRunResult::TEnd::Stopped);
    EXPECT_EQ(OpenInstances(), 0);
    EXPECT_LT(gs.PageCount(), 96);
}

// A file replaced by a new version, or deleted, while its pages are drawn on ranges: the run
// gives the version it began with, every page of it, as one instance would.
class RangeRunChangedFile : public RangeRunTest, public testing::WithParamInterface<bool> {};

TEST_P(RangeRunChangedFile, GivesTheVersionTheRunBeganWith) {
    const bool replace = GetParam();
    const std::string path = dir.Write("changing.ps", SlowPages(48, 3000));
    TQueueHost host;
    TGhostScript gs;
    SetUpThreaded(gs, host, 3, 72);
    std::string output;
    gs.SetOnOutput([&](std::string& v, int) { output += v; });
    int pages = 0;
    gs.SetOnPageGenerated([&](int) { ++pages; });
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return pages >= 1; }, std::chrono::seconds(30)));
    if (replace) {
        // As editors and document tools write a file: a new one renamed over it, its pages
        // at other places.
        const std::string next = dir.Write(
            "next.ps", Replaced(Replaced(SlowPages(30, 10), "%%Pages: 30", "%%Pages: 30\n%% new"),
                                "(page ", "(new page "));
        std::filesystem::rename(next, path);
    } else {
        std::filesystem::remove(path);
    }
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(120)));
    EXPECT_EQ(result->End, TRunResult::TEnd::Completed);
    EXPECT_EQ(gs.PageCount(), 48);
    EXPECT_EQ(output.find("new page"), std::string::npos);
    EXPECT_NE(output.find("page 48\n"), std::string::npos) << output;
}

// A file written over in place while its pages are drawn on ranges: its bytes no longer match
// the marks, so the run starts over on the new version and gives its pages only.
TEST_F(RangeRunTest, AFileWrittenOverInPlaceStartsTheRunOver) {
    const std::string path = dir.Write("changing.ps", SlowPages(48, 3000));
    TQueueHost host;
    TGhostScript gs;
    SetUpThreaded(gs, host, 3, 72);
    int pages = 0;
    gs.SetOnPageGenerated([&](int) { ++pages; });
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return pages >= 1; }, std::chrono::seconds(30)));
    testsupport::WriteFile(path, SlowPages(30, 10)); // truncated and written where it is
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(120)));
    EXPECT_EQ(result->End, TRunResult::TEnd::Completed);
    EXPECT_EQ(gs.PageCount(), 30);
}

INSTANTIATE_TEST_SUITE_P(Changes, RangeRunChangedFile, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "replaced" : "deleted"; });

// After a resolution change on page 20 of 24, page 20 is shown as soon as it exists, before
// the pages ahead of it are all there, and "<<" and ">>" move over the pages captured so
// far; in the end the store holds every page in order, page 20 as the view shows it.
TEST_F(RangeRunTest, TheRememberedPageComesFirst) {
    const std::string path = dir.Write("slow.ps", SlowPages(24, 20000));
    TQueueHost host;
    TGhostScript gs;
    platform::TBitmap view;
    gs.SetViewBitmap(&view);
    SetUpThreaded(gs, host, 2, 60);
    std::vector<int> generated;
    gs.SetOnPageGenerated([&](int page) { generated.push_back(page); });
    int shownAt = -1;
    int announcedWhenShown = -1;
    gs.SetOnPageShown([&](TGhostScript* sender) {
        shownAt = sender->CurrentPage;
        announcedWhenShown = sender->PageCount();
    });
    std::optional<TRunResult> result;
    gs.SetRememberedPage(20);
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return shownAt > 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(shownAt, 20);
    EXPECT_LT(announcedWhenShown, 19);
    EXPECT_TRUE(gs.RendersInRanges());
    EXPECT_EQ(gs.CurrentPage, 20);
    const testsupport::Picture early = FromBitmap(view);
    // Back from the page ahead: to the last page captured in turn, if there is one yet.
    gs.PreviousPage();
    EXPECT_LE(gs.CurrentPage, 20);
    EXPECT_TRUE(gs.CurrentPage == 20 || gs.CurrentPage <= gs.PageCount());
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(result->End, TRunResult::TEnd::Completed);
    ASSERT_EQ(gs.PageCount(), 24);
    std::vector<int> order(24);
    for (int i = 0; i < 24; ++i)
        order[std::size_t(i)] = i + 1;
    EXPECT_EQ(generated, order);
    EXPECT_EQ(Difference(early, FromBitmap(*gs.GetPage(20))), "");
}

// A console handler that stops the run keeps the text it was handed until it returns: the
// render thread waits for it as for any other answer.
TEST_F(RangeRunTest, AConsoleHandlerThatStopsTheRunKeepsItsText) {
    const std::string line = "a line long enough to live outside the string itself\n";
    const std::string path =
        dir.Write("talks.ps", "%!PS\n(" + Replaced(line, "\n", "\\n") + ") print flush\n" +
                                  "1 1 20 { pop 0 0 moveto 100 100 lineto stroke showpage } for\n");
    TQueueHost host;
    TGhostScript gs;
    gs.SetDispatcher(host.Dispatcher());
    gs.SetInstances(1);
    platform::OverrideScreenColourDepth(24);
    std::string handed, seen;
    const int before = OpenInstances(); // a run let go by an earlier test may be among them
    int openAfter = -1;
    gs.SetOnOutput([&](std::string& value, int) {
        if (value.find("a line long") == std::string::npos || openAfter >= 0)
            return;
        handed = value;
        gs.Stop();
        // The render thread waits for this handler: its instance is still open.
        openAfter = OpenInstances() - before;
        seen = value;
    });
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(result->End, TRunResult::TEnd::Stopped);
    EXPECT_EQ(openAfter, 1);
    EXPECT_EQ(seen, handed);
    EXPECT_NE(handed.find(line), std::string::npos);
}

// A document that neither draws nor writes is ended by Stop as any other (its process is
// killed), and the next run, which reads its unpacked copy from the private temporary
// folder, gets every page.
TEST_F(RangeRunTest, ADocumentThatCallsNothingIsStoppedAndTheNextRunIsWhole) {
    const std::string busy =
        dir.Write("busy.ps", "%!PS\n/Times-Roman findfont pop (looping) = flush { } loop\n");
    const std::string packed = dir.Write("slow.ps.gz", testsupport::Gzip(SlowPages(60, 100000)));
    TQueueHost host;
    TGhostScript gs;
    SetUpThreaded(gs, host, 2, 60);
    std::string output;
    gs.SetOnOutput([&](std::string& v, int) { output += v; });
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(busy, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return output.find("looping") != std::string::npos; },
                              std::chrono::seconds(30)));
    gs.Stop();
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(result->End, TRunResult::TEnd::Stopped);
    result.reset();
    ASSERT_TRUE(gs.StartRun(packed, [&](const TRunResult& r) { result = r; }));
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(result->End, TRunResult::TEnd::Completed);
    EXPECT_EQ(gs.PageCount(), 60);
    EXPECT_EQ(OpenInstances(), 0);
}

} // namespace
