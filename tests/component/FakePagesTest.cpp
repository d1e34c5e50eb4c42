// The image description, the page transfer and the page store, driven through the
// display callbacks of the fake library.
#include "support/Errors.h"
#include "support/FakeLibraryTest.h"
#include "support/Files.h"
#include "support/Fixtures.h"

#include "component/gsimage.h"
#include "platform/Exception.h"

#include <algorithm>
#include <climits>

namespace {

using ::testing::ElementsAre;
using testsupport::ErrorOf;
using testsupport::Rgb;

// --- ImageSize: the header for each display format -------------------------------------

struct HeaderCase {
    const char* name;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
    unsigned int format;
    bool accepted;
    int bits;    // -1: left as it was
    int colours; // -1: left as they were
};

class ImageSizeTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ImageSizeTest, Header) {
    const HeaderCase& c = GetParam();
    // Earlier values, to show what a format leaves alone.
    auto& h = CurrentImage.header;
    h.biBitCount = 13;
    h.biClrUsed = h.biClrImportant = 7;
    h.biCompression = 9;
    h.biSizeImage = 11;
    h.biXPelsPerMeter = h.biYPelsPerMeter = 5;
    h.biPlanes = 0;
    unsigned char buffer[1] = {0};

    EXPECT_EQ(ImageSize(10, 20, 32, c.format, buffer), c.accepted);

    // Always stored.
    EXPECT_EQ(CurrentImage.raster, 32);
    EXPECT_EQ(CurrentImage.format, c.format);
    EXPECT_EQ(CurrentImage.image, buffer);
    EXPECT_EQ(h.biWidth, 10);
    EXPECT_EQ(h.biHeight, 20);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, c.bits < 0 ? 13 : c.bits);
    EXPECT_EQ(h.biClrUsed, c.colours < 0 ? 7u : unsigned(c.colours));
    EXPECT_EQ(h.biClrImportant, h.biClrUsed);
    const bool reset = c.accepted;
    EXPECT_EQ(h.biCompression, reset ? 0u : 9u);
    EXPECT_EQ(h.biSizeImage, reset ? 0u : 11u);
    EXPECT_EQ(h.biXPelsPerMeter, reset ? 0 : 5);
    EXPECT_EQ(h.biYPelsPerMeter, reset ? 0 : 5);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageSizeTest,
    ::testing::Values(
        HeaderCase{"Rgb24", 0x30804, true, 24, 0}, HeaderCase{"Native8", 0x30801, true, 8, 96},
        HeaderCase{"Native1", 0x30101, true, 1, 2}, HeaderCase{"Native4", 0x30401, true, 4, 16},
        HeaderCase{"Native16", 0x32001, true, 16, 0},
        HeaderCase{"Native16BigEndian", 0x22001, true, 24, 0},
        HeaderCase{"Native2", 0x30201, false, -1, -1}, HeaderCase{"Gray1", 0x30102, true, 1, 2},
        HeaderCase{"Gray4", 0x30402, true, 4, 16}, HeaderCase{"Gray8", 0x30802, true, 8, 256},
        HeaderCase{"Gray16", 0x32002, false, -1, -1},
        HeaderCase{"RgbUnusedLast", 0x30884, true, 32, 0},
        HeaderCase{"RgbUnusedLastBigEndian", 0x20884, true, 24, 0},
        HeaderCase{"RgbUnusedFirst", 0x30844, true, 24, 0},
        HeaderCase{"Rgb16", 0x32004, false, -1, -1}, HeaderCase{"Cmyk8", 0x30808, true, 24, 0},
        HeaderCase{"Cmyk1", 0x30108, true, 24, 0},
        HeaderCase{"NoColourClass", 0x30800, true, -1, -1},
        HeaderCase{"TwoColourClasses", 0x30803, true, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageOpenTest, ResetsTheImageButKeepsTheRestOfTheHeader) {
    unsigned char buffer[1] = {0};
    ImageSize(10, 20, 32, 0x30801, buffer);
    CurrentImage.colourEntry.rgbRed = 7;
    CurrentImage.header.biSize = 0;
    int handle = 0, device = 0;
    ImageOpen(&handle, &device);
    EXPECT_EQ(CurrentImage.handle, &handle);
    EXPECT_EQ(CurrentImage.device, &device);
    EXPECT_EQ(CurrentImage.raster, 0);
    EXPECT_EQ(CurrentImage.format, 0u);
    EXPECT_EQ(CurrentImage.image, nullptr);
    EXPECT_EQ(CurrentImage.header.biWidth, 0);
    EXPECT_EQ(CurrentImage.header.biHeight, 0);
    EXPECT_EQ(CurrentImage.header.biSize, 40u);
    EXPECT_EQ(CurrentImage.colourEntry.rgbRed, 0);
    EXPECT_EQ(CurrentImage.header.biBitCount, 8);
    EXPECT_EQ(CurrentImage.header.biClrUsed, 96u);
}

// --- The transfer of each format into a page bitmap ------------------------------------

struct PixelCode {
    std::uint32_t code;   // the pixel as the library writes it
    std::uint32_t colour; // what the page must show
};

struct TransferCase {
    const char* name;
    friend void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }
    unsigned int format;
    int width;
    int extraRaster; // bytes beyond the library's usual row padding
    std::vector<PixelCode> codes;
};

