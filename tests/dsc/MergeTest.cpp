// Merging what several instances produce on page ranges back into one instance's order.
#include "component/dsc/RangeMerge.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using dsc::TMergedEvent;
using dsc::TRangeMerge;
using Kind = TMergedEvent::TKind;

TMergedEvent Text(std::string text, Kind kind = Kind::Output) {
    return {kind, std::move(text), nullptr, -1};
}

TMergedEvent Page() {
    return {Kind::Page, {}, std::make_shared<pagecodec::TEncodedPage>(), -1};
}

// The merged stream as text: "p3" for page 3 (from 1), console lines as they are, "E:" before
// error text.
std::string Render(const std::vector<TMergedEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (e.kind == Kind::Page)
            out += "p" + std::to_string(e.index + 1) + " ";
        else
            out += (e.kind == Kind::Error ? "E:" : "") + e.text;
    }
    return out;
}

std::string TakeAll(TRangeMerge& merge) {
    return Render(merge.Take(0));
}

// A range's text and pages as its instance produces them: "text of page N" then the page.
void RenderRange(TRangeMerge& merge, int first, int count) {
    merge.Begin(first, count);
    for (int p = first; p < first + count; ++p) {
        merge.Add(first, Text("page "));
        merge.Add(first, Text(std::to_string(p + 1) + "\n"));
        merge.Add(first, Page());
    }
}

TEST(RangeMerge, DocumentOrderWhateverOrderRangesFinishIn) {
    TRangeMerge merge(6);
    // Three instances, the last range first; nothing is due before a prolog's text.
    RenderRange(merge, 4, 2);
    merge.End(4, false);
    RenderRange(merge, 2, 2);
    EXPECT_EQ(TakeAll(merge), "");
    merge.Prolog({Text("banner\n")}, false);
    merge.Prolog({Text("banner of another instance\n")}, false);
    merge.Trailer({Text("trailer\n")});
    merge.Trailer({Text("trailer of another instance\n")});
    EXPECT_EQ(TakeAll(merge), "banner\n");
    // A range is passed on once it is over.
    merge.Begin(0, 2);
    merge.Add(0, Text("page 1\n"));
    merge.Add(0, Page());
    EXPECT_EQ(TakeAll(merge), "");
    merge.Add(0, Text("page 2\n"));
    merge.Add(0, Page());
    merge.End(0, false);
    EXPECT_EQ(TakeAll(merge), "page 1\np1 page 2\np2 ");
    merge.End(2, false);
    EXPECT_EQ(TakeAll(merge), "page 3\np3 page 4\np4 page 5\np5 page 6\np6 trailer\n");
    EXPECT_EQ(TakeAll(merge), "");
    EXPECT_FALSE(merge.GaveUp());
}

// A line written in pieces is passed on whole, once it ends or its range does.
TEST(RangeMerge, LinesAreWholeAndKindsKeepTheirOwn) {
    TRangeMerge merge(1);
    merge.Prolog({}, false);
    merge.Begin(0, 1);
    merge.Add(0, Text("Loading Nimbus"));
    merge.Add(0, Text("Sans font from /f/NimbusSans... 1 done.\nCurrent"));
    merge.Add(0, Text("Warning", Kind::Error));
    merge.Add(0, Text(": odd\n", Kind::Error));
    merge.Add(0, Text("tail"));
    merge.Add(0, Page());
    merge.End(0, false);
    const auto events = merge.Take(0);
    EXPECT_EQ(
        Render(events),
        "Loading NimbusSans font from /f/NimbusSans... 1 done.\nCurrentE:Warning: odd\ntailp1 ");
    EXPECT_EQ(events.size(), 5u);
}

// Every instance loads the fonts it uses; one note per font reaches the console, the
// first in document order.
TEST(RangeMerge, FontNotesOnce) {
    TRangeMerge merge(4);
    const std::string a = "Loading NimbusSans-Regular font from /fonts/NimbusSans-Regular...";
    merge.Begin(2, 2);
    merge.Add(2, Text("Warning: the map file cidfmap was not found.\n", Kind::Error));
    merge.Add(2, Text(a + " 4323596 2876180 1 done.\n"));
    merge.Add(2, Text("Loading NimbusMonoPS-Bold font from /fonts/NimbusMonoPS-Bold... 9 done.\n"));
    merge.Add(2, Page());
    merge.Add(2, Page());
    merge.End(2, false);
    merge.Prolog({Text("Warning: the map file cidfmap was not found.\n", Kind::Error),
                  Text(a + " 4000000 2000000 1 done.\n")},
                 false);
    RenderRange(merge, 0, 2);
    merge.End(0, false);
    EXPECT_EQ(TakeAll(merge), "E:Warning: the map file cidfmap was not found.\n" + a +
                                  " 4000000 2000000 1 done.\npage 1\np1 page 2\np2 " +
                                  "Loading NimbusMonoPS-Bold font from /fonts/NimbusMonoPS-Bold... "
                                  "9 done.\np3 p4 ");
}

