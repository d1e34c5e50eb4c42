// What selection takes from the text the text run read on the real library: the text of a
// drag from one point to another in reading order, the word at a point, whole pages, with
// ligatures as their letters, a word hyphenated at a line end whole, two columns one after
// the other; and the boxes it is drawn with.
#include "support/Files.h"
#include "support/TextDocuments.h"

#include "component/text/TextRun.h"
#include "component/text/TextSelection.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace pstext;
using namespace textfixture;

// Courier at 20 points: a letter is 12 points wide; the pages are 600 points high.
constexpr double Scale = TextDpi / 72.0;

// A point in points from the page's bottom left, as page pixels of the text.
QPointF At(double x, double y) {
    return {x * Scale, (600 - y) * Scale};
}

// The middle of letter `letter` of a line that Lines() set: its line and where in it.
QPointF Letter(int line, int letter) {
    return At(72 + 12.0 * letter + 6, 500 - 30.0 * line + 5);
}

// Page 1: three lines, a word hyphenated at the second's end; page 2: two columns, each
// drawn whole before the next; page 3: ligatures (Courier's fi and fl, one glyph of one
// byte each: "the" starts at letter 4, "flow" at 8); page 4: punctuation.
std::string Document() {
    const TPage columns{{72, 500, "left"},   {132, 500, "one"},   {72, 470, "left"},
                        {132, 470, "two"},   {230, 500, "right"}, {302, 500, "one"},
                        {230, 470, "right"}, {302, 470, "two"}};
    return PlacedWords({Lines({{"the", "quick", "brown"},
                               {"fox", "jumps", "over", "infor-"},
                               {"mation", "and", "more"}}),
                        columns, Lines({{"\256nd", "the", "\257ow"}}),
                        Lines({{"(end,", "of", "it.)"}})});
}

class TextSelection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testsupport::TempDir dir, folder;
        text = std::make_shared<TTextIndex>(
            ReadFileText(dir.Write("doc.ps", Document()), folder.Path().string()));
    }
    static void TearDownTestSuite() { text.reset(); }

    static const TSearchPage& Page(int n) { return *text->Pages().at(std::size_t(n - 1)); }
    static TTextPlace Place(int page, QPointF at) {
        const std::optional<TGlyphHit> hit = GlyphAt(Page(page), at);
        return {page, hit ? hit->Glyph : -1};
    }

    static std::shared_ptr<TTextIndex> text;
};

std::shared_ptr<TTextIndex> TextSelection::text;

struct DragCase {
    const char* Name;
    int Page;
    QPointF From, To;
    const char* Text;
};

class Drags : public TextSelection, public ::testing::WithParamInterface<DragCase> {};

