// Find's boxes against the ink of the page the page run draws: one word at a known place,
// drawn the way each kind of producer draws its pages, found in the text run's text and
// its box scaled to the page's resolution, plain and smoothed.
#include "support/BoxInk.h"
#include "support/Files.h"
#include "support/Pictures.h"
#include "support/ProcessState.h"
#include "support/TextDocuments.h"

#include "component/GhostScript.h"
#include "component/text/TextRun.h"
#include "component/text/TextSearch.h"
#include "platform/Screen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pstext;

// "Baggy" in Times-Roman at 30 points: a capital, and letters that reach below the line.
constexpr const char* Word = "Baggy";

// groff: units of 1/72000 inch, y down from the top of a 400 x 300 page, fonts made upside
// down to stand upright in that space.
const std::string Groffish = "%!PS-Adobe-3.0\n%%Creator: groff version 1.22.4\n%%Pages: 1\n"
                             "%%EndComments\n<< /PageSize [400 300] >> setpagedevice\n"
                             "%%Page: 1 1\n0 300 translate 72 72000 div dup neg scale\n"
                             "/Times-Roman findfont [30000 0 0 -30000 0 0] makefont setfont\n"
                             "72000 100000 moveto (Baggy) show showpage\n%%EOF\n";

// dvips: 600 units an inch, the origin an inch in from the top left, y going down.
const std::string Dvipsish =
    "%!PS-Adobe-2.0\n%%Creator: dvips(k) 5.999\n%%Pages: 1\n%%EndComments\n"
    "<< /PageSize [400 300] >> setpagedevice\n/Resolution 600 def /VResolution 600 def\n"
    "%%Page: 1 1\n72 228 translate 72 Resolution div 72 VResolution div neg scale\n"
    "/Times-Roman findfont [250 0 0 -250 0 0] makefont setfont\n"
    "0 200 moveto (Baggy) show showpage\n%%EOF\n";

// A PDF converter's page: its own size, the crop box's corner moved to the origin and
// clipped, the word placed by xyshow.
const std::string Converted = textfixture::ConvertedWord(122, 200, "Baggy");

// Landscape: drawn on a portrait page of 300 x 400, which the runs turn upright.
const std::string Landscape =
    "%!PS-Adobe-3.0\n%%Creator: dvips(k) 5.999\n%%Orientation: Landscape\n%%Pages: 1\n"
    "%%EndComments\n<< /PageSize [300 400] >> setpagedevice\n%%Page: 1 1\n"
    "/Times-Roman findfont 30 scalefont setfont 72 200 moveto (Baggy) show showpage\n%%EOF\n";

// An EPS figure whose bounding box lies away from the origin: the page is the box.
const std::string Figure = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 100 100 300 250\n"
                           "/Times-Roman findfont 30 scalefont setfont 130 180 moveto "
                           "(Baggy) show\n";

struct PlaceCase {
    const char* Name;
    const std::string* Document;
    const char* FileName;
    int Dpi;
    bool Smooth;
    friend void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.Name; }
};

class BoxPlacement : public ::testing::TestWithParam<PlaceCase> {
  protected:
    // The page the page run draws, as plain pixels.
    testsupport::Picture Render(const std::string& path, int dpi, bool smooth) {
        platform::OverrideScreenColourDepth(24);
        TGhostScript gs;
        gs.SetResolution(dpi);
        gs.SetSmooth(smooth);
        RenderRun(gs, path);
        EXPECT_EQ(gs.PageCount(), 1);
        return testsupport::FromBitmap(*gs.GetPage(1));
    }

    testsupport::ProcessState state;
    testsupport::TempDir dir;
    testsupport::TempDir folder;
};

TEST_P(BoxPlacement, TheBoxLiesOverTheWordsInk) {
    const PlaceCase& c = GetParam();
    const std::string path = dir.Write(c.FileName, *c.Document);
    const TTextIndex text(ReadFileText(path, folder.Path().string()));
    EXPECT_EQ(text.PagesWithoutPlaces(), 0);
    const std::vector<TMatch> matches = text.FindAll(Word);
    ASSERT_EQ(matches.size(), 1u);
    ASSERT_EQ(matches[0].Boxes.size(), 1u);
    const double scale = double(c.Dpi) / text.Dpi();
    const QRectF& found = matches[0].Boxes[0];
    const QRectF box(found.x() * scale, found.y() * scale, found.width() * scale,
                     found.height() * scale);

    const testsupport::TInk ink = testsupport::TInk::FromPicture(Render(path, c.Dpi, c.Smooth));
    const QRect word = ink.Bounds();
    ASSERT_FALSE(word.isEmpty());
    // The word's ink lies in the box (all but the tip of a descender), and fills most of it.
    const double wordArea = double(word.width()) * word.height();
    const QRectF both = box.adjusted(-1, -1, 1, 1).intersected(QRectF(word)); // a pixel of rounding
    EXPECT_GT(both.width() * both.height() / wordArea, 0.95)
        << "box " << box.x() << "," << box.y() << " " << box.width() << "x" << box.height()
        << ", ink " << word.x() << "," << word.y() << " " << word.width() << "x" << word.height();
    EXPECT_GT(testsupport::ShareCovered(box, word), 0.6);
    EXPECT_TRUE(ink.Cover(box).Mostly());
}

INSTANTIATE_TEST_SUITE_P(
    Producers, BoxPlacement,
    ::testing::Values(PlaceCase{"Groff_75dpi", &Groffish, "groff.ps", 75, false},
                      PlaceCase{"Groff_600dpi", &Groffish, "groff.ps", 600, false},
                      PlaceCase{"Groff_smoothed_100dpi", &Groffish, "groff.ps", 100, true},
                      PlaceCase{"Dvips_75dpi", &Dvipsish, "dvips.ps", 75, false},
                      PlaceCase{"Dvips_33dpi", &Dvipsish, "dvips.ps", 33, false},
                      PlaceCase{"Converted_75dpi", &Converted, "converted.ps", 75, false},
                      PlaceCase{"Converted_smoothed_150dpi", &Converted, "converted.ps", 150, true},
                      PlaceCase{"Converted_1200dpi", &Converted, "converted.ps", 1200, false},
                      PlaceCase{"Landscape_75dpi", &Landscape, "wide.ps", 75, false},
                      PlaceCase{"Landscape_smoothed_120dpi", &Landscape, "wide.ps", 120, true},
                      PlaceCase{"Eps_75dpi", &Figure, "figure.eps", 75, false},
                      PlaceCase{"Eps_250dpi", &Figure, "figure.eps", 250, false}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