// A note after text written without a line end: the text stays, and the line goes on as
// with one instance.
TEST(RangeMerge, AFontNoteAfterTextOnItsLineIsLeftOutAlone) {
    TRangeMerge merge(2);
    const std::string note = "Loading NimbusSans-Regular font from /fonts/NimbusSans-Regular...";
    merge.Prolog({}, false);
    for (int p = 0; p < 2; ++p) {
        merge.Begin(p, 1);
        merge.Add(p, Text("page " + std::to_string(p + 1) + " "));
        merge.Add(p, Text(note + " " + std::to_string(p + 7) + " done.\n"));
        merge.Add(p, Page());
        merge.Add(p, Text(">>showpage<<\n"));
        merge.End(p, false);
    }
    EXPECT_EQ(TakeAll(merge),
              "page 1 " + note + " 7 done.\np1 >>showpage<<\npage 2 p2 >>showpage<<\n");
}

// An error in the middle range, an error in the prolog, a range with fewer or more pages
// than its marks: the merge gives up and passes on nothing more, not even what is complete
// after it.
struct TGiveUpCase {
    const char* name;
    void (*happen)(TRangeMerge&);
    const char* passed; // what was passed on before it gave up
};

class RangeMergeGivesUp : public testing::TestWithParam<TGiveUpCase> {};

TEST_P(RangeMergeGivesUp, AndPassesOnNothingMore) {
    TRangeMerge merge(6);
    GetParam().happen(merge);
    RenderRange(merge, 4, 2);
    merge.End(4, false);
    merge.Trailer({Text("trailer\n")});
    EXPECT_EQ(TakeAll(merge), GetParam().passed);
    EXPECT_TRUE(merge.GaveUp());
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeMergeGivesUp,
                         testing::Values(TGiveUpCase{"error_in_the_middle",
                                                     [](TRangeMerge& m) {
                                                         m.Prolog({Text("banner\n")}, false);
                                                         RenderRange(m, 0, 2);
                                                         m.End(0, false);
                                                         m.Begin(2, 2);
                                                         m.Add(2, Page());
                                                         m.Add(2,
                                                               Text("Error: /undefined in oops\n"));
                                                         m.End(2, true);
                                                     },
                                                     "banner\npage 1\np1 page 2\np2 "},
                                         TGiveUpCase{"error_in_the_prolog",
                                                     [](TRangeMerge& m) {
                                                         m.Prolog({Text("Error: /syntaxerror\n")},
                                                                  true);
                                                         RenderRange(m, 0, 2);
                                                         m.End(0, false);
                                                     },
                                                     ""},
                                         TGiveUpCase{"fewer_pages",
                                                     [](TRangeMerge& m) {
                                                         m.Prolog({}, false);
                                                         m.Begin(0, 2);
                                                         m.Add(0, Page());
                                                         m.End(0, false);
                                                     },
                                                     ""},
                                         TGiveUpCase{"more_pages",
                                                     [](TRangeMerge& m) {
                                                         m.Prolog({}, false);
                                                         RenderRange(m, 0, 2);
                                                         m.Add(0, Page());
                                                     },
                                                     ""},
                                         TGiveUpCase{"a_page_outside_the_ranges",
                                                     [](TRangeMerge& m) {
                                                         m.Prolog({}, false);
                                                         RenderRange(m, 0, 2);
                                                         m.End(0, false);
                                                         m.GiveUp();
                                                     },
                                                     "page 1\np1 page 2\np2 "}),
                         [](const auto& info) { return std::string(info.param.name); });

// Instances on threads, each taking ranges in turn, while one side takes what is due.
TEST(RangeMerge, ThreadsFeedingOneTaker) {
    constexpr int Pages = 400;
    TRangeMerge merge(Pages);
    std::atomic<int> next{0};
    std::vector<std::thread> instances;
    for (int k = 0; k < 6; ++k)
        instances.emplace_back([&, k] {
            merge.Prolog({Text("banner\n")}, false);
            for (int first = next.fetch_add(7); first < Pages; first = next.fetch_add(7)) {
                RenderRange(merge, first, std::min(7, Pages - first));
                merge.End(first, false);
            }
            merge.Trailer({Text("end " + std::to_string(k) + "\n")});
        });
    // Taken as it comes, until the trailer.
    std::string all;
    while (all.find("end ") == std::string::npos)
        all += Render(merge.Take(50));
    for (auto& t : instances)
        t.join();
    std::string expected = "banner\n";
    for (int p = 1; p <= Pages; ++p)
        expected += "page " + std::to_string(p) + "\np" + std::to_string(p) + " ";
    ASSERT_EQ(all.substr(0, expected.size()), expected);
    EXPECT_TRUE(all.substr(expected.size()).starts_with("end "));
}

} // namespace

namespace {

// The range holding the remembered page hands its pages out at once as well; in order
// they come again where they belong.
TEST(RangeMerge, TheEarlyRangeComesAheadAndInOrder) {
    TRangeMerge merge(6, 3);
    merge.Prolog({}, false);
    merge.Begin(3, 2);
    merge.Add(3, Page());
    EXPECT_EQ(Render(merge.TakeEarly()), "p4 ");
    EXPECT_EQ(TakeAll(merge), "");
    merge.Add(3, Page());
    merge.End(3, false);
    EXPECT_EQ(Render(merge.TakeEarly()), "p5 ");
    RenderRange(merge, 0, 3);
    merge.End(0, false);
    RenderRange(merge, 5, 1);
    merge.End(5, false);
    EXPECT_EQ(TakeAll(merge), "page 1\np1 page 2\np2 page 3\np3 p4 p5 page 6\np6 ");
    EXPECT_EQ(Render(merge.TakeEarly()), "");
}

} // namespace
