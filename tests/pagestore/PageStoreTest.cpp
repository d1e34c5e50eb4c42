// The page store: numbering, index errors, replacing and freeing pages, the decoded copy
// of the page asked for last, and pages read while others are being stored.
#include "PageFixtures.h"

#include "component/store/PageStore.h"
#include "component/store/WorkerPool.h"
#include "support/Errors.h"
#include "support/StoreProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using pagetest::Content;
using pagetest::MakePage;
using pagetest::Page;
using testsupport::ErrorOf;

std::vector<Page> SomePages(int n, int bits = 24) {
    std::vector<Page> pages;
    for (int i = 0; i < n; ++i)
        pages.push_back(MakePage(30 + 7 * i, 20 + 5 * i, bits,
                                 i % 2 ? Content::Runs : Content::Random, true, unsigned(i)));
    return pages;
}

// A move for Finish that hands the page over to `copy` (the page's bytes) and keeps it
// alive until the page is coded.
TPageStore::TMove MoveTo(std::shared_ptr<std::vector<std::uint8_t>> copy) {
    return [copy](pagecodec::TPageSource& s) -> std::shared_ptr<const void> {
        s.bits = copy->data();
        return copy;
    };
}

// Stores `page` after the last one and answers its number.
int Append(TPageStore& store, const pagecodec::TPageSource& page) {
    const int index = store.Count();
    store.Put(index, page);
    return index + 1;
}

// A bitmap as a page source: 32-bit pixels, top row first.
pagecodec::TPageSource SourceOf(const platform::TBitmap& page) {
    pagecodec::TPageSource source;
    const QImage& image = page.Image();
    source.bits = image.constBits();
    source.raster = std::size_t(image.bytesPerLine());
    source.width = image.width();
    source.height = image.height();
    source.bitsPerPixel = 32;
    return source;
}

class PageStoreTest : public ::testing::Test {
  protected:
    TPageStore store;
    TPageStoreProbe probe{store};
};

TEST_F(PageStoreTest, PagesAreNumberedInOrderAndReadBackExactly) {
    const auto pages = SomePages(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Append(store, pages[std::size_t(i)].Source()), i + 1);
    EXPECT_EQ(store.Count(), 4);
    for (int i : {2, 0, 3, 1}) {
        const Page& p = pages[std::size_t(i)];
        EXPECT_EQ(store.Width(i), p.width);
        EXPECT_EQ(store.Height(i), p.height);
        EXPECT_EQ(pagetest::FirstDifference(p, store.At(i)), "") << "page " << i + 1;
    }
}

// Outside the range the store raises the list's index error, as the plain list did.
TEST_F(PageStoreTest, IndexErrorsOutsideTheRange) {
    Append(store, SomePages(1)[0].Source());
    EXPECT_EQ(ErrorOf([&] { store.At(-1); }), "List index out of bounds (-1)");
    EXPECT_EQ(ErrorOf([&] { store.At(1); }), "List index out of bounds (1)");
    EXPECT_EQ(ErrorOf([&] { store.Width(-1); }), "List index out of bounds (-1)");
    EXPECT_EQ(ErrorOf([&] { store.Height(5); }), "List index out of bounds (5)");
    EXPECT_EQ(ErrorOf([&] { store.Put(2, SomePages(1)[0].Source()); }),
              "List index out of bounds (2)");
}

// Storing over a page, even the one decoded last, shows the new page; storing at the end
// appends.
TEST_F(PageStoreTest, PutReplacesOrAppends) {
    const auto pages = SomePages(3);
    Append(store, pages[0].Source());
    Append(store, pages[1].Source());
    const platform::TBitmap before = store.At(1);
    store.Put(1, pages[2].Source());
    EXPECT_EQ(pagetest::FirstDifference(pages[2], store.At(1)), "");
    EXPECT_EQ(pagetest::FirstDifference(pages[1], before), "") << "a held picture changed";
    store.Put(2, pages[0].Source());
    EXPECT_EQ(store.Count(), 3);
    EXPECT_EQ(pagetest::FirstDifference(pages[0], store.At(2)), "");
}

// Clearing frees every page and the decoded copy; a picture handed out keeps showing.
TEST_F(PageStoreTest, ClearFreesEverythingButHandedOutPictures) {
    const auto pages = SomePages(3);
    for (const auto& p : pages)
        Append(store, p.Source());
    const platform::TBitmap shown = store.At(2);
    EXPECT_GT(store.StoredBytes(), 0u);

    store.Clear();
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(store.StoredBytes(), 0u);
    EXPECT_EQ(ErrorOf([&] { store.At(0); }), "List index out of bounds (0)");
    EXPECT_EQ(pagetest::FirstDifference(pages[2], shown), "");

    // Numbering starts again after a clearing.
    EXPECT_EQ(Append(store, pages[1].Source()), 1);
    EXPECT_EQ(pagetest::FirstDifference(pages[1], store.At(0)), "");
}

