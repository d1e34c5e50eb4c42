// Pages coded by several threads at once: the bands of one page shared out (TPageCoding),
// the store's coding thread helped by those who wait for it, pages packed after they were
// coded elsewhere, and what the coded pages of a long text document keep.
#include "PageFixtures.h"

#include "component/store/PageCodec.h"
#include "component/store/PageStore.h"
#include "component/store/WorkerPool.h"
#include "support/StoreProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using pagetest::Content;
using pagetest::MakePage;
using pagetest::Page;

// Lines of black strokes on white, as a report's page: the same few glyph rows again and
// again, with blank lines between.
Page TextPage(int width, int height, unsigned seed) {
    Page page = MakePage(width, height, 24, Content::Blank, true, seed);
    for (int line = height / 20; line < height - height / 20; ++line) {
        if ((line / 12) % 2)
            continue;
        std::mt19937 random(seed + unsigned(line % 9));
        std::uint8_t* row = page.buffer.data() + std::size_t(line) * page.raster;
        for (int x = width / 10; x < width - width / 10; x += 4 + int(random() % 9))
            std::memset(row + 3 * x, 0, 3 * (1 + random() % 3));
    }
    return page;
}

class PageCodingTest : public ::testing::TestWithParam<std::tuple<int, Content, unsigned, bool>> {};

// However many threads take its bands, a page comes out as Encode codes it: the same size,
// and decoded, the buffer pixel for pixel.
TEST_P(PageCodingTest, SharedOutIsCodedAsByOne) {
    const auto [bits, content, threads, pack] = GetParam();
    const Page page = MakePage(700, 1300, bits, content, true, unsigned(bits) + threads);
    const auto alone = pagecodec::Encode(page.Source(), nullptr, pack);
    pagecodec::TPageCoding coding(page.Source(), pack);
    std::vector<std::thread> others;
    for (unsigned i = 1; i < threads; ++i)
        others.emplace_back([&] {
            while (coding.Take()) {
            }
        });
    const auto shared = coding.Finish();
    for (auto& t : others)
        t.join();
    EXPECT_EQ(shared->Bytes(), alone->Bytes());
    platform::TBitmap decoded;
    pagecodec::Decode(*shared, decoded, nullptr);
    EXPECT_EQ(pagetest::FirstDifference(page, decoded), "");
    EXPECT_FALSE(coding.Take()) << "a band was left to take after the page was finished";
}

std::string PageCodingName(const ::testing::TestParamInfo<PageCodingTest::ParamType>& info) {
    const auto& [bits, content, threads, pack] = info.param;
    return std::to_string(bits) + "bit_" + pagetest::Name(content) + "_" + std::to_string(threads) +
           "threads" + (pack ? "_Packed" : "");
}

INSTANTIATE_TEST_SUITE_P(FormatsContentsThreads, PageCodingTest,
                         ::testing::Combine(::testing::Values(8, 24, 32),
                                            ::testing::Values(Content::Runs, Content::TwoColours,
                                                              Content::Random),
                                            ::testing::Values(1u, 2u, 4u), ::testing::Bool()),
                         PageCodingName);

// A page without pixels has no bands to take and decodes white.
TEST(PageCodingTest, APageWithoutPixels) {
    pagecodec::TPageSource source;
    source.width = 9;
    source.height = 4;
    source.bitsPerPixel = 24;
    pagecodec::TPageCoding coding(source, true);
    EXPECT_FALSE(coding.Take());
    platform::TBitmap decoded;
    pagecodec::Decode(*coding.Finish(), decoded, nullptr);
    ASSERT_EQ(decoded.Width(), 9);
    EXPECT_EQ(decoded.ConstScanLine(3)[8], 0xffffffffu);
}