void PutPixel(fakegs::Image& image, int x, int row, std::uint32_t code) {
    std::uint8_t* p = image.bits.data() + std::size_t(row) * std::size_t(image.raster);
    switch (fakegs::BitsPerPixel(image.format)) {
    case 1:
        p[x / 8] = std::uint8_t((p[x / 8] & ~(0x80 >> (x % 8))) | (code ? 0x80 >> (x % 8) : 0));
        break;
    case 4:
        p[x / 2] = std::uint8_t(x % 2 ? (p[x / 2] & 0xf0) | code : (p[x / 2] & 0x0f) | (code << 4));
        break;
    case 8:
        p[x] = std::uint8_t(code);
        break;
    case 16: // little-endian words
        p[2 * x] = std::uint8_t(code);
        p[2 * x + 1] = std::uint8_t(code >> 8);
        break;
    case 24: // 0xRRGGBB written blue first
        p[3 * x] = std::uint8_t(code);
        p[3 * x + 1] = std::uint8_t(code >> 8);
        p[3 * x + 2] = std::uint8_t(code >> 16);
        break;
    case 32:
        p[4 * x] = std::uint8_t(code);
        p[4 * x + 1] = std::uint8_t(code >> 8);
        p[4 * x + 2] = std::uint8_t(code >> 16);
        p[4 * x + 3] = 0x5a; // unused
        break;
    }
}

// Runs a file through the fake library, which delivers `images` as pages.
void RunPages(TGhostScript& gs, std::vector<fakegs::Image>& images, bool clearFirst = true) {
    testsupport::TempDir dir;
    const std::string path = dir.Write("doc.ps", "%!PS\n");
    fakegs::State().onRunFile = [&images] {
        fakegs::DisplayOpen();
        for (auto& image : images)
            if (fakegs::DeliverPage(image) < 0)
                return -100;
        return 0;
    };
    gs.OpenInstance();
    gs.InitInstance();
    try {
        gs.RunFile(path, clearFirst);
    } catch (...) {
        gs.ExitInstance();
        gs.CloseInstance();
        throw;
    }
    gs.ExitInstance();
    gs.CloseInstance();
}

class PageTransferTest : public FakeLibraryParamTest<TransferCase> {};

// Every pixel of a page whose rows are padded beyond their size lands in its place with
// the colour the library means by its code.
TEST_P(PageTransferTest, EveryPixelInPlace) {
    const TransferCase& c = GetParam();
    const int height = 5;
    const int n = int(c.codes.size());
    fakegs::Image image = fakegs::MakeImage(c.width, height, c.format);
    if (c.extraRaster) {
        image = fakegs::MakeImage(c.width, height, c.format, image.raster + c.extraRaster);
    }
    const bool bottomFirst = c.format & DISPLAY_BOTTOMFIRST;
    auto codeAt = [n](int x, int y) { return (x + 3 * y) % n; };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < c.width; ++x)
            PutPixel(image, x, bottomFirst ? height - 1 - y : y, c.codes[codeAt(x, y)].code);

    std::vector<fakegs::Image> pages{image};
    RunPages(gs, pages);

    ASSERT_EQ(gs.PageCount(), 1);
    const auto page = gs.GetPage(1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->Width(), c.width);
    ASSERT_EQ(page->Height(), height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < c.width; ++x)
            ASSERT_EQ(page->ConstScanLine(y)[x], c.codes[codeAt(x, y)].colour)
                << "x " << x << " y " << y << " code " << std::hex << c.codes[codeAt(x, y)].code;
}

