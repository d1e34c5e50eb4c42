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
    // The head range streams as it comes.
    merge.Begin(0, 2);
    merge.Add(0, Text("page 1\n"));
    merge.Add(0, Page());
    EXPECT_EQ(TakeAll(merge), "page 1\np1 ");
    merge.Add(0, Text("page 2\n"));
    merge.Add(0, Page());
    merge.End(0, false);
    EXPECT_FALSE(merge.Done());
    merge.End(2, false);
    EXPECT_EQ(TakeAll(merge), "page 2\np2 page 3\np3 page 4\np4 page 5\np5 page 6\np6 trailer\n");
    EXPECT_TRUE(merge.Done());
    EXPECT_FALSE(merge.Failed());
    EXPECT_FALSE(merge.Mismatch());
}

// A line written in pieces is passed on whole, once it ends or its range does.
TEST(RangeMerge, LinesAreWholeAndKindsKeepTheirOwn) {
    TRangeMerge merge(1);
    merge.Prolog({}, false);
    merge.Begin(0, 1);
    merge.Add(0, Text("Error: /undef"));
    EXPECT_EQ(TakeAll(merge), "");
    merge.Add(0, Text("ined in foo\nOperand"));
    merge.Add(0, Text("Unrecoverable", Kind::Error));
    merge.Add(0, Text(" error\n", Kind::Error));
    EXPECT_EQ(TakeAll(merge), "Error: /undefined in foo\nOperandE:Unrecoverable error\n");
    merge.Add(0, Text("tail"));
    merge.End(0, true);
    EXPECT_EQ(TakeAll(merge), "tail");
}

// Every instance loads the fonts it uses; one note per font reaches the console, the
// first in document order.
TEST(RangeMerge, FontNotesOnce) {
    TRangeMerge merge(4);
    const std::string a = "Loading NimbusSans-Regular font from /fonts/NimbusSans-Regular...";
    merge.Begin(2, 2);
    merge.Add(2, Text(a + " 4323596 2876180 1 done.\n"));
    merge.Add(2, Text("Loading NimbusMonoPS-Bold font from /fonts/NimbusMonoPS-Bold... 9 done.\n"));
    merge.Add(2, Page());
    merge.Add(2, Page());
    merge.End(2, false);
    merge.Prolog({Text(a + " 4000000 2000000 1 done.\n")}, false);
    RenderRange(merge, 0, 2);
    merge.End(0, false);
    EXPECT_EQ(TakeAll(merge), a + " 4000000 2000000 1 done.\npage 1\np1 page 2\np2 " +
                                  "Loading NimbusMonoPS-Bold font from /fonts/NimbusMonoPS-Bold... "
                                  "9 done.\np3 p4 ");
}

// An error in the middle range: the pages before it and its own text are kept, nothing
// after it comes through, and later ranges are no longer wanted.
TEST(RangeMerge, ErrorInTheMiddleRangeEndsThere) {
    TRangeMerge merge(6);
    merge.Prolog({Text("banner\n")}, false);
    RenderRange(merge, 4, 2);
    merge.End(4, false);
    merge.Begin(2, 2);
    merge.Add(2, Page());
    merge.Add(2, Text("Error: /undefined in oops\n"));
    merge.End(2, true);
    EXPECT_TRUE(merge.Unneeded(4));
    EXPECT_FALSE(merge.Unneeded(0));
    EXPECT_FALSE(merge.Done());
    merge.Trailer({Text("trailer\n")});
    RenderRange(merge, 0, 2);
    merge.End(0, false);
    EXPECT_EQ(TakeAll(merge), "banner\npage 1\np1 page 2\np2 p3 Error: /undefined in oops\n");
    EXPECT_TRUE(merge.Failed());
    EXPECT_TRUE(merge.Done());
}

TEST(RangeMerge, AnErrorInTheProlog) {
    TRangeMerge merge(3);
    merge.Prolog({Text("Error: /syntaxerror\n")}, true);
    RenderRange(merge, 0, 3);
    EXPECT_EQ(TakeAll(merge), "Error: /syntaxerror\n");
    EXPECT_TRUE(merge.Failed());
    EXPECT_TRUE(merge.Done());
    EXPECT_TRUE(merge.Unneeded(0));
}

// A range with another page count than its marks: the merge gives up at once.
struct TMismatchCase {
    const char* name;
    int pages; // the range's instance delivers this many of 2
    bool ended;
};

class RangeMergeMismatch : public testing::TestWithParam<TMismatchCase> {};

TEST_P(RangeMergeMismatch, GivesUp) {
    TRangeMerge merge(4);
    merge.Prolog({}, false);
    merge.Begin(2, 2);
    for (int p = 0; p < GetParam().pages; ++p)
        merge.Add(2, Page());
    if (GetParam().ended)
        merge.End(2, false);
    EXPECT_TRUE(merge.Mismatch());
    EXPECT_TRUE(merge.Unneeded(0));
    RenderRange(merge, 0, 2);
    merge.End(0, false);
    EXPECT_EQ(TakeAll(merge), "");
}

INSTANTIATE_TEST_SUITE_P(Counts, RangeMergeMismatch,
                         testing::Values(TMismatchCase{"fewer", 1, true},
                                         TMismatchCase{"none", 0, true},
                                         TMismatchCase{"more", 3, false}),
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
    std::string all;
    while (!merge.Done())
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
