// Reading the text device's output: glyphs and their boxes, entities and odd bytes, output
// cut short anywhere, which pages have positions to show, and the text read page by page.
#include "component/text/TextOutput.h"
#include "component/text/TextPages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace pstext;

std::string Char(const std::string& box, const std::string& c) {
    return "<char bbox=\"" + box + "\" c=\"" + c + "\"/>\n";
}

std::string Span(const std::string& font, const std::string& size, const std::string& chars) {
    return "<span bbox=\"0 0 0 0\" font=\"" + font + "\" size=\"" + size + "\">\n" + chars +
           "</span>\n";
}

std::string Page(const std::string& spans) {
    return "<page>\n" + spans + "</page>\n";
}

std::string Texts(const TPageText& page) {
    std::string out;
    for (const TGlyph& g : page.Glyphs)
        out += g.Text + "|";
    return out;
}

TEST(TextOutput, GlyphsWithTheirBoxesFontsAndSizes) {
    const std::string output =
        Page(Span("Times-Roman", "10.0000", Char("72 48 78 48", "T") + Char("78 48 81 48", "o")) +
             Span("Times-Bold", "12.5", Char("90 60 97 60", "B"))) +
        Page("");
    const TDocumentText doc = ParseTextOutput(output, {}, 72);
    ASSERT_EQ(doc.Pages.size(), 2u);
    ASSERT_EQ(doc.Pages[0].Glyphs.size(), 3u);
    EXPECT_TRUE(doc.Pages[1].Glyphs.empty());
    const TGlyph& t = doc.Pages[0].Glyphs[0];
    EXPECT_EQ(t.Text, "T");
    EXPECT_FLOAT_EQ(t.X0, 72);
    EXPECT_FLOAT_EQ(t.Y0, 48);
    EXPECT_FLOAT_EQ(t.X1, 78);
    EXPECT_FLOAT_EQ(t.Y1, 48);
    EXPECT_FLOAT_EQ(t.Size, 10);
    const TGlyph& b = doc.Pages[0].Glyphs[2];
    EXPECT_FLOAT_EQ(b.Size, 12.5);
    EXPECT_EQ(doc.Fonts[std::size_t(b.Font)], "Times-Bold");
    EXPECT_EQ(doc.Fonts[std::size_t(t.Font)], "Times-Roman");
}

struct TextCase {
    const char* Written;
    const char* Read;
};

class Entities : public ::testing::TestWithParam<TextCase> {};

TEST_P(Entities, AreReplacedAndOddBytesMarked) {
    const std::string output = Page(Span("F", "10", Char("0 0 5 0", GetParam().Written)));
    const TDocumentText doc = ParseTextOutput(output, {}, 72);
    ASSERT_EQ(doc.Pages.size(), 1u);
    ASSERT_EQ(doc.Pages[0].Glyphs.size(), 1u);
    EXPECT_EQ(doc.Pages[0].Glyphs[0].Text, GetParam().Read);
}

INSTANTIATE_TEST_SUITE_P(
    TextOutput, Entities,
    ::testing::Values(TextCase{"&amp;", "&"}, TextCase{"&lt;&gt;", "<>"},
                      TextCase{"&quot;&apos;", "\"'"}, TextCase{"&#x2212;", "\u2212"},
                      TextCase{"&#xfb01;", "\ufb01"}, TextCase{"&#65;", "A"},
                      TextCase{"&#X1F600;", "\U0001F600"}, TextCase{"&bogus;", "&bogus;"},
                      TextCase{"&#xZZ;", "&#xZZ;"}, TextCase{"a & b", "a & b"},
                      TextCase{"&#xD800;", "\ufffd"}, TextCase{"&#x110000;", "\ufffd"},
                      TextCase{"\xe4", "\ufffd"}, TextCase{"\xc3\xa4", "\u00e4"},
                      TextCase{"\xe2\x82", "\ufffd\ufffd"}, TextCase{"\xc0\xaf", "\ufffd\ufffd"},
                      TextCase{"", ""}));

