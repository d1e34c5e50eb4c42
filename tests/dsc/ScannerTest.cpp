// The structure scanner on documents written the way groff, dvips and pdftops write them,
// and on marks that do not hold together.
#include "component/dsc/DscScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dsc::Scan;
using dsc::TStructure;

// A document in the shape groff writes: prolog and setup in their sections, then pages.
std::string GroffLike(int pages, const std::string& pagesValue = "",
                      const std::string& eol = "\n") {
    // An empty pagesValue puts the true count in the header. Any other value goes in as it stands,
    // so "(atend)" leaves the count to the trailer or to nobody. Every line ends in eol, which
    // lets one builder give line feed and bare carriage return documents.
    std::string s = "%!PS-Adobe-3.0" + eol + "%%Creator: groff version 1.22.4" + eol +
                    "%%Pages: " + (pagesValue.empty() ? std::to_string(pages) : pagesValue) + eol +
                    "%%PageOrder: Ascend" + eol + "%%Orientation: Portrait" + eol +
                    "%%EndComments" + eol + "%%BeginProlog" + eol + "/grops 120 dict def" + eol +
                    "%%EndProlog" + eol + "%%BeginSetup" + eol + "grops begin" + eol +
                    "%%EndSetup" + eol;
    // Label and ordinal are the same number here, so "%%Page: 2 2" occurs once and the tests use
    // it as the place to cut or insert.
    for (int p = 1; p <= pages; ++p)
        s += "%%Page: " + std::to_string(p) + " " + std::to_string(p) + eol + "%%BeginPageSetup" +
             eol + "BP" + eol + "%%EndPageSetup" + eol + "(page " + std::to_string(p) + ") show" +
             eol + "EP" + eol;
    // Cases with values in the trailer search for "end\n%%EOF" and insert before it, so these two
    // lines must stay together.
    s += "%%Trailer" + eol + "end" + eol + "%%EOF" + eol;
    return s;
}

// dvips: an older header, a procedure set, TeXDict opened in the prolog, closed in the
// trailer; pages labelled by their TeX page numbers.
std::string DvipsLike() {
    // The %%EndProlog comes without a %%BeginProlog, so a lone end mark has to be accepted. The
    // labels i and 1 differ from the ordinals 1 and 2, which shows whether the two fields get
    // mixed up.
    return "%!PS-Adobe-2.0\n%%Creator: dvips(k) 2022.1\n%%Pages: 2\n%%PageOrder: Ascend\n"
           "%%BoundingBox: 0 0 612 792\n%%EndComments\n%DVIPSWebPage: (www.radicaleye.com)\n"
           "%%BeginProcSet: tex.pro 0 0\n/TeXDict 300 dict def\n%%EndProcSet\n"
           "TeXDict begin 40258431 52099146 1000 600 600 (doc.dvi) @start\n%%EndProlog\n"
           "%%BeginSetup\n%%Feature: *Resolution 600dpi\nTeXDict begin\n%%EndSetup\n"
           "%%Page: i 1\nTeXDict begin 1 0 bop (one) eop end\n"
           "%%Page: 1 2\nTeXDict begin 2 1 bop (two) eop end\n"
           "%%Trailer\nend\nuserdict /end-hook known{end-hook}if\n%%EOF\n";
}

// pdftops: the comment block, then pages with their own setup and trailer comments; lines
// end in CR LF here.
std::string PdfToPsLike() {
    // The resource is nested inside the prolog section, so its end must not be taken for the end
    // of the prolog.
    std::string s = "%!PS-Adobe-3.0\r\n%Produced by poppler pdftops version: 22.02.0\r\n"
                    "%%LanguageLevel: 2\r\n%%DocumentSuppliedResources: (atend)\r\n"
                    "%%BoundingBox: 0 0 612 792\r\n%%Pages: 3\r\n%%EndComments\r\n"
                    "%%BeginProlog\r\n%%BeginResource: procset xpdf 3.00 0\r\n/xpdf 75 dict def\r\n"
                    "%%EndResource\r\n%%EndProlog\r\n%%BeginSetup\r\nxpdf begin\r\n%%EndSetup\r\n";
    // Each page closes with %%PageTrailer, which belongs to the page. Taking it for the document's
    // %%Trailer would end the pages after the first one.
    for (int p = 1; p <= 3; ++p)
        s += "%%Page: " + std::to_string(p) + " " + std::to_string(p) +
             "\r\n%%BeginPageSetup\r\npdfStartPage\r\n%%EndPageSetup\r\npdfEndPage\r\n"
             "%%PageTrailer\r\n";
    s += "%%Trailer\r\nend\r\n%%DocumentSuppliedResources:\r\n%%EOF\r\n";
    return s;
}