// Asking again for the page asked for last decodes nothing: both answers share pixels.
TEST_F(PageStoreTest, ThePageAskedForLastStaysDecoded) {
    const auto pages = SomePages(2);
    Append(store, pages[0].Source());
    Append(store, pages[1].Source());
    const platform::TBitmap first = store.At(1);
    EXPECT_TRUE(store.At(1).SharesWith(first));
}

// Going back and forth reuses decoded pictures nobody holds any more, but never one that
// is still held: every picture handed out keeps its page.
TEST_F(PageStoreTest, PicturesHandedOutKeepTheirPagesWhileOthersAreShown) {
    std::vector<Page> pages;
    for (int i = 0; i < 4; ++i) // one size, so that pictures can be reused
        pages.push_back(MakePage(64, 150, 24, Content::Runs, true, unsigned(10 + i)));
    for (const auto& p : pages)
        Append(store, p.Source());

    platform::TBitmap view; // what the viewer does: take each page in turn
    std::vector<std::pair<int, platform::TBitmap>> kept;
    const int order[] = {0, 1, 2, 1, 0, 3, 3, 2, 0, 1, 2, 3, 0};
    for (std::size_t k = 0; k < std::size(order); ++k) {
        view.Assign(store.At(order[k]));
        ASSERT_EQ(pagetest::FirstDifference(pages[std::size_t(order[k])], view), "")
            << "switch " << k;
        if (k % 4 == 0)
            kept.emplace_back(order[k], store.At(order[k]));
    }
    for (const auto& [index, picture] : kept)
        EXPECT_EQ(pagetest::FirstDifference(pages[std::size_t(index)], picture), "")
            << "page " << index + 1;
}

// A page given as a bitmap (32-bit pixels) comes back the same.
TEST_F(PageStoreTest, BitmapPagesRoundTrip) {
    platform::TBitmap page;
    page.SetSize(9, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x)
            page.ScanLine(y)[x] = 0xff000000u | std::uint32_t(x * 0x10203 + y * 0x30201);
    EXPECT_EQ(Append(store, SourceOf(page)), 1);
    const platform::TBitmap back = store.At(0);
    ASSERT_EQ(back.Width(), 9);
    ASSERT_EQ(back.Height(), 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(back.ConstScanLine(y)[x], page.ConstScanLine(y)[x]);
}

// While one thread stores page after page, another reads back the newest one over and
// over: every page it sees is complete and exact. Both share the worker pool, so this
// also runs one of them without it. Meant for the sanitizer build as well.
TEST_F(PageStoreTest, PagesReadWhileOthersAreStoredAreComplete) {
    std::vector<Page> pages;
    for (int i = 0; i < 40; ++i)
        pages.push_back(MakePage(200 + i, 300 - i, 24, i % 3 ? Content::Runs : Content::Random,
                                 i % 2, unsigned(100 + i)));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string failure;
    std::thread reader([&] {
        while (!done.load() || reads.load() == 0) {
            const int count = store.Count();
            if (count == 0)
                continue;
            const std::string diff =
                pagetest::FirstDifference(pages[std::size_t(count - 1)], store.At(count - 1));
            ++reads;
            if (!diff.empty()) {
                failure = "page " + std::to_string(count) + ": " + diff;
                return;
            }
        }
    });
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        int n;
        if (i % 2) {
            // As pages from the library's buffers: coded in the background.
            n = store.Count() + 1;
            store.Begin(n - 1, p.Source());
            store.Finish(MoveTo(std::make_shared<std::vector<std::uint8_t>>(p.buffer)));
        } else {
            n = Append(store, p.Source());
        }
        EXPECT_EQ(pagetest::FirstDifference(p, store.At(n - 1)), "") << "page " << n;
    }
    done = true;
    reader.join();
    EXPECT_EQ(failure, "");
}