TEST_P(Drags, TakeTheTextBetweenInReadingOrder) {
    const DragCase& c = GetParam();
    const TTextSelection selection(Place(c.Page, c.From), Place(c.Page, c.To));
    EXPECT_EQ(selection.Text(*text).toStdString(), c.Text);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, Drags,
    ::testing::Values(
        DragCase{"WithinALine", 1, Letter(0, 0), Letter(0, 8), "the quick"},
        DragCase{"Backwards", 1, Letter(0, 8), Letter(0, 0), "the quick"},
        DragCase{"FromMidWord", 1, Letter(0, 5), Letter(0, 6), "ui"},
        DragCase{"OneGlyph", 1, Letter(0, 1), Letter(0, 1), "h"},
        DragCase{"OverALineEnd", 1, Letter(0, 10), Letter(1, 2), "brown\nfox"},
        DragCase{"OverAHyphenatedLineEnd", 1, Letter(1, 10), Letter(2, 5), "over information"},
        DragCase{"UpToTheHyphen", 1, Letter(1, 4), Letter(1, 20), "jumps over infor-"},
        DragCase{"FromTheMarginToPastTheLineEnd", 1, At(20, 505), At(390, 475),
                 "the quick brown\nfox jumps over infor-"},
        DragCase{"BetweenTheLinesToTheNearer", 1, Letter(0, 4), At(256, 493), "quick brown"},
        DragCase{"ColumnsOneAfterTheOther", 2, At(140, 505), At(285, 505), "one\nleft two\nright"},
        DragCase{"LigaturesAsTheirLetters", 3, Letter(0, 0), Letter(0, 10), "find the flow"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct WordCase {
    const char* Name;
    int Page;
    QPointF At;
    const char* Word;
};

class Words : public TextSelection, public ::testing::WithParamInterface<WordCase> {};

TEST_P(Words, AtAPoint) {
    const WordCase& c = GetParam();
    const TTextPlace at = Place(c.Page, c.At);
    ASSERT_GE(at.Glyph, 0);
    const auto [first, last] = WordAround(Page(c.Page), at.Glyph);
    const TTextSelection word({c.Page, first}, {c.Page, last});
    EXPECT_EQ(word.Text(*text).toStdString(), c.Word);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, Words,
    ::testing::Values(WordCase{"InTheMiddle", 1, Letter(0, 6), "quick"},
                      WordCase{"FirstOfTheLine", 1, Letter(1, 0), "fox"},
                      WordCase{"HyphenatedFromItsStart", 1, Letter(1, 16), "information"},
                      WordCase{"HyphenatedFromItsEnd", 1, Letter(2, 4), "information"},
                      WordCase{"PastTheLineEnd", 1, At(390, 445), "more"},
                      WordCase{"ALigature", 3, Letter(0, 1), "find"},
                      WordCase{"WithoutItsPunctuation", 4, Letter(0, 2), "end"},
                      WordCase{"APunctuationMarkAlone", 4, Letter(0, 4), ","}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TextSelection, WholePages) {
    EXPECT_EQ(TTextSelection::Pages(*text, 1, 1).Text(*text).toStdString(),
              "the quick brown\nfox jumps over information and more");
    EXPECT_EQ(TTextSelection::Pages(*text, 3, 4).Text(*text).toStdString(),
              "find the flow\n(end, of it.)");
    // Past the pages read: as far as there are pages.
    EXPECT_EQ(TTextSelection::Pages(*text, 4, 9).Text(*text).toStdString(), "(end, of it.)");
    EXPECT_TRUE(TTextSelection::Pages(*text, 5, 9).Empty());
}

// A drag from one page to another takes the rest of the first and the start of the next.
TEST_F(TextSelection, OverAPageEnd) {
    const TTextSelection selection(Place(3, Letter(0, 8)), Place(4, Letter(0, 7)));
    EXPECT_EQ(selection.Text(*text).toStdString(), "flow\n(end, of");
    EXPECT_FALSE(selection.OnPage(*text, 2).has_value());
    ASSERT_TRUE(selection.OnPage(*text, 4).has_value());
    EXPECT_EQ(selection.OnPage(*text, 4)->first, 0);
}

// One box per line, around the glyphs selected on it, as find's.
TEST_F(TextSelection, BoxesPerLine) {
    const TTextSelection selection(Place(1, Letter(0, 10)), Place(1, Letter(1, 2)));
    const std::vector<QRectF> boxes = selection.Boxes(*text, 1);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NEAR(boxes[0].left(), (72 + 10 * 12) * Scale, 3);
    EXPECT_NEAR(boxes[0].right(), (72 + 15 * 12) * Scale, 3);
    EXPECT_NEAR(boxes[1].left(), 72 * Scale, 3);
    EXPECT_NEAR(boxes[1].right(), (72 + 3 * 12) * Scale, 3);
    EXPECT_NEAR(boxes[1].top() - boxes[0].top(), 30 * Scale, 2);
    EXPECT_TRUE(selection.Boxes(*text, 2).empty());
}

// Away from the text a point is still nearest a glyph, but far from it: how far tells a
// press on the text from one on the empty page.
TEST_F(TextSelection, HowFarFromTheText) {
    const std::optional<TGlyphHit> on = GlyphAt(Page(1), Letter(0, 1));
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(on->Away, 0);
    const std::optional<TGlyphHit> below = GlyphAt(Page(1), At(200, 100));
    ASSERT_TRUE(below.has_value());
    EXPECT_GT(below->Away, 10);
}

// A page whose glyphs are out of place selects nothing; the page after it does.
TEST(TextSelectionUnplaced, PagesWithoutPlacesSelectNothing) {
    testsupport::TempDir dir, folder;
    const std::string ps =
        "%!PS\n" + UnplacedPage("Spread words") + "72 500 moveto (Plain words) show showpage\n";
    const TTextIndex text(ReadFileText(dir.Write("doc.ps", ps), folder.Path().string()));
    ASSERT_EQ(text.PagesWithoutPlaces(), 1);
    EXPECT_FALSE(GlyphAt(*text.Pages()[0], QPointF(800, 1000)).has_value());
    EXPECT_TRUE(text.Pages()[0]->LineBoxes(0, 5).empty());
    EXPECT_TRUE(GlyphAt(*text.Pages()[1], QPointF(800, 1000)).has_value());
}

} // namespace
