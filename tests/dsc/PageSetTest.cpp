// Page sets as a person writes them, and what a document of a given length makes of them.
#include "component/dsc/PageCut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using dsc::ParsePageSet;

// One text and what it should read as. A case with an error leaves the list and the pages empty,
// and the test returns before looking at them.
struct TSetCase {
    const char* name;
    const char* text;
    const char* list;               // the set as the library's page list; empty for an error
    std::vector<int> pagesOfTwelve; // the pages of a 12-page document
    // Empty means that the text is valid, so valid cases can leave this field out.
    const char* error = "";
    friend void PrintTo(const TSetCase& c, std::ostream* os) { *os << c.name; }
};

class PageSetText : public testing::TestWithParam<TSetCase> {};

TEST_P(PageSetText, ReadsPagesOrSaysWhyNot) {
    const TSetCase& c = GetParam();
    const dsc::TPageSetText read = ParsePageSet(c.text);
    EXPECT_EQ(read.error, c.error);
    // A set and an error exclude each other: there is a set exactly when the expected error is
    // empty.
    ASSERT_EQ(read.set.has_value(), *c.error == '\0');
    if (!read.set)
        return;
    EXPECT_EQ(read.set->ListText(), c.list);
    // Pages leaves out what lies past the end without complaint: "11-20" of 12 pages gives 11 and
    // 12. Reporting such pages is left to PastTheEnd.
    EXPECT_EQ(read.set->Pages(12), c.pagesOfTwelve);
    // What the list says reads back as the same set.
    EXPECT_EQ(ParsePageSet(read.set->ListText()).set, read.set);
}

// Ranges are sorted, and those that overlap or touch are joined: in "10, 2-4, 3-6, 7" the middle
// two make 2-6, 7 extends that to 2-7, and 10 stays apart. An open range takes in whatever starts
// after it, so 11-12 vanishes into 9-. Errors quote the item as typed, and a number too large for
// a 32-bit int is refused as no number.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageSetText,
    testing::Values(
        TSetCase{"Single", "5", "5", {5}}, TSetCase{"Range", "3-7", "3-7", {3, 4, 5, 6, 7}},
        TSetCase{"ListWithBlanks", " 3 - 7 ,\t10 ", "3-7,10", {3, 4, 5, 6, 7, 10}},
        TSetCase{"ToTheEnd", "10-", "10-", {10, 11, 12}}, TSetCase{"OneLongRange", "1-1", "1", {1}},
        // Each page once, in the document's order.
        TSetCase{"OutOfOrderAndOverlapping", "10, 2-4, 3-6, 7", "2-7,10", {2, 3, 4, 5, 6, 7, 10}},
        TSetCase{"OpenRangeSwallowsLater", "9-, 4, 11-12", "4,9-", {4, 9, 10, 11, 12}},
        TSetCase{"PastTheEndLeftOut", "11-20", "11-20", {11, 12}},
        TSetCase{"Empty", "", "", {}, "No pages are given."},
        TSetCase{"Blanks", "  ", "", {}, "No pages are given."},
        TSetCase{"TrailingComma", "3,", "", {}, "A page is missing before or after a comma."},
        TSetCase{"DoubleComma", "3,,4", "", {}, "A page is missing before or after a comma."},
        TSetCase{"Word", "all", "", {}, "\"all\" is not a page number or a range such as 3-7."},
        TSetCase{"NoStart", "-5", "", {}, "\"-5\" is not a page number or a range such as 3-7."},
        TSetCase{
            "TwoDashes", "3-5-7", "", {}, "\"3-5-7\" is not a page number or a range such as 3-7."},
        TSetCase{"Fraction", "2.5", "", {}, "\"2.5\" is not a page number or a range such as 3-7."},
        TSetCase{"TooLarge",
                 "99999999999",
                 "",
                 {},
                 "\"99999999999\" is not a page number or a range such as 3-7."},
        TSetCase{"Zero", "0", "", {}, "There is no page 0: pages count from 1."},
        TSetCase{"EndZero", "1-0", "", {}, "There is no page 0: pages count from 1."},
        TSetCase{"Backwards", "7-3", "", {}, "The range 7-3 runs backwards."}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid page set, a document length and the complaint expected, which is empty when the document
// has all the pages.
struct TEndCase {
    const char* text;
    int count;
    const char* error;
};

class PageSetPastTheEnd : public testing::TestWithParam<TEndCase> {};

TEST_P(PageSetPastTheEnd, NamesTheFirstPageThatIsNotThere) {
    const TEndCase& c = GetParam();
    const auto set = ParsePageSet(c.text).set;
    // The set is dereferenced next, so a text that does not parse must end the test here.
    ASSERT_TRUE(set);
    EXPECT_EQ(set->PastTheEnd(c.count), c.error);
}

// The page named is the first one missing, not the end of the range: "8-12" of 10 pages names 11.
// An open range needs only its start to exist, so "3-" suits 3 pages while "2-" fails on 1. The
// last two cases cover the wording for one page and for none. Without a name function, googletest
// numbers these cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageSetPastTheEnd,
    testing::Values(TEndCase{"3-7,10", 10, ""}, TEndCase{"3-", 3, ""},
                    TEndCase{"12", 10, "Page 12 is past the end: the document has 10 pages."},
                    TEndCase{"8-12", 10, "Page 11 is past the end: the document has 10 pages."},
                    TEndCase{"2-", 1, "Page 2 is past the end: the document has 1 page."},
                    TEndCase{"1", 0, "Page 1 is past the end: the document has no pages."}));

} // namespace
