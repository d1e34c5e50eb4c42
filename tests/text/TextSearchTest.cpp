// Finding words in documents made by the tests: where a word is, every page it is on in
// order and round again, phrases over line ends and hyphens, no match, and pages whose
// positions cannot be shown.
#include "support/Errors.h"
#include "support/Files.h"
#include "support/ProcessState.h"
#include "support/TextDocuments.h"

#include "component/text/TextRun.h"
#include "component/text/TextSearch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace pstext;
using namespace textfixture;

std::vector<int> Pages(const std::vector<TMatch>& matches) {
    std::vector<int> pages;
    for (const TMatch& m : matches)
        pages.push_back(m.Page);
    return pages;
}

// Courier at 20 points, at the text run's resolution: a letter is 12 points wide.
constexpr double Scale = TextDpi / 72.0;
constexpr double Letter = 12 * Scale;

class TextSearch : public ::testing::Test {
  protected:
    TTextIndex Index(const std::string& content, const std::string& name = "doc.ps") {
        const std::string file = dir.Write(name, content);
        return TTextIndex(ReadFileText(file, folder.Path().string()));
    }

    testsupport::TempDir dir;
    testsupport::TempDir folder;
};

// Three pages: the needle twice on the first, once on the third; a phrase over a line end
// and a word hyphenated at one.
std::string Haystack() {
    return PlacedWords({Lines({{"hay", "needle", "hay"}, {"Needle", "straw"}}),
                        Lines({{"only", "hay", "and", "a", "unique", "word"}}),
                        Lines({{"the", "quick", "brown"},
                               {"fox", "jumps", "over", "infor-"},
                               {"mation", "needle"}})});
}

// A word that is there once: its page, and one box around it where it was drawn.
TEST_F(TextSearch, AWordThatIsThereOnce) {
    const TTextIndex index = Index(Haystack());
    const std::vector<TMatch> matches = index.FindAll("unique");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].Page, 2);
    ASSERT_EQ(matches[0].Boxes.size(), 1u);
    const QRectF box = matches[0].Boxes[0];
    // "unique" starts after "only hay and a ", 15 letters from the margin at 72 points;
    // the baseline is 100 points from the top; the box is the font size high.
    EXPECT_NEAR(box.left(), 72 * Scale + 15 * Letter, 3);
    EXPECT_NEAR(box.width(), 6 * Letter, 3);
    EXPECT_NEAR(box.height(), 20 * Scale, 1);
    EXPECT_LT(box.top(), 100 * Scale);
    EXPECT_GT(box.bottom(), 100 * Scale);
    EXPECT_NEAR(box.bottom(), 100 * Scale + 0.2 * 20 * Scale, 2);
}

struct QueryCase {
    const char* Name;
    const char* Query;
    std::vector<int> Pages;
    std::size_t Boxes; // of the first match
};