// Changes the first occurrence only. If `from` is not in the text, find gives npos and replace
// throws std::out_of_range, so a case cannot go on quietly with an unaltered document.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Every byte is in exactly one part: the prolog, a page, or the trailer, in that order.
void ExpectPartsCoverFile(const TStructure& s, const std::string& text) {
    // The ranges are joined in file order and compared with the text: a gap would lose bytes and
    // an overlap would repeat them, and both make the strings differ.
    std::string joined(dsc::Slice(text, s.prolog));
    for (const auto& page : s.pages) {
        // A page's range includes its own %%Page: line, so a page can be copied out together with
        // its mark.
        EXPECT_TRUE(dsc::Slice(text, page.bytes).starts_with("%%Page:")) << page.label;
        joined += dsc::Slice(text, page.bytes);
    }
    // This demands a real trailer mark, so a document without one needs its ranges checked
    // separately.
    EXPECT_TRUE(dsc::Slice(text, s.trailer).starts_with("%%Trailer"));
    joined += dsc::Slice(text, s.trailer);
    EXPECT_EQ(joined, text);
}

struct TGoodCase {
    const char* name;
    std::string text;
    // Pages the scanner must find, counted from the marks that belong to the document itself.
    int pages;
    // The count the document claims, from the header or the trailer; -1 where neither gives a
    // number.
    int declared;
    // Left empty, no label is compared. Otherwise it must not be longer than the page list, which
    // is indexed alongside it.
    std::vector<std::string> labels;
};

class ScanGood : public testing::TestWithParam<TGoodCase> {};

TEST_P(ScanGood, FindsEveryPartAndAllowsSplitting) {
    const TGoodCase& c = GetParam();
    const TStructure s = Scan(c.text);
    EXPECT_TRUE(s.conforming);
    EXPECT_FALSE(s.eps);
    EXPECT_EQ(s.problem, "");
    EXPECT_TRUE(s.Splittable());
    // Fatal on purpose: the label loop below indexes s.pages and would run past its end if pages
    // were missing.
    ASSERT_EQ(int(s.pages.size()), c.pages);
    EXPECT_EQ(s.declaredPages, c.declared);
    for (std::size_t i = 0; i < c.labels.size(); ++i)
        EXPECT_EQ(s.pages[i].label, c.labels[i]);
    // The setup section counts as part of the prolog range, so whatever carries the prolog carries
    // the setup that the pages rely on.
    EXPECT_TRUE(dsc::Slice(c.text, s.prolog).find("%%EndSetup") != std::string_view::npos);
    ExpectPartsCoverFile(s, c.text);
}

// An encapsulated figure with its own page, trailer and end inside page 2, and data whose
// bytes hold marks: none of them are the document's.
std::string WithEmbedded() {
    // 23 bytes: 1 for the first line end, 11 and 1 for the page line, 9 and 1 for the trailer
    // line. The leading line end puts the false marks at the start of a line, where a scanner that
    // did not skip the data would believe them.
    const std::string data = "\n%%Page: 9 9\n%%Trailer\n";
    std::string s = GroffLike(3);
    // Four ways to hide marks: a nested document closed by its end mark, data counted in bytes,
    // binary with a bare count, and data counted in lines. Reading "2 ASCII Lines" as two bytes
    // would skip just the first "%%" and leave "%%Page: 7 7" to be found as a page. The figure's
    // own "%%Pages: 1" must not replace the outer count of 3 either.
    const std::string eps = "%%BeginDocument: fig.eps\n%!PS-Adobe-3.0 EPSF-3.0\n"
                            "%%BoundingBox: 0 0 10 10\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                            "0 0 moveto\n%%Trailer\n%%EOF\n%%EndDocument\n"
                            "%%BeginData: " +
                            std::to_string(data.size()) + " Binary Bytes\n" + data +
                            "%%EndData\n%%BeginBinary: " + std::to_string(data.size()) + "\n" +
                            data +
                            "%%EndBinary\n%%BeginData: 2 ASCII Lines\n%%Page: 8 8\n"
                            "%%Page: 7 7\n%%EndData\n";
    // Inserting right before the third page's mark makes all of this the tail of page 2.
    s.insert(s.find("%%Page: 3 3"), eps);
    return s;
}