// Between Begin and Finish the page is in the store; Finish hands it to memory of its own
// and the library's buffer may change at once: the page read later is the one begun, and
// the memory handed over is let go once the page is coded.
TEST_F(PageStoreTest, APageCodedInTheBackgroundIsTheOneBegun) {
    const auto page = MakePage(300, 200, 24, Content::Runs, true, 7);
    std::vector<std::uint8_t> buffer = page.buffer; // the library's
    pagecodec::TPageSource source = page.Source();
    source.bits = buffer.data();
    store.Begin(0, source);
    EXPECT_EQ(store.Count(), 1);
    EXPECT_EQ(store.Width(0), 300);
    EXPECT_EQ(store.Height(0), 200);

    auto copy = std::make_shared<std::vector<std::uint8_t>>(buffer);
    const std::weak_ptr<std::vector<std::uint8_t>> watch = copy;
    store.Finish(MoveTo(std::move(copy)));
    std::fill(buffer.begin(), buffer.end(), std::uint8_t(0x3c)); // the next page's drawing
    EXPECT_EQ(pagetest::FirstDifference(page, store.At(0)), "");
    store.Wait();
    EXPECT_TRUE(watch.expired()) << "the handed-over memory is still held";
}

// Asked for before Finish, the page is coded from its buffer then; Finish has nothing left
// to do and does not ask to move anything.
TEST_F(PageStoreTest, APageAskedForBeforeFinishIsCodedFromItsBuffer) {
    const auto page = MakePage(120, 90, 8, Content::Random, false, 8);
    std::vector<std::uint8_t> buffer = page.buffer;
    pagecodec::TPageSource source = page.Source();
    source.bits = buffer.data();
    store.Begin(0, source);
    EXPECT_EQ(pagetest::FirstDifference(page, store.At(0)), "");
    bool moved = false;
    store.Finish([&](pagecodec::TPageSource&) -> std::shared_ptr<const void> {
        moved = true;
        return nullptr;
    });
    EXPECT_FALSE(moved);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t(0x3c));
    store.Clear(); // frees the decoded copy: the page is decoded again from its coding
    store.Begin(0, page.Source());
    store.Finish(nullptr);
    EXPECT_EQ(pagetest::FirstDifference(page, store.At(0)), "");
}

// A move that declines (no memory of its own) leaves the page coded before Finish returns.
TEST_F(PageStoreTest, FinishWithoutAMoveCodesAtOnce) {
    const auto page = MakePage(77, 33, 16, Content::Runs, true, 9);
    std::vector<std::uint8_t> buffer = page.buffer;
    pagecodec::TPageSource source = page.Source();
    source.bits = buffer.data();
    store.Begin(0, source);
    store.Finish([](pagecodec::TPageSource&) { return std::shared_ptr<const void>(); });
    std::fill(buffer.begin(), buffer.end(), std::uint8_t(0x3c));
    EXPECT_EQ(pagetest::FirstDifference(page, store.At(0)), "");
}

} // namespace

