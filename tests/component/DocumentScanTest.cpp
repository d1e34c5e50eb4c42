// What a document's own comments say about it: EPS and its box, PDF, and the turn that
// shows landscape pages upright.
#include "component/Document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One row of the table below: the text of a document and the facts its scan must yield. A new case
// needs only a new row, not a new test body.
struct ScanCase {
    // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
    // underscores and wants each name once.
    const char* name;
    std::string head;
    // Holds the document's trailer in the rows whose header defers to it with "(atend)", and is
    // empty in the others.
    std::string tail;
    TDocumentKind kind;
    // No value means no crop, which is expected of plain PostScript and PDF, and of an EPS whose
    // box is empty, inverted, short of a number or outside the header.
    std::optional<TBox> crop;
    // A landscape mark gives 1 under the dvips creator and 3 under groff. Portrait gives 0, and so
    // does a document without a mark or with one only on its second page.
    int orientation;
};

class DocumentScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DocumentScanTest, ReadsTheComments) {
    const ScanCase& c = GetParam();
    // Head and tail are joined with nothing between them, so a head that is followed by a tail
    // must end its own last line.
    const TDocumentFacts facts = ScanDocument(c.head + c.tail);
    EXPECT_EQ(int(facts.Kind), int(c.kind));
    // ASSERT leaves the test on a mismatch; going on would read a box out of an empty optional.
    ASSERT_EQ(facts.CropBox.has_value(), c.crop.has_value());
    if (c.crop) {
        // Compared without a tolerance: whole numbers and halves such as 100.5 have exact binary
        // forms.
        EXPECT_EQ(facts.CropBox->X0, c.crop->X0);
        EXPECT_EQ(facts.CropBox->Y0, c.crop->Y0);
        EXPECT_EQ(facts.CropBox->X1, c.crop->X1);
        EXPECT_EQ(facts.CropBox->Y1, c.crop->Y1);
    }
    EXPECT_EQ(facts.Orientation, c.orientation);
    // Derived from the kind, so it has no column: EPS and PDF need the whole file, while plain
    // PostScript, the empty document included, does not.
    EXPECT_EQ(facts.NeedsWholeFile(), c.kind != TDocumentKind::PostScript);
}