const PixelCode White{0, Rgb(255, 255, 255)};

INSTANTIATE_TEST_SUITE_P(
    Formats, PageTransferTest,
    ::testing::Values(
        TransferCase{"Native1", 0x30101, 13, 0, {{0, Rgb(255, 255, 255)}, {1, Rgb(0, 0, 0)}}},
        TransferCase{"Native1WideRaster",
                     0x30101,
                     70,
                     8,
                     {{0, Rgb(255, 255, 255)}, {1, Rgb(0, 0, 0)}, {1, Rgb(0, 0, 0)}}},
        // The indices the library uses: black, the bright colours and white.
        TransferCase{"Native4",
                     0x30401,
                     13,
                     0,
                     {{0x0, Rgb(0, 0, 0)},
                      {0x9, Rgb(0, 0, 255)},
                      {0xa, Rgb(0, 255, 0)},
                      {0xb, Rgb(0, 255, 255)},
                      {0xc, Rgb(255, 0, 0)},
                      {0xd, Rgb(255, 0, 255)},
                      {0xe, Rgb(255, 255, 0)},
                      {0xf, Rgb(255, 255, 255)}}},
        TransferCase{"Native8",
                     0x30801,
                     13,
                     0,
                     {{0x30, Rgb(255, 0, 0)},
                      {0x0c, Rgb(0, 255, 0)},
                      {0x03, Rgb(0, 0, 255)},
                      {0x34, Rgb(255, 85, 0)},
                      {0x15, Rgb(85, 85, 85)},
                      {0x2a, Rgb(170, 170, 170)},
                      {0x40, Rgb(0, 0, 0)},
                      {0x4f, Rgb(123, 123, 123)},
                      {0x5f, Rgb(255, 255, 255)}}},
        TransferCase{"Native8WideRaster",
                     0x30801,
                     9,
                     24,
                     {{0x30, Rgb(255, 0, 0)}, {0x5f, Rgb(255, 255, 255)}}},
        TransferCase{"Native16",
                     0x32001,
                     13,
                     0,
                     {{0x7c00, Rgb(255, 0, 0)},
                      {0x03e0, Rgb(0, 255, 0)},
                      {0x001f, Rgb(0, 0, 255)},
                      {0x7fff, Rgb(255, 255, 255)},
                      {0x0000, Rgb(0, 0, 0)},
                      {0x3def, Rgb(123, 123, 123)}}},
        TransferCase{"Rgb24",
                     0x30804,
                     13,
                     0,
                     {{0xff0000, Rgb(255, 0, 0)},
                      {0x00ff00, Rgb(0, 255, 0)},
                      {0x0000ff, Rgb(0, 0, 255)},
                      {0x123456, Rgb(0x12, 0x34, 0x56)},
                      {0xffffff, Rgb(255, 255, 255)}}},
        TransferCase{"Rgb24WideRaster",
                     0x30804,
                     7,
                     40,
                     {{0x123456, Rgb(0x12, 0x34, 0x56)}, {0xfedcba, Rgb(0xfe, 0xdc, 0xba)}}},
        TransferCase{
            "Rgb24TopFirst",
            0x10804,
            13,
            0,
            {{0xff0000, Rgb(255, 0, 0)}, {0x0000ff, Rgb(0, 0, 255)}, {0x010203, Rgb(1, 2, 3)}}},
        TransferCase{
            "Rgb32",
            0x30884,
            13,
            0,
            {{0xff0000, Rgb(255, 0, 0)}, {0x123456, Rgb(0x12, 0x34, 0x56)}, {0, Rgb(0, 0, 0)}}},
        TransferCase{"Gray8",
                     0x30802,
                     13,
                     0,
                     {{0, Rgb(0, 0, 0)}, {128, Rgb(128, 128, 128)}, {255, Rgb(255, 255, 255)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The page store --------------------------------------------------------------------

// A solid page in 24 bits.
fakegs::Image Solid(int width, int height, std::uint32_t rgb) {
    fakegs::Image image = fakegs::MakeImage(width, height, 0x30804);
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            PutPixel(image, x, row, rgb);
    return image;
}

std::uint32_t Colour(const platform::TBitmap& page) {
    return page.ConstScanLine(0)[0];
}

class PageStoreTest : public FakeLibraryTest {
  protected:
    PageStoreTest() {
        gs.SetOnPageGenerated([this](int page) {
            generated.push_back(page);
            // While the handler runs, the image still describes the library's buffer.
            seen.push_back({CurrentImage.image, CurrentImage.raster, CurrentImage.format,
                            CurrentImage.header.biWidth, CurrentImage.header.biHeight});
        });
    }

    struct Seen {
        const unsigned char* image;
        int raster;
        unsigned int format;
        int width, height;
    };
    std::vector<int> generated;
    std::vector<Seen> seen;
};

TEST_F(PageStoreTest, PagesInOrderAndNumberedFromOne) {
    std::vector<fakegs::Image> pages{Solid(4, 3, 0xff0000), Solid(6, 2, 0x00ff00),
                                     Solid(5, 5, 0x0000ff)};
    RunPages(gs, pages);

    EXPECT_THAT(generated, ElementsAre(1, 2, 3));
    EXPECT_EQ(gs.PageCount(), 3);
    EXPECT_EQ(gs.PageCount(), 3);
    const std::uint32_t colours[] = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255)};
    for (int n = 1; n <= 3; ++n) {
        const auto page = gs.GetPage(n);
        ASSERT_TRUE(page) << n;
        EXPECT_EQ(page->Width(), pages[std::size_t(n - 1)].width);
        EXPECT_EQ(page->Height(), pages[std::size_t(n - 1)].height);
        EXPECT_EQ(Colour(*page), colours[n - 1]);
        const Seen& s = seen[std::size_t(n - 1)];
        EXPECT_EQ(s.image, pages[std::size_t(n - 1)].bits.data());
        EXPECT_EQ(s.raster, pages[std::size_t(n - 1)].raster);
        EXPECT_EQ(s.format, 0x30804u);
        EXPECT_EQ(s.width, pages[std::size_t(n - 1)].width);
        EXPECT_EQ(s.height, pages[std::size_t(n - 1)].height);
    }
    EXPECT_FALSE(gs.GetPage(4));
    EXPECT_EQ(ErrorOf([&] { gs.GetPage(0); }), "List index out of bounds (-1)");
}

TEST_F(PageStoreTest, ASecondRunWithClearingNumbersFromOneAgain) {
    std::vector<fakegs::Image> first{Solid(4, 3, 0xff0000), Solid(4, 3, 0xff0000),
                                     Solid(4, 3, 0xff0000)};
    RunPages(gs, first);
    gs.CurrentPage = 2;
    std::vector<fakegs::Image> second{Solid(2, 2, 0x00ff00), Solid(2, 2, 0x0000ff)};
    generated.clear();
    RunPages(gs, second);

    EXPECT_THAT(generated, ElementsAre(1, 2));
    EXPECT_EQ(gs.PageCount(), 2);
    EXPECT_EQ(gs.PageCount(), 2);
    EXPECT_EQ(gs.CurrentPage, 0);
    EXPECT_EQ(Colour(*gs.GetPage(1)), Rgb(0, 255, 0));
    EXPECT_EQ(Colour(*gs.GetPage(2)), Rgb(0, 0, 255));
    EXPECT_FALSE(gs.GetPage(3));
}

TEST_F(PageStoreTest, ARunWithoutClearingContinuesTheNumbering) {
    std::vector<fakegs::Image> first{Solid(4, 3, 0xff0000)};
    RunPages(gs, first);
    std::vector<fakegs::Image> second{Solid(2, 2, 0x00ff00), Solid(2, 2, 0x0000ff)};
    RunPages(gs, second, false);

    EXPECT_THAT(generated, ElementsAre(1, 2, 3));
    EXPECT_EQ(gs.PageCount(), 3);
    EXPECT_EQ(Colour(*gs.GetPage(1)), Rgb(255, 0, 0));
    EXPECT_EQ(Colour(*gs.GetPage(3)), Rgb(0, 0, 255));
}

TEST_F(PageStoreTest, AFileWithoutPagesLeavesTheStoreEmpty) {
    std::vector<fakegs::Image> none;
    RunPages(gs, none);
    EXPECT_EQ(gs.PageCount(), 0);
    EXPECT_FALSE(gs.GetPage(1));
    EXPECT_THAT(generated, ::testing::IsEmpty());
}

TEST_F(PageStoreTest, ClearPages) {
    std::vector<fakegs::Image> pages{Solid(4, 3, 0xff0000), Solid(4, 3, 0xff0000)};
    RunPages(gs, pages);
    gs.CurrentPage = 2;
    gs.ClearPages();
    EXPECT_EQ(gs.PageCount(), 0);
    EXPECT_EQ(gs.PageCount(), 0);
    EXPECT_EQ(gs.CurrentPage, 0);
    EXPECT_FALSE(gs.GetPage(1));
}

// The pages stay after the instance is gone, and hold their own pixels: the library's
// buffer may be reused or freed.
TEST_F(PageStoreTest, PagesOwnTheirPixels) {
    std::vector<fakegs::Image> pages{Solid(4, 3, 0xff0000)};
    RunPages(gs, pages);
    std::fill(pages[0].bits.begin(), pages[0].bits.end(), 0);
    pages.clear();
    EXPECT_EQ(Colour(*gs.GetPage(1)), Rgb(255, 0, 0));
}

// --- The end of a page: moved out of the buffer, or read where it is ---------------------

struct EndCase {
    const char* name;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
    bool componentsBuffer; // the library took its buffer from the component's allocator
    int flush;             // 1: showpage, 0: copypage
    bool moved;            // the page's memory leaves the buffer
};

class PageEndTest : public FakeLibraryParamTest<EndCase> {};

// While the page handler runs the buffer holds the page. A page finished with showpage in
// one of the component's buffers then moves out of it, a spare taking its place and the
// library's row pointers kept; any other page stays where it is, for the library to go on
// drawing (copypage) or to draw over. Either way every page is exact after the run, with
// the buffer drawn over after each page.
TEST_P(PageEndTest, PagesAreExactWhereverTheyWent) {
    const EndCase& c = GetParam();
    const std::uint32_t rgb[] = {0xff0000, 0x00ff00, 0x0000ff, 0x808080, 0x123456};
    std::vector<fakegs::Image> pages;
    for (const std::uint32_t colour : rgb)
        pages.push_back(Solid(6, 4, colour));
    std::vector<bool> heldInHandler, heldAfter, pointersKept;
    gs.SetOnPageGenerated([&](int page) {
        const auto& bits = pages[std::size_t(page - 1)].bits;
        heldInHandler.push_back(std::equal(bits.begin(), bits.end(), CurrentImage.image));
    });
    fakegs::State().onRunFile = [&] {
        fakegs::DisplayOpen();
        if (c.componentsBuffer) {
            fakegs::LibraryBuffer buffer(pages[0]);
            for (const auto& page : pages) {
                if (fakegs::DeliverPage(buffer, page, c.flush) < 0)
                    return -100;
                heldAfter.push_back(std::equal(page.bits.begin(), page.bits.end(), buffer.Data()));
                pointersKept.push_back(buffer.PointersIntact());
                std::fill(buffer.Data(), buffer.Data() + buffer.RowBytes(), std::uint8_t(0x3c));
            }
            return 0;
        }
        fakegs::Image image = pages[0];
        for (const auto& page : pages) {
            image.bits = page.bits;
            if (fakegs::DeliverPage(image, c.flush) < 0)
                return -100;
            heldAfter.push_back(image.bits == page.bits);
            pointersKept.push_back(true);
            std::fill(image.bits.begin(), image.bits.end(), std::uint8_t(0x3c));
        }
        return 0;
    };
    testsupport::TempDir dir;
    RenderRun(gs, dir.Write("doc.ps", "%!PS\n"));

    ASSERT_EQ(gs.PageCount(), 5);
    EXPECT_EQ(heldInHandler, std::vector<bool>(5, true));
    EXPECT_EQ(heldAfter, std::vector<bool>(5, !c.moved));
    EXPECT_EQ(pointersKept, std::vector<bool>(5, true));
    for (int n = 1; n <= 5; ++n) {
        const auto page = gs.GetPage(n);
        EXPECT_EQ(page->Width(), 6) << "page " << n;
        EXPECT_EQ(page->Height(), 4) << "page " << n;
        EXPECT_EQ(Colour(*page), 0xff000000u | rgb[n - 1]) << "page " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PageEndTest,
                         ::testing::Values(EndCase{"ShowpageInTheComponentsBuffer", true, 1, true},
                                           EndCase{"CopypageInTheComponentsBuffer", true, 0, false},
                                           EndCase{"ShowpageInTheLibrarysBuffer", false, 1, false},
                                           EndCase{"CopypageInTheLibrarysBuffer", false, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Pages too large for memory --------------------------------------------------------

struct HugeCase {
    const char* name;
    std::function<int(fakegs::Image&)> deliver; // the huge page, as the library hands it over
    friend void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }
};

class HugePageTest : public FakeLibraryParamTest<HugeCase> {};

// The size is refused: the library keeps its old buffer and draws the huge page into it at
// the old size, and the run goes on. The user learns of it with its size, every page is
// kept, and the instance is ended.
TEST_P(HugePageTest, IsReportedAndTheRunGoesOnAtTheOldSize) {
    const HugeCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.Write("doc.ps", "%!PS\n");
    fakegs::Image first = Solid(4, 3, 0xff0000);
    fakegs::Image huge;
    huge.width = huge.height = INT_MAX;
    huge.raster = INT_MAX;
    huge.format = 0x30804;
    huge.bits.assign(16, 0); // never to be read
    fakegs::Image after = Solid(4, 3, 0x0000ff);
    fakegs::State().onRunFile = [&] {
        fakegs::DisplayOpen();
        fakegs::DeliverPage(first);
        if (c.deliver(huge) < 0)
            return -100;
        fakegs::DeliverPage(after);
        return 0;
    };
    std::vector<int> generated;
    gs.SetOnPageGenerated([&](int page) { generated.push_back(page); });

    EXPECT_EQ(ErrorOf([&] { RenderRun(gs, path); }),
              "Page 2 is too large to display (2147483647 x 2147483647 pixels).");
    EXPECT_THAT(generated, ElementsAre(1, 2, 3));
    ASSERT_EQ(gs.PageCount(), 3);
    // Page 2 is what the old buffer holds: this fake draws nothing new into it.
    const std::uint32_t colours[] = {Rgb(255, 0, 0), Rgb(255, 0, 0), Rgb(0, 0, 255)};
    for (int n = 1; n <= 3; ++n) {
        const auto page = gs.GetPage(n);
        EXPECT_EQ(page->Width(), 4) << "page " << n;
        EXPECT_EQ(page->Height(), 3) << "page " << n;
        EXPECT_EQ(Colour(*page), colours[n - 1]) << "page " << n;
    }
    EXPECT_EQ(fakegs::LiveInstances(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HugePageTest,
                         ::testing::Values(
                             // The library offers a buffer of the size.
                             HugeCase{"WithBuffer",
                                      [](fakegs::Image& i) { return fakegs::DeliverPage(i); }},
                             // The library could not make its buffer: it announces the size, sends
                             // no buffer and still ends the page.
                             HugeCase{"NoBuffer",
                                      [](fakegs::Image& i) {
                                          fakegs::DisplayPresize(i.width, i.height, i.raster,
                                                                 i.format);
                                          return fakegs::DisplayPage();
                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The library accepted a size but could not make its buffer: it sends no buffer and still
// ends the page. Nothing unhanded is read, the page is kept blank at the old size, and the
// user is told.
TEST_F(PageStoreTest, APageWhoseBufferNeverCameIsToldAndKeptBlank) {
    testsupport::TempDir dir;
    const std::string path = dir.Write("doc.ps", "%!PS\n");
    fakegs::Image first = Solid(4, 3, 0xff0000);
    fakegs::Image after = Solid(4, 3, 0x0000ff);
    fakegs::State().onRunFile = [&] {
        fakegs::DisplayOpen();
        fakegs::DeliverPage(first);
        std::fill(first.bits.begin(), first.bits.end(), 0); // the library freed it
        fakegs::DisplayPresize(8, 8, 32, 0x30804);
        fakegs::DisplayPage();
        fakegs::DeliverPage(after);
        return 0;
    };

    EXPECT_EQ(ErrorOf([&] { RenderRun(gs, path); }),
              "Page 2 could not be drawn: not enough memory.");
    EXPECT_THAT(generated, ElementsAre(1, 2, 3));
    EXPECT_EQ(Colour(*gs.GetPage(1)), Rgb(255, 0, 0));
    EXPECT_EQ(Colour(*gs.GetPage(2)), Rgb(255, 255, 255));
    EXPECT_EQ(Colour(*gs.GetPage(3)), Rgb(0, 0, 255));
    EXPECT_EQ(fakegs::LiveInstances(), 0);
}

} // namespace