namespace {

// Pages of one size, so that decoded pictures can be reused among them.
std::vector<Page> SameSizePages(int n, int width = 96, int height = 300) {
    std::vector<Page> pages;
    for (int i = 0; i < n; ++i)
        pages.push_back(MakePage(width, height, i % 3 ? 24 : 8,
                                 i % 2 ? Content::Runs : Content::Random, true, unsigned(40 + i)));
    return pages;
}

std::size_t PictureBytes(const Page& p) {
    return std::size_t(p.width) * std::size_t(p.height) * 4;
}

// The neighbours of the page asked for are decoded ahead, the next one in the direction of
// travel first; asking for one then answers the picture decoded ahead, identical to the page.
TEST_F(PageStoreTest, NeighboursAreDecodedAheadExactly) {
    const auto pages = SameSizePages(6);
    for (const auto& p : pages)
        Append(store, p.Source());
    const platform::TBitmap second = store.At(1);
    probe.WaitDecodedAhead();
    EXPECT_TRUE(probe.IsDecoded(0));
    EXPECT_TRUE(probe.IsDecoded(2));
    EXPECT_FALSE(probe.IsDecoded(3));
    const platform::TBitmap third = store.At(2);
    EXPECT_EQ(pagetest::FirstDifference(pages[2], third), "");
    EXPECT_EQ(pagetest::FirstDifference(pages[1], second), "");
    probe.WaitDecodedAhead();
    EXPECT_TRUE(probe.IsDecoded(3));
    EXPECT_EQ(pagetest::FirstDifference(pages[3], store.At(3)), "");
    // Backwards the page before comes ahead.
    store.At(5);
    store.At(4);
    probe.WaitDecodedAhead();
    EXPECT_TRUE(probe.IsDecoded(3));
    EXPECT_EQ(pagetest::FirstDifference(pages[3], store.At(3)), "");
}

// Walking on, the page ahead is decoded into the pixels of the page left behind rather
// than into fresh memory, though the budget has room; going back decodes that page again.
TEST_F(PageStoreTest, WalkingOnReusesThePixelsOfThePageLeftBehind) {
    const auto pages = SameSizePages(6);
    for (const auto& p : pages)
        Append(store, p.Source());
    for (const int index : {0, 1, 2}) {
        store.At(index);
        probe.WaitDecodedAhead();
    }
    EXPECT_TRUE(probe.IsDecoded(3));
    EXPECT_FALSE(probe.IsDecoded(1));
    EXPECT_EQ(probe.DecodedBytes(), 2 * PictureBytes(pages[0]));
    EXPECT_EQ(pagetest::FirstDifference(pages[1], store.At(1)), "");
    EXPECT_EQ(pagetest::FirstDifference(pages[3], store.At(3)), "");
}

// However the pages are walked, the decoded pictures besides the page asked for last stay
// within the budget, and every page read back is right.
struct TBudgetCase {
    const char* name;
    int pictures; // the budget, in pictures of the pages' size
};

class DecodedBudget : public PageStoreTest, public testing::WithParamInterface<TBudgetCase> {};

TEST_P(DecodedBudget, IsHonouredWhileWalkingThePages) {
    const auto pages = SameSizePages(8);
    for (const auto& p : pages)
        Append(store, p.Source());
    const std::size_t budget = PictureBytes(pages[0]) * std::size_t(GetParam().pictures);
    probe.SetDecodedBudget(budget);
    const int order[] = {0, 1, 2, 3, 4, 3, 2, 7, 6, 0, 5, 5, 1};
    platform::TBitmap view;
    for (const int index : order) {
        view.Assign(store.At(index));
        ASSERT_EQ(pagetest::FirstDifference(pages[std::size_t(index)], view), "") << index;
        probe.WaitDecodedAhead();
        EXPECT_LE(probe.DecodedBytes(), budget + PictureBytes(pages[0])) << "at page " << index;
        if (GetParam().pictures == 0) {
            EXPECT_FALSE(probe.IsDecoded(index + 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, DecodedBudget,
                         testing::Values(TBudgetCase{"none", 0}, TBudgetCase{"one", 1},
                                         TBudgetCase{"three", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page stored over after it was decoded ahead is never answered in its old form.
TEST_F(PageStoreTest, PagesDecodedAheadFollowChanges) {
    const auto pages = SameSizePages(5);
    for (int i = 0; i < 4; ++i)
        Append(store, pages[std::size_t(i)].Source());
    store.At(1);
    probe.WaitDecodedAhead();
    ASSERT_TRUE(probe.IsDecoded(2));
    store.Put(2, pages[4].Source());
    EXPECT_FALSE(probe.IsDecoded(2));
    EXPECT_EQ(pagetest::FirstDifference(pages[4], store.At(2)), "");
}

// Asking for pages in quick succession, without waiting for what is decoded ahead, stops
// or takes over that work and always answers the right page.
TEST_F(PageStoreTest, QuickSwitchesAnswerTheRightPages) {
    const auto pages = SameSizePages(10, 640, 900);
    for (const auto& p : pages)
        Append(store, p.Source());
    std::vector<std::pair<int, platform::TBitmap>> shown;
    unsigned seed = 7;
    for (int k = 0; k < 60; ++k) {
        seed = seed * 1103515245u + 12345u;
        const int index = k % 3 ? (k / 3) % 10 : int((seed >> 16) % 10);
        shown.emplace_back(index, store.At(index));
    }
    for (const auto& [index, picture] : shown)
        ASSERT_EQ(pagetest::FirstDifference(pages[std::size_t(index)], picture), "") << index;
    store.Clear();
    EXPECT_EQ(probe.DecodedBytes(), 0u);
}

} // namespace

namespace {

// A page coded on another thread (an instance of its own) is stored as it is and reads
// back as the page; the slot rules are those of any other page.
TEST_F(PageStoreTest, PagesCodedElsewhereAreStoredAsTheyAre) {
    const auto pages = SomePages(3);
    std::shared_ptr<const pagecodec::TEncodedPage> coded[3];
    std::thread other([&] {
        for (int i = 0; i < 3; ++i)
            coded[i] = pagecodec::Encode(pages[std::size_t(i)].Source(), nullptr, i == 1);
    });
    other.join();
    store.Put(0, coded[0]);
    store.Put(1, coded[1]);
    EXPECT_EQ(ErrorOf([&] { store.Put(3, coded[2]); }), "List index out of bounds (3)");
    store.Put(1, coded[2]);
    ASSERT_EQ(store.Count(), 2);
    EXPECT_EQ(store.Width(1), pages[2].width);
    EXPECT_EQ(pagetest::FirstDifference(pages[0], store.At(0)), "");
    EXPECT_EQ(pagetest::FirstDifference(pages[2], store.At(1)), "");
}

} // namespace