// The library's buffers as the store sees them: lent for one page, given back once it is
// coded, and then drawn over at once by the next page. A band read after its buffer came
// back would show in the page.
class TLender {
  public:
    pagecodec::TPageSource Lend(const Page& page) {
        auto buffer = std::make_shared<std::vector<std::uint8_t>>(page.buffer);
        FLent.fetch_add(1);
        // Given back: the next page's drawing goes over it.
        auto loan = std::shared_ptr<std::vector<std::uint8_t>>(
            buffer.get(), [this, buffer](std::vector<std::uint8_t>*) mutable {
                std::fill(buffer->begin(), buffer->end(), std::uint8_t(0x3c));
                buffer.reset();
                FLent.fetch_sub(1);
            });
        FLoan = loan;
        pagecodec::TPageSource source = page.Source();
        source.bits = buffer->data();
        return source;
    }
    // Finish's move, as the component's: waits for the buffer of the page before (the
    // second buffer comes back), then lends this one to the coding thread.
    TPageStore::TMove Move(TPageStore& store) {
        return [this, &store](pagecodec::TPageSource&) -> std::shared_ptr<const void> {
            store.Wait(true);
            return std::exchange(FLoan, nullptr);
        };
    }
    int Lent() const { return FLent.load(); }

  private:
    std::shared_ptr<const void> FLoan;
    std::atomic<int> FLent{0};
};

std::vector<Page> Pages(int count) {
    std::vector<Page> pages;
    for (int i = 0; i < count; ++i)
        pages.push_back(i % 3 == 2 ? MakePage(640 + i, 900, 24, Content::Runs, true, unsigned(i))
                                   : TextPage(640 + i, 900, unsigned(i)));
    return pages;
}

// Pages stored one after the other as the library finishes them, each coded while the
// next is drawn, the feeding thread and the pool taking bands whenever it waits: every
// page is the one drawn, in its place, and no buffer is read once it is given back.
TEST(SeveralCodersTest, PagesStayInOrderAndExact) {
    for (const unsigned workers : {0u, 1u, 3u}) {
        TWorkerPool pool(workers);
        TPageStore store(pool);
        TLender lender;
        const std::vector<Page> pages = Pages(24);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            store.Begin(int(i), lender.Lend(pages[i]));
            store.Finish(lender.Move(store));
        }
        store.Wait();
        EXPECT_EQ(lender.Lent(), 0) << "a buffer was never given back";
        ASSERT_EQ(store.Count(), int(pages.size()));
        for (std::size_t i = 0; i < pages.size(); ++i)
            ASSERT_EQ(pagetest::FirstDifference(pages[i], store.At(int(i))), "")
                << "page " << i + 1 << ", " << workers << " workers";
    }
}

// The run stops while its last page is being coded, and the pages are shown, cleared (a
// new file) or go with the component at once, from another thread: each page lent is coded
// in full before its buffer goes back, the pages read are exact, and nothing stays lent.
TEST(SeveralCodersTest, AStopMidPageGivesEveryBufferBackOnceCoded) {
    TWorkerPool pool(2);
    const std::vector<Page> pages = Pages(6);
    TLender lender;
    {
        TPageStore store(pool);
        const auto feed = [&](std::size_t from, std::size_t to) {
            std::thread run([&] {
                for (std::size_t i = from; i < to; ++i) {
                    store.Begin(store.Count(), lender.Lend(pages[i]));
                    store.Finish(lender.Move(store));
                }
            });
            run.join();
        };
        feed(0, 3);
        EXPECT_EQ(pagetest::FirstDifference(pages[2], store.At(2)), "") << "the last page";
        store.Clear();
        EXPECT_EQ(store.Count(), 0);
        feed(3, 6);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(pagetest::FirstDifference(pages[std::size_t(3 + i)], store.At(i)), "")
                << "page " << i + 1 << " after the clearing";
        feed(0, 2); // the store goes while these are coded
    }
    EXPECT_EQ(lender.Lent(), 0);
}

