// The page memory the program keeps between interpreter processes: what it hands out, what
// it keeps, and for whom.
#include "component/child/PagePool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using interp::TPageMemory;
using interp::TPagePool;

constexpr std::size_t MB = std::size_t(1) << 20;

// Which memory it is: a descriptor's number is used again once closed, its inode is not.
ino_t InodeOf(const TPageMemory& memory) {
    struct stat st {};
    return fstat(memory.Fd, &st) == 0 ? st.st_ino : 0;
}

TEST(PagePool, NewMemoryIsSealedAtItsSizeAndMappedWhole) {
    TPagePool pool;
    TPageMemory memory = pool.Take(3 * MB, "a.ps");
    ASSERT_GE(memory.Fd, 0);
    EXPECT_EQ(memory.Length, 3 * MB);
    ASSERT_NE(memory.At, nullptr);
    EXPECT_EQ(memory.At[3 * MB - 1], 0); // mapped to its end, and fresh
    // A child can neither shrink it under the program's mapping nor grow it, nor unseal it.
    EXPECT_NE(ftruncate(memory.Fd, off_t(MB)), 0);
    EXPECT_NE(ftruncate(memory.Fd, off_t(6 * MB)), 0);
    EXPECT_NE(fcntl(memory.Fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    interp::ReleasePageMemory(memory);
    EXPECT_EQ(memory.Fd, -1);
}

TEST(PagePool, KeepsWhatComesBackForTheSameDocument) {
    const struct {
        const char* name;
        const char* backFor; // the document it came back from
        const char* nextFor; // the document asking next
        bool kept;           // the next taker gets it
    } rows[] = {
        {"same document", "a.ps", "a.ps", true},
        {"given back for another document", "b.ps", "a.ps", false},
        {"taken for another document", "a.ps", "b.ps", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TPagePool pool;
        TPageMemory first = pool.Take(2 * MB, "a.ps");
        const ino_t inode = InodeOf(first);
        pool.Give(first, row.backFor);
        TPageMemory next = pool.Take(2 * MB, row.nextFor);
        EXPECT_EQ(InodeOf(next) == inode, row.kept);
        EXPECT_EQ(pool.KeptBytes(), 0u);
        interp::ReleasePageMemory(next);
    }
}

TEST(PagePool, TakesTheSmallestThatFits) {
    TPagePool pool;
    TPageMemory small = pool.Take(MB, "a.ps"), middle = pool.Take(4 * MB, "a.ps"),
                large = pool.Take(8 * MB, "a.ps");
    const ino_t middleInode = InodeOf(middle);
    pool.Give(large, "a.ps");
    pool.Give(small, "a.ps");
    pool.Give(middle, "a.ps");
    EXPECT_EQ(pool.KeptBytes(), 13 * MB);
    TPageMemory taken = pool.Take(3 * MB, "a.ps");
    EXPECT_EQ(InodeOf(taken), middleInode);
    EXPECT_EQ(taken.Length, 4 * MB);
    EXPECT_EQ(pool.KeptBytes(), 9 * MB);
    interp::ReleasePageMemory(taken);
}

// Page memory this process holds open.
int OpenPageMemory() {
    int open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        open +=
            std::filesystem::read_symlink(entry.path(), ec).string().starts_with("/memfd:psv-page");
    }
    return open;
}

TEST(PagePool, KeepsNoMoreThanItsBoundAndFreesAllAtItsEnd) {
    const int before = OpenPageMemory();
    {
        TPagePool pool(5 * MB);
        TPageMemory a = pool.Take(2 * MB, "a.ps"), b = pool.Take(2 * MB, "a.ps"),
                    c = pool.Take(2 * MB, "a.ps");
        EXPECT_EQ(OpenPageMemory(), before + 3);
        pool.Give(a, "a.ps");
        pool.Give(b, "a.ps");
        pool.Give(c, "a.ps"); // past the bound: freed
        EXPECT_EQ(pool.KeptBytes(), 4 * MB);
    }
    EXPECT_EQ(OpenPageMemory(), before);
}

} // namespace
