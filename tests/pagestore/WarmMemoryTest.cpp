// Warm memory: the library's page buffers of a finished run, and pictures let go of, serve
// the next large pictures, within a bound; a picture in such memory shows only its page.
#include "PageFixtures.h"

#include "component/store/PageBuffers.h"
#include "component/store/PageStore.h"
#include "platform/Bitmap.h"
#include "platform/WarmMemory.h"
#include "platform/testing/BitmapTesting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using platform::warm::KeptBytes;
using platform::warm::RoundUp;

constexpr std::uint8_t Stale = 0x5a;

struct TRunBuffer {
    const char* name;
    pagetest::Content content;
    int width;
    int height;
    std::size_t buffer; // the library's buffer of the run before, in bytes
};

class WarmMemoryTest : public ::testing::TestWithParam<TRunBuffer> {
  protected:
    void SetUp() override { platform::warm::Release(); }
    void TearDown() override { platform::warm::Release(); }
};

// The run's last buffer is kept when the library lets go of it; the next picture takes its
// memory (still holding what the library drew), and a page decoded into it shows the page
// alone, however little of it the page's coding has to write.
TEST_P(WarmMemoryTest, APictureAfterARunTakesTheRunsBufferAndShowsOnlyItsPage) {
    const TRunBuffer& c = GetParam();
    auto* block = static_cast<std::uint8_t*>(pagebuffers::Allocate(c.buffer));
    ASSERT_NE(block, nullptr);
    std::memset(block, Stale, c.buffer);
    ASSERT_TRUE(pagebuffers::Free(block));
    EXPECT_EQ(KeptBytes(), RoundUp(c.buffer));

    platform::TBitmap picture;
    picture.SetSize(c.width, c.height);
    EXPECT_EQ(KeptBytes(), 0u);
    EXPECT_EQ(picture.ConstScanLine(0)[0], 0x5a5a5a5au) << "fresh memory, not the buffer's";
    picture.Clear();
    EXPECT_EQ(KeptBytes(), RoundUp(std::size_t(c.width) * std::size_t(c.height) * 4));

    const pagetest::Page page = pagetest::MakePage(c.width, c.height, 24, c.content, true, 7);
    TPageStore store;
    store.Put(0, page.Source());
    const platform::TBitmap shown = store.At(0);
    EXPECT_EQ(KeptBytes(), 0u) << "the picture did not take the kept block";
    EXPECT_EQ(pagetest::FirstDifference(page, shown), "");
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, WarmMemoryTest,
    ::testing::Values(
        // The library draws in 24 bits: its buffer is smaller than the picture.
        TRunBuffer{"Blank24BitBuffer", pagetest::Content::Blank, 1500, 1100,
                   std::size_t(1500) * 1100 * 3 + 1100 * 8},
        TRunBuffer{"RunsSameSize", pagetest::Content::Runs, 1201, 1000,
                   std::size_t(1201) * 1000 * 4},
        // A little larger: pages of another size, no more than twice as large.
        TRunBuffer{"RandomLargerBuffer", pagetest::Content::Random, 1100, 1000,
                   std::size_t(9) << 20}),
    [](const auto& info) { return std::string(info.param.name); });

class WarmBlocks : public ::testing::Test {
  protected:
    void SetUp() override { platform::warm::Release(); }
    void TearDown() override { platform::warm::Release(); }
};

// The run's buffers are smaller than the pictures (the library draws in 24 bits): the first
// picture brings the other kept buffers to its size, and the next picture takes one whole.
TEST_F(WarmBlocks, KeptBuffersGrowWithTheFirstLargerPicture) {
    const int width = 1500, height = 1100;
    const std::size_t buffer = std::size_t(width) * height * 3;
    std::vector<void*> buffers;
    for (int i = 0; i < 2; ++i) {
        buffers.push_back(pagebuffers::Allocate(buffer));
        ASSERT_NE(buffers.back(), nullptr);
        std::memset(buffers.back(), Stale, buffer);
    }
    for (void* b : buffers)
        ASSERT_TRUE(pagebuffers::Free(b));
    ASSERT_EQ(KeptBytes(), 2 * RoundUp(buffer));

    const std::size_t picture = RoundUp(std::size_t(width) * height * 4);
    platform::TBitmap first, second;
    first.SetSize(width, height);
    EXPECT_EQ(KeptBytes(), picture);
    second.SetSize(width, height);
    EXPECT_EQ(KeptBytes(), 0u);
    EXPECT_EQ(second.ConstScanLine(0)[0], 0x5a5a5a5au) << "fresh memory, not the buffer's";
    EXPECT_EQ(second.ConstScanLine(height - 1)[width - 1], 0u) << "the grown part";
}

// Pixels shared by copies go back once, when the last sharer lets go; writing to a copy
// leaves the others as they were.
TEST_F(WarmBlocks, SharedPixelsGoBackWhenTheLastSharerLetsGo) {
    const int width = 1200, height = 1000;
    platform::TBitmap first;
    first.SetSize(width, height);
    first.ScanLine(0)[0] = 1;
    platform::TBitmap second(first);
    second.ScanLine(0)[0] = 2;
    EXPECT_EQ(first.ConstScanLine(0)[0], 1u);
    EXPECT_FALSE(second.SharesWith(first));

    platform::TBitmap third;
    third.Assign(first);
    first.Clear();
    second.Clear();
    EXPECT_EQ(KeptBytes(), 0u) << "given back while still shown";
    EXPECT_EQ(third.ConstScanLine(0)[0], 1u);
    third.Clear();
    EXPECT_EQ(KeptBytes(), RoundUp(std::size_t(width) * height * 4));
}

// What is kept, with what is still in use, stays within the bound; blocks of larger pages
// than are made now go back to the system.
TEST_F(WarmBlocks, KeptMemoryStaysWithinTheBound) {
    // Nearly a third of the bound each: the pixels are never touched.
    const int width = 6000, height = 6000;
    const std::size_t length = RoundUp(std::size_t(width) * height * 4);
    std::vector<platform::TBitmap> pictures(4);
    for (auto& p : pictures)
        p.SetSize(width, height);
    pictures[0].Clear();
    EXPECT_EQ(KeptBytes(), 0u) << "the others in use leave no room";
    pictures[1].Clear();
    EXPECT_EQ(KeptBytes(), length);
    pictures[2].Clear();
    pictures[3].Clear();
    EXPECT_LE(KeptBytes(), platform::warm::KeptBound);
    EXPECT_GE(KeptBytes(), 2 * length);

    platform::TBitmap small;
    small.SetSize(1200, 1000);
    EXPECT_EQ(KeptBytes(), 0u) << "blocks of larger pages are still kept";

    // So too when the next run's buffers are small.
    pictures[0].SetSize(width, height);
    pictures[0].Clear();
    ASSERT_EQ(KeptBytes(), length);
    void* buffer = pagebuffers::Allocate(std::size_t(1) << 20);
    EXPECT_EQ(KeptBytes(), 0u);
    EXPECT_TRUE(pagebuffers::Free(buffer));
}

// The bitmap allocation limit of the tests holds for warm memory too.
TEST_F(WarmBlocks, TheAllocationLimitHolds) {
    platform::TBitmap picture;
    picture.SetSize(1200, 1000);
    picture.Clear();
    ASSERT_GT(KeptBytes(), 0u);
    platform::SetBitmapAllocationLimit(1 << 20);
    EXPECT_THROW(picture.SetSize(1200, 1000), platform::Exception);
    platform::SetBitmapAllocationLimit(0);
    EXPECT_TRUE(picture.Empty());
}

} // namespace