// A long document of text keeps a small part of its pictures, however its pages were
// coded: by the store's coding thread, or elsewhere with no time to pack and packed after.
// Either way its pages are packed: well within what they take only coded.
TEST(SeveralCodersTest, TextPagesKeepWithinTwoPercentOfTheirPictures) {
    TWorkerPool pool(1);
    const int count = 30;
    double raw = 0;
    std::size_t coded = 0, packedAfter = 0;
    TPageStore store(pool);
    TLender lender;
    for (int i = 0; i < count; ++i) {
        const Page page = TextPage(1240, 1754, unsigned(i));
        raw += double(page.width) * page.height * 4;
        store.Begin(i, lender.Lend(page));
        store.Finish(lender.Move(store));
        const auto packed = pagecodec::Encode(page.Source(), nullptr);
        coded += packed->Bytes();
        pagecodec::PackLater(*packed);
        packedAfter += packed->Bytes();
        if (i == 0) {
            platform::TBitmap decoded;
            pagecodec::Decode(*packed, decoded, nullptr);
            EXPECT_EQ(pagetest::FirstDifference(page, decoded), "") << "packed after coding";
        }
    }
    for (const auto& [how, bytes] : {std::pair{"by the store's coding thread", store.StoredBytes()},
                                     std::pair{"coded elsewhere, packed after", packedAfter}}) {
        EXPECT_LE(double(bytes), 0.02 * raw) << how;
        EXPECT_LE(double(bytes), 0.7 * double(coded)) << how << ": not packed";
    }
}

} // namespace

namespace {

// A page packed in place while other threads decode it: each decode shows the page drawn,
// from the bands before or after their packing, and the page ends packed.
TEST(PackLaterTest, ReadersDecodeThePageWhileItIsPacked) {
    const Page page = TextPage(1240, 1754, 7);
    const auto coded = pagecodec::Encode(page.Source(), nullptr);
    const std::size_t unpacked = coded->Bytes();
    std::atomic<bool> packed{false};
    std::vector<std::string> differences(3);
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < differences.size(); ++r)
        readers.emplace_back([&, r] {
            // Decodes once more after the packing ended: that one reads the packed bands.
            for (bool last = false; !last && differences[r].empty();) {
                last = packed.load();
                platform::TBitmap decoded;
                pagecodec::Decode(*coded, decoded, nullptr);
                differences[r] = pagetest::FirstDifference(page, decoded);
            }
        });
    pagecodec::PackLater(*coded);
    packed = true;
    for (auto& t : readers)
        t.join();
    for (const auto& d : differences)
        EXPECT_EQ(d, "");
    EXPECT_LE(double(coded->Bytes()), 0.7 * double(unpacked)) << "not packed";
    const std::size_t once = coded->Bytes();
    pagecodec::PackLater(*coded);
    EXPECT_EQ(coded->Bytes(), once) << "packed twice";
}

// Pages handed to the store's packing thread are packed by the time their bytes are
// counted, decode as drawn, and the pages waiting hold at most a bounded amount: past it
// the store answers that the caller packs its own.
TEST(PackLaterTest, TheStorePacksLaterWithinABacklog) {
    TWorkerPool pool(1);
    TPageStore store(pool);
    const Page text = TextPage(1240, 1754, 3);
    std::vector<std::shared_ptr<const pagecodec::TEncodedPage>> pages;
    std::size_t coded = 0;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(pagecodec::Encode(text.Source(), nullptr));
        coded += pages.back()->Bytes();
        ASSERT_TRUE(store.PackLater(pages.back()));
        store.Put(i, pages.back());
    }
    EXPECT_LE(double(store.StoredBytes()), 0.7 * double(coded)) << "not packed";
    platform::TBitmap decoded;
    pagecodec::Decode(*pages[3], decoded, nullptr);
    EXPECT_EQ(pagetest::FirstDifference(text, decoded), "");

    // Noise codes to about its own size, 16 MB: with no processor left to the packing
    // thread, a hundred such pages are more than may wait for it.
    const TPageStoreProbe probe(store);
    probe.HoldPacking(true);
    const Page noise = MakePage(2000, 2000, 32, Content::Random, true, 11);
    const auto big = pagecodec::Encode(noise.Source(), nullptr);
    int taken = 0;
    while (taken < 100 && store.PackLater(big))
        ++taken;
    EXPECT_LT(taken, 100) << "the pages waiting to be packed were not bounded";
    EXPECT_GT(taken, 0);
    // Once they are packed, by whoever counts, there is room again.
    store.StoredBytes();
    EXPECT_TRUE(store.PackLater(big));
    probe.HoldPacking(false);
}

} // namespace