// In "atend" the header defers the count and the trailer supplies 4. In "undeclared" the trailer
// supplies nothing, and the document can still be split, because an absent count contradicts
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Styles, ScanGood,
    testing::Values(TGoodCase{"groff", GroffLike(3), 3, 3, {"1", "2", "3"}},
                    TGoodCase{"dvips", DvipsLike(), 2, 2, {"i", "1"}},
                    TGoodCase{"pdftops", PdfToPsLike(), 3, 3, {"1", "2", "3"}},
                    TGoodCase{
                        "atend",
                        Replaced(GroffLike(4, "(atend)"), "end\n%%EOF", "%%Pages: 4\nend\n%%EOF"),
                        4,
                        4,
                        {}},
                    TGoodCase{"undeclared", GroffLike(2, "(atend)"), 2, -1, {}},
                    TGoodCase{"carriage returns", GroffLike(2, "", "\r"), 2, 2, {"1", "2"}},
                    TGoodCase{"embedded", WithEmbedded(), 3, 3, {"1", "2", "3"}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "carriage
        // returns" becomes "carriage_returns".
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

TEST(Scan, EmbeddedMarksStayInTheirPage) {
    const std::string text = WithEmbedded();
    const TStructure s = Scan(text);
    ASSERT_EQ(s.pages.size(), 3u);
    // The page count alone would not show where the embedded bytes went. Finding both the first
    // begin mark and a closing data mark in the second page's range does.
    EXPECT_NE(dsc::Slice(text, s.pages[1].bytes).find("%%BeginDocument"), std::string_view::npos);
    EXPECT_NE(dsc::Slice(text, s.pages[1].bytes).find("%%EndData"), std::string_view::npos);
}

TEST(Scan, HeaderValuesAndTrailerValues) {
    std::string text = GroffLike(1, "(atend)");
    // 23 is the length of "%%Orientation: Portrait", so the line's own end stays in place.
    text.replace(text.find("%%Orientation: Portrait"), 23, "%%Orientation: (atend)");
    // The values go after %%Trailer and before the closing lines, where a header value of
    // "(atend)" is to be looked up.
    text.insert(text.find("end\n%%EOF"), "%%Pages: 1\n%%Orientation: Landscape\n");
    const TStructure s = Scan(text);
    EXPECT_EQ(s.declaredPages, 1);
    EXPECT_EQ(s.orientation, dsc::TOrientation::Landscape);
    // The groff shape writes no bounding box, and the result must say so instead of giving a box
    // of zeros.
    EXPECT_FALSE(s.boundingBox);

    const TStructure d = Scan(DvipsLike());
    EXPECT_EQ(d.boundingBox, (dsc::TBoundingBox{0, 0, 612, 792}));
    // No %%Orientation line at all is Unknown, which stays distinct from a stated Portrait.
    EXPECT_EQ(d.orientation, dsc::TOrientation::Unknown);
    EXPECT_EQ(Scan(GroffLike(1)).orientation, dsc::TOrientation::Portrait);
}

TEST(Scan, NoTrailerEndsTheLastPageAtTheEnd) {
    std::string text = GroffLike(2);
    // With no length given, erase removes everything from the mark on, "end" and %%EOF included,
    // so the text stops after the last page's "EP" line.
    text.erase(text.find("%%Trailer"));
    const TStructure s = Scan(text);
    ASSERT_TRUE(s.Splittable()) << s.problem;
    EXPECT_EQ(s.pages.back().bytes.end, text.size());
    // The trailer is an empty range at the end of the text, not at offset 0, so prolog, pages and
    // trailer still meet end to end.
    EXPECT_EQ(s.trailer, (dsc::TByteRange{text.size(), text.size()}));
}

struct TBadCase {
    const char* name;
    std::string text;
    std::string problem; // a part of the reason given; empty: not structured at all
};

class ScanBad : public testing::TestWithParam<TBadCase> {};

TEST_P(ScanBad, KeepsOneInstance) {
    const TBadCase& c = GetParam();
    const TStructure s = Scan(c.text);
    EXPECT_FALSE(s.Splittable());
    // Where no reason is expected, whatever s.problem holds is ignored and only the refusal to
    // split counts.
    if (!c.problem.empty()) {
        // A fragment is enough, so the rest of the wording may change. "says 2" still proves that
        // the trailer's count was the one compared.
        EXPECT_NE(s.problem.find(c.problem), std::string::npos) << s.problem;
    }
}

// Cases that delete a section's end mark leave it open when the first %%Page: arrives. In
// "special_order_in_the_setup" the header says Ascend, so a later %%PageOrder must count too.
// "plain" has a page mark but its first line does not claim conformance, so its marks carry no
// weight. The gzip string is built with an explicit length of 4, because a plain literal would
// stop at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Marks, ScanBad,
    testing::Values(
        TBadCase{"count", Replaced(GroffLike(3), "%%Pages: 3", "%%Pages: 5"), "says 5"},
        TBadCase{"atend_count",
                 Replaced(GroffLike(3, "(atend)"), "end\n%%EOF", "%%Pages: 2\nend\n%%EOF"),
                 "says 2"},
        TBadCase{"page_in_prolog", Replaced(GroffLike(2), "%%EndProlog\n", ""), "inside"},
        TBadCase{"page_in_setup", Replaced(GroffLike(2), "%%EndSetup\n", ""), "inside"},
        TBadCase{"setup_after_page",
                 Replaced(GroffLike(2), "%%Page: 2 2\n", "%%Page: 2 2\n%%BeginSetup\n%%EndSetup\n"),
                 "after the first page"},
        TBadCase{"open_document",
                 Replaced(GroffLike(2), "%%Page: 2 2\n", "%%Page: 2 2\n%%BeginDocument: x\n"),
                 "does not end"},
        TBadCase{"page_after_trailer", GroffLike(1) + "%%Page: 2 2\nshowpage\n",
                 "after the trailer"},
        TBadCase{"data_past_end", GroffLike(1) + "%%BeginBinary: 99999\n", "past the end"},
        TBadCase{"special_order", Replaced(GroffLike(2), "Ascend", "Special"), "depend"},
        TBadCase{"special_order_in_the_setup",
                 Replaced(GroffLike(2), "%%EndSetup", "%%PageOrder: Special\n%%EndSetup"),
                 "depend"},
        TBadCase{"no_pages", "%!PS-Adobe-3.0\n%%EndComments\n0 0 moveto showpage\n", ""},
        TBadCase{"plain", "%!PS\n%%Page: 1 1\nshowpage\n", ""},
        TBadCase{"eps", Replaced(GroffLike(1), "%!PS-Adobe-3.0", "%!PS-Adobe-3.0 EPSF-3.0"), ""},
        TBadCase{"pdf", "%PDF-1.4\n%%Page: 1 1\n%%EOF\n", ""},
        TBadCase{"gzip", std::string("\x1f\x8b\x08\x00", 4), ""}, TBadCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A document groff would write, its %%Page: lines holding `fields` (label and ordinal).
std::string WithPageFields(const std::vector<std::string>& fields) {
    // The declared count is taken from the list itself, so a disagreement over the number of pages
    // cannot be why labels are lost.
    std::string s = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(fields.size()) +
                    "\n%%EndComments\n%%BeginProlog\n%%EndProlog\n";
    // An empty field gives a bare "%%Page:" with nothing after the colon.
    for (const std::string& field : fields)
        s += "%%Page:" + (field.empty() ? "" : " " + field) + "\nshowpage\n";
    return s + "%%Trailer\n%%EOF\n";
}

// Used to check both the labels and, where listed, the ordinals read from the same lines.
struct TLabelCase {
    const char* name;
    std::string text;
    std::vector<std::string> labels; // empty: the marks give none
    std::vector<int> ordinals = {};  // checked where given
};

class PageLabels : public testing::TestWithParam<TLabelCase> {};

TEST_P(PageLabels, AsShown) {
    const TLabelCase& c = GetParam();
    const TStructure s = Scan(c.text);
    // Two kinds of nothing are told apart: a page without a usable label gives an empty string in
    // its place, as in {"", "", "3"}, while marks that contradict each other give an empty list
    // for the whole document.
    EXPECT_EQ(dsc::PageLabels(s), c.labels);
    if (!c.ordinals.empty()) {
        // Fatal, since the loop indexes the pages by the expected ordinals.
        ASSERT_EQ(s.pages.size(), c.ordinals.size());
        for (std::size_t i = 0; i < c.ordinals.size(); ++i)
            EXPECT_EQ(s.pages[i].ordinal, c.ordinals[i]) << "page " << i + 1;
    }
}

// Blanks around a string's text are dropped and a tab becomes a blank, so "(  A 2  ) 8" gives "A
// 2" and 8. The raw literals keep their backslashes: \101\102c is octal for "ABc", \n turns into a
// blank, and \q loses its backslash. Balanced inner parentheses belong to the label. An unclosed
// "(open 2" takes the rest of the line as its label. "?" counts as no label but keeps its ordinal
// 2, while an empty line has ordinal 0.
INSTANTIATE_TEST_SUITE_P(
    Conventions, PageLabels,
    testing::Values(
        TLabelCase{"groff", GroffLike(3), {"1", "2", "3"}, {1, 2, 3}},
        TLabelCase{"dvips", DvipsLike(), {"i", "1"}, {1, 2}},
        TLabelCase{"pdftops", PdfToPsLike(), {"1", "2", "3"}},
        // What FOP writes, as in the valgrind manual: words as PostScript strings.
        TLabelCase{"strings_and_numbers",
                   WithPageFields({"(i) 1", "2 2", "(iii) 3", "(iv) 4", "1 5", "(iv) 6"}),
                   {"i", "2", "iii", "iv", "1", "iv"},
                   {1, 2, 3, 4, 5, 6}},
        TLabelCase{"blanks_in_a_string",
                   WithPageFields({"(Chapter 1) 7", "(  A 2  ) 8", "(a\tb) 9"}),
                   {"Chapter 1", "A 2", "a b"},
                   {7, 8, 9}},
        TLabelCase{"escapes",
                   WithPageFields({R"((a\)b) 1)", R"((\(x\)) 2)", R"((f(x)) 3)", R"((\101\102c) 4)",
                                   R"((a\\b) 5)", R"((a\nb) 6)", R"((\q) 7)"}),
                   {"a)b", "(x)", "f(x)", "ABc", "a\\b", "a b", "q"},
                   {1, 2, 3, 4, 5, 6, 7}},
        TLabelCase{"missing_labels", WithPageFields({"", "? 2", "3 3"}), {"", "", "3"}, {0, 2, 3}},
        TLabelCase{"a_string_not_closed", WithPageFields({"1 1", "(open 2"}), {"1", "open 2"}},
        TLabelCase{"count_disagrees", Replaced(GroffLike(3), "%%Pages: 3", "%%Pages: 4"), {}},
        TLabelCase{"page_after_trailer", GroffLike(1) + "%%Page: 2 2\nshowpage\n", {}},
        TLabelCase{"page_in_the_prolog", Replaced(GroffLike(2), "%%EndProlog\n", ""), {}},
        TLabelCase{"eps", Replaced(GroffLike(1), "%!PS-Adobe-3.0", "%!PS-Adobe-3.0 EPSF-3.0"), {}},
        TLabelCase{"no_conforming_header", "%!PS\n%%Page: (i) 1\nshowpage\n", {}},
        TLabelCase{"no_marks", "%!PS-Adobe-3.0\n%%EndComments\nshowpage\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MappedFile, ReadsWhatIsThereAndNothingElse) {
    const std::string path = testing::TempDir() + "/dsc-mapped.ps";
    {
        // Binary mode, so that the bytes on disk are the very ones compared below on any platform.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        const std::string text = GroffLike(2);
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the stdio buffer. Mapped before that, the file could still be short or
        // empty.
        std::fclose(f);
    }
    const dsc::TMappedFile file(path);
    ASSERT_TRUE(file.Valid());
    EXPECT_EQ(file.Text(), GroffLike(2));
    EXPECT_FALSE(dsc::TMappedFile(path + ".missing").Valid());
    // A directory exists and can be opened on POSIX systems, so a successful open must not be
    // enough to count as valid.
    EXPECT_FALSE(dsc::TMappedFile(testing::TempDir()).Valid());
    std::remove(path.c_str());
}

} // namespace