class Queries : public TextSearch, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(Queries, FindTheirPagesInOrder) {
    const TTextIndex index = Index(Haystack());
    const std::vector<TMatch> matches = index.FindAll(GetParam().Query);
    EXPECT_EQ(Pages(matches), GetParam().Pages);
    if (!matches.empty()) {
        EXPECT_EQ(matches[0].Boxes.size(), GetParam().Boxes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TextSearch, Queries,
    ::testing::Values(QueryCase{"OnSeveralPages", "needle", {1, 1, 3}, 1},
                      QueryCase{"AnyCase", "NEEDLE", {1, 1, 3}, 1},
                      QueryCase{"SpacesRunTogether", "  hay   and\ta ", {2}, 1},
                      QueryCase{"AcrossALineEnd", "brown fox", {3}, 2},
                      QueryCase{"AcrossALineEndOnlyAsASpace", "brownfox", {}, 0},
                      QueryCase{"HyphenatedAtALineEnd", "information", {3}, 2},
                      QueryCase{"OnOverAHyphen", "over information needle", {3}, 2},
                      QueryCase{"PartOfAWord", "eedl", {1, 1, 3}, 1},
                      QueryCase{"NoMatch", "haystack", {}, 0},
                      QueryCase{"NothingAsked", "   ", {}, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// From any page, the first match on it or after it, and round to the first after the last.
TEST_F(TextSearch, FromThePageRoundAgain) {
    const TTextIndex index = Index(Haystack());
    const std::vector<TMatch> matches = index.FindAll("needle");
    ASSERT_EQ(Pages(matches), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(FirstFrom(matches, 1), 0);
    EXPECT_EQ(FirstFrom(matches, 2), 2);
    EXPECT_EQ(FirstFrom(matches, 3), 2);
    EXPECT_EQ(FirstFrom(matches, 4), 0);
    EXPECT_EQ(FirstFrom({}, 1), -1);
}

// A match over two lines has a box on each, the second below the first at the left.
TEST_F(TextSearch, APhraseOverALineEndHasABoxOnEachLine) {
    const TTextIndex index = Index(Haystack());
    const std::vector<TMatch> matches = index.FindAll("brown fox");
    ASSERT_EQ(matches.size(), 1u);
    ASSERT_EQ(matches[0].Boxes.size(), 2u);
    const QRectF brown = matches[0].Boxes[0], fox = matches[0].Boxes[1];
    EXPECT_NEAR(brown.left(), 72 * Scale + 10 * Letter, 3);
    EXPECT_NEAR(fox.left(), 72 * Scale, 3);
    EXPECT_NEAR(fox.width(), 3 * Letter, 3);
    EXPECT_NEAR(fox.top() - brown.top(), 30 * Scale, 2);
}

// Ligatures match their letters; a phrase is not found across pages.
TEST_F(TextSearch, LigaturesAndPageEnds) {
    const std::string ps = "%!PS\n/Times-Roman findfont 20 scalefont setfont\n"
                           "72 500 moveto (\\256nd the end) show showpage\n"
                           "72 500 moveto (of it) show showpage\n";
    const TTextIndex index = Index(ps);
    EXPECT_EQ(Pages(index.FindAll("find")), (std::vector<int>{1}));
    EXPECT_EQ(Pages(index.FindAll("end of")), (std::vector<int>{}));
}

// A page whose positions are unusable is still found, with no boxes to show.
TEST_F(TextSearch, UnusablePositionsGiveThePageWithoutBoxes) {
    const std::string ps =
        "%!PS\n" + UnplacedPage("Spread words") + "72 500 moveto (Plain words) show showpage\n";
    const TTextIndex index = Index(ps);
    EXPECT_EQ(index.PagesWithoutPlaces(), 1);
    const std::vector<TMatch> matches = index.FindAll("words");
    ASSERT_EQ(Pages(matches), (std::vector<int>{1, 2}));
    EXPECT_TRUE(matches[0].Boxes.empty());
    EXPECT_EQ(matches[1].Boxes.size(), 1u);
}

// A word the document sets past the page's edge has no box; the page keeps its positions,
// and a word cut by the edge is marked over its glyphs on the page.
TEST_F(TextSearch, WordsPastThePageEdge) {
    TPage page = Lines({{"many", "words", "on", "the", "page"}, {"and", "more", "of", "them"}});
    page.push_back({404, 300, "beyond"});
    page.push_back({380, 250, "edge"});
    const TTextIndex index = Index(PlacedWords({page}));
    EXPECT_EQ(index.PagesWithoutPlaces(), 0);
    const std::vector<TMatch> beyond = index.FindAll("beyond");
    ASSERT_EQ(beyond.size(), 1u);
    EXPECT_TRUE(beyond[0].Boxes.empty());
    const std::vector<TMatch> edge = index.FindAll("edge");
    ASSERT_EQ(edge.size(), 1u);
    ASSERT_EQ(edge[0].Boxes.size(), 1u);
    EXPECT_NEAR(edge[0].Boxes[0].left(), 380 * Scale, 2);
    EXPECT_NEAR(edge[0].Boxes[0].right(), 392 * Scale, 1); // "e", the glyph on the page
    EXPECT_EQ(index.FindAll("them").at(0).Boxes.size(), 1u);
}

TEST_F(TextSearch, PdfWord) {
    const TTextIndex index =
        Index(Pdf({{{40, 300, "first page"}}, {{40, 100, "Second page"}}}, 300, 400), "doc.pdf");
    const std::vector<TMatch> matches = index.FindAll("second");
    ASSERT_EQ(Pages(matches), (std::vector<int>{2}));
    ASSERT_EQ(matches[0].Boxes.size(), 1u);
    EXPECT_NEAR(matches[0].Boxes[0].left(), 40 * Scale, 3);
    EXPECT_GT(matches[0].Boxes[0].bottom(), 300 * Scale);
    EXPECT_LT(matches[0].Boxes[0].top(), 300 * Scale);
}

// groff breaks and hyphenates a long paragraph on its own: every word of it is found,
// the hyphenated ones whole.
TEST_F(TextSearch, GroffParagraph) {
    std::string words;
    for (int i = 0; i < 40; ++i)
        words += "internationalization characteristically ";
    const std::string ps = Groff(".TH PROBE 1\n.SH DESCRIPTION\n" + words + "\n");
    if (ps.empty())
        GTEST_SKIP() << "groff is not installed";
    const TTextIndex index = Index(ps);
    EXPECT_EQ(index.FindAll("internationalization").size(), 40u);
    EXPECT_EQ(index.FindAll("characteristically internationalization").size(), 39u);
    const std::vector<TMatch> one = index.FindAll("characteristically");
    ASSERT_EQ(one.size(), 40u);
    for (const TMatch& m : one)
        EXPECT_FALSE(m.Boxes.empty());
}

} // namespace