// Whatever point the output stops at, the pages and glyphs before it are read and nothing
// that was cut is made up.
TEST(TextOutput, OutputCutShortAnywhere) {
    const std::string output =
        Page(Span("F", "10", Char("1 2 3 2", "a") + Char("3 2 5 2", "&amp;"))) +
        Page(Span("F", "10", Char("7 8 9 8", "c")));
    const TDocumentText whole = ParseTextOutput(output, {}, 72);
    ASSERT_EQ(whole.Pages.size(), 2u);
    for (std::size_t cut = 0; cut < output.size(); ++cut) {
        const TDocumentText part = ParseTextOutput(output.substr(0, cut), {}, 72);
        ASSERT_LE(part.Pages.size(), 2u) << cut;
        for (std::size_t p = 0; p < part.Pages.size(); ++p) {
            const auto& got = part.Pages[p].Glyphs;
            const auto& want = whole.Pages[p].Glyphs;
            ASSERT_LE(got.size(), want.size()) << cut;
            for (std::size_t g = 0; g < got.size(); ++g) {
                EXPECT_EQ(got[g].Text, want[g].Text) << cut;
                EXPECT_EQ(got[g].X1, want[g].X1) << cut;
            }
        }
    }
}

TEST(TextOutput, MalformedElementsAreSkipped) {
    const std::string output = "junk \x01\xff <page>\n<span font=\"F\" size=\"x\">\n" +
                               Char("1 2 3", "short box") + Char("1 2 3 nan", "nan") +
                               Char("a b c d", "letters") + "<char c=\"no box\"/>\n" +
                               "<char bbox=\"1 2 3 4\"/>\n" + Char("1 2 3 2", "ok") + "<unknown/>" +
                               "</span>\n</page>\n" + Char("9 9 9 9", "outside a page");
    const TDocumentText doc = ParseTextOutput(output, {}, 72);
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(Texts(doc.Pages[0]), "ok|");
    EXPECT_FLOAT_EQ(doc.Pages[0].Glyphs[0].Size, 0); // the span's size was not a number
}

// The device gives every glyph of turned text the span's box: they share it out.
TEST(TextOutput, SharedBoxesAreSharedOut) {
    const std::string output = Page(
        Span("F", "10",
             Char("567 18 567 48", "G") + Char("567 18 567 48", "D") + Char("567 18 567 48", "B")) +
        Span("F", "10", Char("567 52 567 62", "Q")));
    const TDocumentText doc = ParseTextOutput(output, {}, 72);
    const auto& g = doc.Pages.at(0).Glyphs;
    ASSERT_EQ(g.size(), 4u);
    EXPECT_FLOAT_EQ(g[0].Y0, 18);
    EXPECT_FLOAT_EQ(g[0].Y1, 28);
    EXPECT_FLOAT_EQ(g[1].Y0, 28);
    EXPECT_FLOAT_EQ(g[2].Y1, 48);
    EXPECT_FLOAT_EQ(g[2].Width, 10);
    EXPECT_FLOAT_EQ(g[3].Y0, 52);
    EXPECT_FLOAT_EQ(g[3].X0, 567);
}

// A glyph's box widened by the spacing after it keeps the glyph's own width.
TEST(TextOutput, WidthIsTheNarrowestBoxOfTheSameGlyph) {
    const std::string output =
        Page(Span("F", "10", Char("0 10 5 10", "e") + Char("5 10 12 10", "e")) +
             Span("G", "10", Char("20 10 29 10", "e")) + Span("F", "12", Char("30 10 38 10", "e")));
    const TDocumentText doc = ParseTextOutput(output, {}, 72);
    const auto& g = doc.Pages.at(0).Glyphs;
    ASSERT_EQ(g.size(), 4u);
    EXPECT_FLOAT_EQ(g[0].Width, 5);
    EXPECT_FLOAT_EQ(g[1].Width, 5);
    EXPECT_FLOAT_EQ(g[2].Width, 9); // another font
    EXPECT_FLOAT_EQ(g[3].Width, 8); // another size
}

