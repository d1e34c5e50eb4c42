// The library's page buffers: a finished page moves out whole, the buffer stays where the
// library expects it with everything beside the rows kept.
#include "component/store/PageBuffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using pagebuffers::Allocate;
using pagebuffers::Free;
using pagebuffers::TakePage;

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint8_t(i * 131 + seed);
    return v;
}

struct Layout {
    const char* name;
    std::size_t head; // bytes before the rows
    std::size_t rows;
    std::size_t tail; // bytes after them (the library's row pointers)
};

class PageBuffersTest : public ::testing::TestWithParam<Layout> {};

TEST_P(PageBuffersTest, APageMovesOutAndTheBufferStaysWhole) {
    const Layout& c = GetParam();
    const std::size_t size = c.head + c.rows + c.tail;
    auto* block = static_cast<std::uint8_t*>(Allocate(size));
    ASSERT_NE(block, nullptr);
    std::uint8_t* rows = block + c.head;

    for (unsigned round = 0; round < 3; ++round) {
        const auto content = Pattern(size, round);
        std::memcpy(block, content.data(), size);
        const auto page = TakePage(rows, c.rows);
        ASSERT_TRUE(page) << "round " << round;
        // The page holds the rows as they were; the buffer keeps what lies beside them.
        EXPECT_EQ(std::memcmp(page->Bits(), content.data() + c.head, c.rows), 0);
        EXPECT_EQ(std::memcmp(block, content.data(), c.head), 0);
        EXPECT_EQ(std::memcmp(rows + c.rows, content.data() + c.head + c.rows, c.tail), 0);
        // Drawing on the buffer again leaves the page alone.
        std::memset(rows, 0x3c, c.rows);
        EXPECT_EQ(std::memcmp(page->Bits(), content.data() + c.head, c.rows), 0);
    }
    // A page outlives the buffer it came from.
    std::memset(block, 7, size);
    const auto last = TakePage(rows, c.rows);
    ASSERT_TRUE(last);
    EXPECT_TRUE(Free(block));
    EXPECT_EQ(last->Bits()[c.rows - 1], 7);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PageBuffersTest,
                         ::testing::Values(Layout{"RowsThenPointers", 0, 1864 * 877, 877 * 8},
                                           Layout{"RowsOnly", 0, 5000, 0},
                                           Layout{"InsideTheBlock", 24, 3 * 1000 * 1000, 40},
                                           Layout{"OneByte", 0, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only blocks of ours can be taken, only with rows that lie inside them, and only up to a
// size.
TEST(PageBuffersTest, OtherMemoryIsLeftAlone) {
    std::vector<std::uint8_t> theirs(4096, 1);
    EXPECT_FALSE(TakePage(theirs.data(), theirs.size()));
    EXPECT_FALSE(Free(theirs.data()));

    auto* block = static_cast<std::uint8_t*>(Allocate(1000));
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(TakePage(block, 1001));
    EXPECT_FALSE(TakePage(block + 10, 991));
    EXPECT_TRUE(Free(block));
    EXPECT_FALSE(TakePage(block, 10)) << "a freed block";

    // A block too large to have a second one beside it stays with the library.
    const std::size_t huge = std::size_t(300) << 20;
    auto* big = static_cast<std::uint8_t*>(Allocate(huge));
    ASSERT_NE(big, nullptr);
    big[0] = 5;
    EXPECT_FALSE(TakePage(big, huge));
    EXPECT_EQ(big[0], 5);
    EXPECT_TRUE(Free(big));

    // A page of no pixels still gets a block: the library takes null for no memory.
    void* empty = Allocate(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_TRUE(Free(empty));
}

} // namespace