// The EPSF mark is what makes the box count: under a bare "%!PS-Adobe-3.0" a box comment gives
// plain PostScript and no crop.
const std::string Eps = "%!PS-Adobe-3.0 EPSF-3.0\n";
// The rectangle starts at 100, 100 and is 200 wide and 150 high, so it ends at 100 + 200 = 300 and
// 100 + 150 = 250, the far corner of Box.
const std::string Body = "0 0 1 setrgbcolor 100 100 200 150 rectfill\n";
const TBox Box{100, 100, 300, 250};
// Despite its name it holds no orientation mark. The header is left open, so that each row can add
// its own mark or close it with %%EndComments.
const std::string Landscape = "%!PS-Adobe-2.0\n%%Creator: dvips(k) 2022.1\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentScanTest,
    ::testing::Values(
        ScanCase{"PlainPostScriptWithABox", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 612 792\n" + Body,
                 "", TDocumentKind::PostScript, std::nullopt, 0},
        ScanCase{"EpsWithItsBox", Eps + "%%BoundingBox: 100 100 300 250\n%%EndComments\n" + Body,
                 "", TDocumentKind::Eps, Box, 0},
        ScanCase{"EpsWithCarriageReturns",
                 "%!PS-Adobe-2.0 EPSF-1.2\r%%BoundingBox:100 100 300 250\r", "", TDocumentKind::Eps,
                 Box, 0},
        ScanCase{"HighResolutionBoxFirst",
                 Eps +
                     "%%BoundingBox: 100 100 300 250\n%%HiResBoundingBox: 100.5 100.5 250.5 "
                     "200.5\n" +
                     Body,
                 "", TDocumentKind::Eps, TBox{100.5, 100.5, 250.5, 200.5}, 0},
        // The library would crop to an empty high-resolution box and fail.
        ScanCase{"AnEmptyHighResolutionBoxStopsTheCrop",
                 Eps + "%%BoundingBox: 100 100 300 250\n%%HiResBoundingBox: 0 0 0 0\n" + Body, "",
                 TDocumentKind::Eps, std::nullopt, 0},
        ScanCase{"AnInvertedBox", Eps + "%%BoundingBox: 300 250 100 100\n" + Body, "",
                 TDocumentKind::Eps, std::nullopt, 0},
        ScanCase{"ABoxOfTooFewNumbers", Eps + "%%BoundingBox: 100 100 300\n" + Body, "",
                 TDocumentKind::Eps, std::nullopt, 0},
        ScanCase{"ABoxAfterTheHeader", Eps + "%%EndComments\n%%BoundingBox: 100 100 300 250\n", "",
                 TDocumentKind::Eps, std::nullopt, 0},
        // The library reads the box only from the header.
        ScanCase{"ABoxAtTheEnd", Eps + "%%BoundingBox: (atend)\n%%EndComments\n" + Body,
                 "%%Trailer\n%%BoundingBox: 100 100 300 250\n%%EOF\n", TDocumentKind::Eps,
                 std::nullopt, 0},
        ScanCase{"Pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "", TDocumentKind::Pdf, std::nullopt, 0},
        ScanCase{"LandscapeInTheHeader", Landscape + "%%Orientation: Landscape\n%%EndComments\n",
                 "", TDocumentKind::PostScript, std::nullopt, 1},
        ScanCase{"LandscapeFromGroff",
                 "%!PS-Adobe-3.0\n%%Creator: groff version 1.22.4\n%%Orientation: Landscape\n", "",
                 TDocumentKind::PostScript, std::nullopt, 3},
        ScanCase{"LandscapeAtTheEnd", Landscape + "%%Orientation: (atend)\n%%EndComments\n",
                 "showpage\n%%Trailer\n%%Orientation: Landscape\n%%EOF\n",
                 TDocumentKind::PostScript, std::nullopt, 1},
        ScanCase{"LandscapeFirstPage",
                 Landscape + "%%EndComments\n/p {} def\n%%Page: 1 1\n%%PageOrientation: "
                             "Landscape\nshowpage\n",
                 "", TDocumentKind::PostScript, std::nullopt, 1},
        ScanCase{"LandscapeByDefault",
                 Landscape + "%%EndComments\n%%BeginDefaults\n%%PageOrientation: Landscape\n"
                             "%%EndDefaults\n%%Page: 1 1\nshowpage\n",
                 "", TDocumentKind::PostScript, std::nullopt, 1},
        ScanCase{"LandscapeOnlyFromTheSecondPage",
                 Landscape + "%%EndComments\n%%Page: 1 1\nshowpage\n%%Page: 2 2\n"
                             "%%PageOrientation: Landscape\nshowpage\n",
                 "", TDocumentKind::PostScript, std::nullopt, 0},
        ScanCase{"PortraitHeaderOverAPage",
                 Landscape + "%%Orientation: Portrait\n%%EndComments\n%%Page: 1 1\n"
                             "%%PageOrientation: Landscape\n",
                 "", TDocumentKind::PostScript, std::nullopt, 0},
        // A figure's marks are its own: its trailer is not the document's.
        ScanCase{"AnEmbeddedFiguresOrientationIsNotTheDocuments",
                 Landscape + "%%Orientation: (atend)\n%%EndComments\n%%Page: 1 1\n"
                             "%%BeginDocument: fig.eps\n%!PS-Adobe-3.0 EPSF-3.0\n"
                             "%%PageOrientation: Landscape\n%%Trailer\n%%Orientation: "
                             "Landscape\n%%EndDocument\nshowpage\n",
                 "%%Trailer\n%%EOF\n", TDocumentKind::PostScript, std::nullopt, 0},
        ScanCase{"Portrait", "%!PS-Adobe-3.0\n%%Orientation: Portrait\n", "",
                 TDocumentKind::PostScript, std::nullopt, 0},
        ScanCase{"Empty", "", "", TDocumentKind::PostScript, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Just the last suffix goes, and the type before it stays: "manual.ps.gz" still ends in ".ps"
// afterwards.
TEST(CompressionSuffixTest, GoesFromTheNameTheInterpreterSees) {
    EXPECT_EQ(WithoutCompressionSuffix("manual.ps.gz"), "manual.ps");
    EXPECT_EQ(WithoutCompressionSuffix("figure.eps.bz2"), "figure.eps");
    EXPECT_EQ(WithoutCompressionSuffix("paper.pdf.xz"), "paper.pdf");
    EXPECT_EQ(WithoutCompressionSuffix("old.ps.Z"), "old.ps");
    EXPECT_EQ(WithoutCompressionSuffix("packed.ps"), "packed.ps");
    // A name that is nothing but a suffix is kept whole, as cutting it would leave an empty name.
    EXPECT_EQ(WithoutCompressionSuffix(".gz"), ".gz");
}

} // namespace
