// Pages delivered by the (fake) library one after the other into one reused buffer, as the
// real library does, read back at once from the page handler and again after the run.
#include "PageFixtures.h"

#include "component/RunContext.h"
#include "component/gsimage.h"
#include "support/FakeLibraryTest.h"
#include "support/Files.h"

#include <cstring>
#include <memory>

namespace {

using pagetest::Content;

// The formats the component may be handed, with their row order and colour tables.
constexpr unsigned Formats[] = {0x30804, 0x10804, 0x30884, 0x32001,
                                0x30801, 0x30401, 0x30101, 0x30802};

pagetest::Page PageFor(unsigned format, int n) {
    const int bits = fakegs::BitsPerPixel(format);
    auto page = pagetest::MakePage(50 + 13 * (n % 5), 140 + n % 7, bits,
                                   n % 4 ? Content::Runs : Content::Random,
                                   format & DISPLAY_BOTTOMFIRST, unsigned(1000 + n));
    // The colours the component means by each index: its table, black beyond it.
    page.palette.fill(0xff000000u);
    const auto table = ColourTable(format);
    const std::size_t used = format == 0x30801 ? 96 : table.size();
    for (std::size_t i = 0; i < used; ++i)
        page.palette[i] = 0xff000000u | (std::uint32_t(table[i].rgbRed) << 16) |
                          (std::uint32_t(table[i].rgbGreen) << 8) | table[i].rgbBlue;
    return page;
}

class DeliveryTest : public FakeLibraryTest {
  protected:
    DeliveryTest() : FFile(FDir.Write("pagestore-delivery.ps", "%!PS\n")) {}

    void Run(std::vector<pagetest::Page>& pages, const std::vector<unsigned>& formats) {
        fakegs::State().onRunFile = [&] {
            fakegs::DisplayOpen();
            // One buffer for the whole run, drawn over for every page.
            fakegs::Image image;
            for (std::size_t i = 0; i < pages.size(); ++i) {
                const auto& p = pages[i];
                if (image.width != p.width || image.height != p.height ||
                    image.format != formats[i])
                    image = fakegs::MakeImage(p.width, p.height, formats[i]);
                EXPECT_EQ(std::size_t(image.raster), p.raster);
                image.bits = p.buffer;
                if (fakegs::DeliverPage(image) < 0)
                    return -100;
                std::fill(image.bits.begin(), image.bits.end(), std::uint8_t(0x3c));
            }
            return 0;
        };
        RenderRun(gs, FFile);
    }

    testsupport::TempDir FDir;
    std::string FFile;
};

// Each page, read from the page handler the moment it is announced, is complete; after
// the run, with the buffer drawn over and the instance gone, every page still is.
TEST_F(DeliveryTest, PagesAreCompleteWhenAnnouncedAndAfterTheRun) {
    std::vector<pagetest::Page> pages;
    std::vector<unsigned> formats;
    for (int n = 0; n < 64; ++n) {
        const unsigned format = Formats[std::size_t(n / 2) % std::size(Formats)];
        formats.push_back(format);
        pages.push_back(PageFor(format, n));
    }
    std::vector<std::string> atOnce;
    gs.SetOnPageGenerated([&](int page) {
        atOnce.push_back(
            pagetest::FirstDifference(pages[std::size_t(page - 1)], *gs.GetPage(page)));
    });
    Run(pages, formats);

    ASSERT_EQ(gs.PageCount(), 64);
    ASSERT_EQ(atOnce.size(), 64u);
    for (int n = 1; n <= 64; ++n) {
        EXPECT_EQ(atOnce[std::size_t(n - 1)], "") << "page " << n << " when announced";
        EXPECT_EQ(pagetest::FirstDifference(pages[std::size_t(n - 1)], *gs.GetPage(n)), "")
            << "page " << n << " after the run";
    }

    // Clearing frees the store; the next run numbers from 1 again.
    gs.ClearPages();
    EXPECT_EQ(gs.StoredBytes(), 0u);
    EXPECT_FALSE(gs.GetPage(1));
    std::vector<pagetest::Page> one{PageFor(0x30804, 99)};
    gs.SetOnPageGenerated(nullptr);
    Run(one, {0x30804});
    EXPECT_EQ(gs.PageCount(), 1);
    EXPECT_EQ(pagetest::FirstDifference(one[0], *gs.GetPage(1)), "");
}

// As the real library does it: the buffer comes from the component's allocator, pages are
// finished with showpage (flush set), and the library draws the next page over the buffer
// right after (and reads its row pointers, kept after the rows). While the handler runs the buffer
// still holds the page; the row pointers the library keeps after the rows stay as they were; every
// page is exact at once and after the run, also across a change of page size (a new buffer).
TEST_F(DeliveryTest, PagesMovedOutOfTheComponentsBuffersAreComplete) {
    std::vector<pagetest::Page> pages;
    for (int n = 0; n < 40; ++n)
        pages.push_back(pagetest::MakePage(n < 20 ? 160 : 97, n < 20 ? 120 : 210, 24,
                                           n % 3 ? Content::Runs : Content::Random, true,
                                           unsigned(5000 + n)));
    // Every third page is read from the handler (coded then, from the buffer); the others
    // are moved out and coded in the background.
    std::vector<std::string> atOnce;
    std::vector<bool> bufferHeld;
    gs.SetOnPageGenerated([&](int page) {
        const auto& p = pages[std::size_t(page - 1)];
        bufferHeld.push_back(std::memcmp(CurrentImage.image, p.buffer.data(), p.buffer.size()) ==
                             0);
        atOnce.push_back(page % 3 ? "" : pagetest::FirstDifference(p, *gs.GetPage(page)));
    });
    fakegs::State().onRunFile = [&] {
        fakegs::DisplayOpen();
        std::unique_ptr<fakegs::LibraryBuffer> buffer;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const auto& p = pages[i];
            fakegs::Image image = fakegs::MakeImage(p.width, p.height, 0x30804);
            if (!buffer || buffer->RowBytes() != p.buffer.size()) {
                buffer.reset();
                buffer = std::make_unique<fakegs::LibraryBuffer>(image);
            }
            image.bits = p.buffer;
            if (fakegs::DeliverPage(*buffer, image, 1) < 0)
                return -100;
            if (!buffer->PointersIntact())
                ADD_FAILURE() << "page " << i + 1 << ": the bytes beside the rows changed";
            // The next page's erasing and drawing.
            std::memset(buffer->Data(), 0x3c, buffer->RowBytes());
        }
        return 0;
    };
    RenderRun(gs, FFile);

    ASSERT_EQ(gs.PageCount(), 40);
    for (int n = 1; n <= 40; ++n) {
        EXPECT_TRUE(bufferHeld[std::size_t(n - 1)])
            << "page " << n << ": buffer changed under the handler";
        EXPECT_EQ(atOnce[std::size_t(n - 1)], "") << "page " << n << " when announced";
        EXPECT_EQ(pagetest::FirstDifference(pages[std::size_t(n - 1)], *gs.GetPage(n)), "")
            << "page " << n << " after the run";
    }
}

} // namespace