struct PlaceCase {
    const char* Name;
    const char* Box;
    bool HasSize;
    bool Usable;
};

class Positions : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Positions, AreUsableOnlyWhenTheBoxesLieOnThePage) {
    const PlaceCase& c = GetParam();
    const std::string output = Page(Span("F", "10", Char("10 10 20 10", "a") + Char(c.Box, "b")));
    const std::vector<TPageSize> sizes{{100, 200}};
    const TDocumentText doc =
        ParseTextOutput(output, c.HasSize ? std::span(sizes) : std::span<const TPageSize>(), 72);
    ASSERT_EQ(doc.Pages.size(), 1u);
    EXPECT_EQ(doc.Pages[0].PositionsUsable, c.Usable);
    EXPECT_EQ(doc.Pages[0].Size.has_value(), c.HasSize);
}

INSTANTIATE_TEST_SUITE_P(
    TextOutput, Positions,
    ::testing::Values(PlaceCase{"Inside", "20 10 30 10", true, true},
                      PlaceCase{"OnTheEdges", "0 200 100 200", true, true},
                      PlaceCase{"RoundedPastTheEdge", "95 10 101 10", true, true},
                      PlaceCase{"PastTheRightEdge", "95 10 180 10", true, false},
                      PlaceCase{"BelowTheBottom", "20 230 30 230", true, false},
                      PlaceCase{"AboveTheTop", "20 -30 30 -30", true, false},
                      PlaceCase{"SizeUnknownFarRight", "95 10 900 10", false, true},
                      PlaceCase{"SizeUnknownAboveTheTop", "20 -30 30 -30", false, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TextOutput, AnEmptySizeIsNotKnown) {
    const std::vector<TPageSize> sizes{{0, 0}, {100, 100}};
    const TDocumentText doc = ParseTextOutput(Page(Span("F", "10", Char("500 10 510 10", "a"))) +
                                                  Page(Span("F", "10", Char("500 10 510 10", "a"))),
                                              sizes, 72);
    ASSERT_EQ(doc.Pages.size(), 2u);
    EXPECT_FALSE(doc.Pages[0].Size.has_value());
    EXPECT_TRUE(doc.Pages[0].PositionsUsable);
    EXPECT_FALSE(doc.Pages[1].PositionsUsable);
}

// --- The text read page by page ----------------------------------------------------------

namespace pages {

// Three pages on which "a" of font F at 10 points comes first widened by the document's
// spacing (9 wide), and at its own width (5) only on the last page.
std::string WidenedFirst() {
    return Page(Span("F", "10", Char("0 10 9 10", "a") + Char("9 10 12 10", "b"))) +
           Page(Span("F", "10", Char("0 10 3 10", "b") + Char("3 10 8 10", "c"))) +
           Page(Span("F", "10", Char("20 10 25 10", "a")));
}

const std::vector<TPageSize> Sizes{{100, 100}, {100, 100}, {10, 10}};

// The output of the first `count` pages.
std::string FirstPages(const std::string& output, int count) {
    std::size_t end = 0;
    for (int n = 0; n < count; ++n)
        end = output.find("</page>", end) + std::string_view("</page>\n").size();
    return output.substr(0, end);
}

void ExpectSame(const TTextIndex& got, const TDocumentText& want) {
    ASSERT_EQ(got.PageCount(), int(want.Pages.size()));
    for (int p = 0; p < got.PageCount(); ++p) {
        const TPageText& a = got.Page(p);
        const TPageText& b = want.Pages[std::size_t(p)];
        EXPECT_EQ(a.PositionsUsable, b.PositionsUsable) << p;
        EXPECT_EQ(a.Size.has_value(), b.Size.has_value()) << p;
        ASSERT_EQ(a.Glyphs.size(), b.Glyphs.size()) << p;
        for (std::size_t g = 0; g < a.Glyphs.size(); ++g) {
            EXPECT_EQ(a.Glyphs[g].Text, b.Glyphs[g].Text) << p << " " << g;
            EXPECT_EQ(a.Glyphs[g].X0, b.Glyphs[g].X0) << p << " " << g;
            EXPECT_EQ(a.Glyphs[g].X1, b.Glyphs[g].X1) << p << " " << g;
            EXPECT_EQ(a.Glyphs[g].Width, b.Glyphs[g].Width) << p << " " << g;
            EXPECT_EQ(a.Glyphs[g].Font, b.Glyphs[g].Font) << p << " " << g;
        }
    }
}

struct TPieces {
    const char* Name;
    std::size_t Length; // bytes a piece; 0: a page a piece
};

class TextPagesInPieces : public ::testing::TestWithParam<TPieces> {};

// However the output comes, cut inside tags or a page at a time, the finished text is what
// reading the whole output at once gives, for all the pages and for the first few.
TEST_P(TextPagesInPieces, FinishAsTheWholeOutputReads) {
    const std::string output = WidenedFirst();
    TTextPages pages(72);
    if (GetParam().Length == 0) {
        for (int n = 0; n < 3; ++n)
            pages.Add(FirstPages(output, n + 1).substr(FirstPages(output, n).size()), Sizes);
    } else {
        for (std::size_t at = 0; at < output.size(); at += GetParam().Length)
            pages.Add(std::string_view(output).substr(at, GetParam().Length), Sizes);
    }
    ASSERT_EQ(pages.Count(), 3);
    for (int count = 0; count <= 3; ++count) {
        SCOPED_TRACE(count);
        ExpectSame(*pages.Finish(count), ParseTextOutput(FirstPages(output, count), Sizes, 72));
    }
}

INSTANTIATE_TEST_SUITE_P(TextPages, TextPagesInPieces,
                         ::testing::Values(TPieces{"PageByPage", 0}, TPieces{"ByteByByte", 1},
                                           TPieces{"SevenBytes", 7}, TPieces{"Whole", 100000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Each page is searchable once it ends, its widths from the pages before; the finished text
// gives the earlier page the narrower width found later, and shares the pages it left.
TEST(TextPages, PagesReadSoFar) {
    const std::string output = WidenedFirst();
    TTextPages pages(72);
    pages.Add(FirstPages(output, 1), Sizes);
    EXPECT_EQ(pages.SoFar()->PageCount(), 1);
    EXPECT_EQ(pages.SoFar()->Page(0).Glyphs.at(0).Width, 9);
    // Half of page 2 is not a page yet.
    const std::string second = FirstPages(output, 2).substr(FirstPages(output, 1).size());
    pages.Add(second.substr(0, second.size() / 2), Sizes);
    EXPECT_EQ(pages.Count(), 1);
    pages.Add(second.substr(second.size() / 2), Sizes);
    pages.Add(output.substr(FirstPages(output, 2).size()), Sizes);
    const auto soFar = pages.SoFar();
    ASSERT_EQ(soFar->PageCount(), 3);
    EXPECT_EQ(soFar->Page(0).Glyphs.at(0).Width, 9);
    EXPECT_EQ(soFar->FindAll("b").size(), 2u);
    // The last page's box runs past its 10 x 10 size.
    EXPECT_FALSE(soFar->Page(2).PositionsUsable);
    const auto finished = pages.Finish(3);
    EXPECT_EQ(finished->Page(0).Glyphs.at(0).Width, 5);
    EXPECT_NE(finished->Pages()[0], soFar->Pages()[0]);
    EXPECT_EQ(finished->Pages()[1], soFar->Pages()[1]);
}

} // namespace pages

} // namespace
