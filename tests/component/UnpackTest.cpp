// Compressed files: recognised by their first bytes, unpacked as a stream, never past the
// limit, and a damaged one unpacked as far as it goes.
#include "component/Unpack.h"
#include "support/Compressed.h"
#include "support/Errors.h"
#include "support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace {

using ::testing::HasSubstr;
using testsupport::Compress;
using testsupport::ErrorOf;
namespace fs = std::filesystem;

// A 64-bit constant, so products in the limit table such as 80000 * MiB (about 84 billion) do not
// wrap as they would in 32 bits.
constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

// Text that compresses only somewhat, so that a cut in the compressed bytes falls well
// inside the data.
std::string Text(std::size_t size, unsigned seed = 1) {
    // A seed gives the same text in each run, since unsigned overflow wraps by definition. Sixteen
    // symbols carry about 4 bits a byte, so the text packs to roughly half. The result can be one
    // byte longer than asked: with size 63 the last digit is followed at once by a line end,
    // giving 64. Compare with data.size(), not with the number passed in.
    std::string s;
    s.reserve(size);
    unsigned x = seed;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        // The digit comes from bits 16 to 19, because the lowest bits of such a generator repeat
        // after a few steps and would compress far better.
        s += "0123456789abcdef"[(x >> 16) & 15];
        if (s.size() % 64 == 63)
            s += '\n';
    }
    return s;
}

// A file that is missing or cannot be opened reads as an empty string, so a caller that must tell
// the two apart has to ask fs::exists.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string KindName(TCompression kind) {
    return kind == TCompression::Gzip ? "Gzip" : kind == TCompression::Bzip2 ? "Bzip2" : "Xz";
}

// Gives each test a folder of its own. Call Unpack once in a test: UnpackFile refuses a target
// that exists, and the target name here is fixed.
class UnpackKindTest : public ::testing::TestWithParam<TCompression> {
  protected:
    // Unpacks `packed` from a file of the folder into "out"; the result and what came out.
    std::pair<TUnpacked, std::string> Unpack(const std::string& packed,
                                             std::uint64_t limit = 64 * MiB) {
        const std::string source = dir.Write("packed", packed);
        // The last argument is the name for messages; the file read is "packed".
        const TUnpacked result = UnpackFile(source, GetParam(), Out(), limit, "doc.ps.z");
        return {result, ReadAll(Out())};
    }
    std::string Out() const { return (dir.Path() / "out").string(); }
    testsupport::TempDir dir;
};

TEST_P(UnpackKindTest, GivesBackTheDataInAPrivateFile) {
    const std::string data = Text(700000);
    const auto [result, out] = Unpack(Compress(GetParam(), data));
    EXPECT_EQ(result.Damage, "");
    EXPECT_EQ(result.Bytes, data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 700000 bytes twice.
    EXPECT_TRUE(out == data);
    struct stat st {};
    ASSERT_EQ(stat(Out().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files compressed in parts one after another unpack to the parts joined, as the tools do.
TEST_P(UnpackKindTest, MembersOneAfterAnotherAreJoined) {
    // Different seeds make the parts differ, so a swapped order or a first part given twice would
    // show.
    const std::string a = Text(50000, 1), b = Text(30000, 2);
    const auto [result, out] = Unpack(Compress(GetParam(), a) + Compress(GetParam(), b));
    EXPECT_EQ(result.Damage, "");
    EXPECT_TRUE(out == a + b);
}

// bzip2 gives out nothing before a whole block (900 KB) has come in: the data spans three.
TEST_P(UnpackKindTest, ATruncatedFileGivesWhatCameBeforeTheCut) {
    const std::string data = Text(2200000);
    const std::string packed = Compress(GetParam(), data);
    // With 900 KB blocks, three quarters of the packed bytes reach to about 1.65 million bytes of
    // text, inside the second block. Bzip2 then gives back about 900000 bytes, above the 733333
    // asked for below.
    const auto [result, out] = Unpack(packed.substr(0, packed.size() * 3 / 4));
    EXPECT_EQ(result.Damage, "its compressed data ends early");
    EXPECT_GT(out.size(), data.size() / 3);
    EXPECT_LT(out.size(), data.size());
    EXPECT_TRUE(data.starts_with(out));
}

TEST_P(UnpackKindTest, CorruptDataIsNamedAsSuch) {
    const std::string data = Text(700000);
    std::string packed = Compress(GetParam(), data);
    // Inverting changes each of the 64 bytes for certain, and the length stays the same, so the
    // damage cannot be taken for an early end.
    for (std::size_t i = packed.size() / 2; i < packed.size() / 2 + 64; ++i)
        packed[i] = char(~packed[i]);
    EXPECT_EQ(Unpack(packed).first.Damage, "its compressed data is corrupt");
}

// A small file that unpacks to far more than allowed is stopped at the limit and leaves
// nothing behind.
TEST_P(UnpackKindTest, PastTheLimitNothingStays) {
    // Zeros pack extremely well: 8 MiB must fit in less than 64 KiB, or the test would not be
    // about a small file. The limit below is 1 MiB, so the stop comes with most of the data still
    // to unpack.
    const std::string packed = Compress(GetParam(), std::string(8 * MiB, '\0'));
    ASSERT_LT(packed.size(), 64 * 1024u);
    const std::string source = dir.Write("packed", packed);
    EXPECT_EQ(ErrorOf([&] { UnpackFile(source, GetParam(), Out(), MiB, "doc.ps.z"); }),
              "doc.ps.z is too large once unpacked: more than 1 MB, the most the disk can "
              "spare for it. It is not opened.");
    EXPECT_FALSE(fs::exists(Out()));
}

// A stop asked for from another thread ends the unpacking and leaves nothing behind.
TEST_P(UnpackKindTest, AStopEndsItAndNothingStays) {
    const std::string source = dir.Write("packed", Compress(GetParam(), Text(100000)));
    // Already true when the call starts, so the result does not depend on the timing of a second
    // thread.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(ErrorOf([&] { UnpackFile(source, GetParam(), Out(), 64 * MiB, "doc.ps.z", &stop); }),
              "Unpacking doc.ps.z was stopped.");
    EXPECT_FALSE(fs::exists(Out()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnpackKindTest,
                         ::testing::Values(TCompression::Gzip, TCompression::Bzip2,
                                           TCompression::Xz),
                         [](const auto& info) { return KindName(info.param); });

TEST(UnpackTest, AnUnreadableSourceOrAnExistingTargetFails) {
    testsupport::TempDir dir;
    const std::string target = (dir.Path() / "out").string();
    EXPECT_THAT(ErrorOf([&] {
                    UnpackFile((dir.Path() / "none").string(), TCompression::Gzip, target, MiB,
                               "none.gz");
                }),
                HasSubstr("Cannot read none.gz: No such file"));
    const std::string source = dir.Write("a.gz", testsupport::Gzip("abc"));
    dir.Write("out", "kept");
    EXPECT_THAT(ErrorOf([&] { UnpackFile(source, TCompression::Gzip, target, MiB, "a.gz"); }),
                HasSubstr("Cannot unpack a.gz: File exists"));
    // The refusal must neither truncate nor remove a file that was there before.
    EXPECT_EQ(ReadAll(target), "kept");
}

// The head is a std::string because the Xz case holds zero bytes.
struct SniffCase {
    const char* name;
    std::string head;
    TCompression kind;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, ReadsTheMagicNumber) {
    const std::string& head = GetParam().head;
    EXPECT_EQ(SniffCompression(
                  std::span(reinterpret_cast<const unsigned char*>(head.data()), head.size())),
              GetParam().kind);
}

// The Gzip head is three bytes long, as its literal ends at the zero. Xz passes a length of 7 to
// keep its zeros, and its literal is split so that the hex escape does not swallow the digit 7.
// "BZh0" is refused because bzip2 block sizes run from 1 to 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, SniffTest,
    ::testing::Values(SniffCase{"Gzip", "\x1f\x8b\x08\x00", TCompression::Gzip},
                      SniffCase{"Bzip2", "BZh91AY&SY", TCompression::Bzip2},
                      SniffCase{"BzipWithoutBlockSize", "BZh0", TCompression::None},
                      SniffCase{"Xz",
                                std::string("\xfd"
                                            "7zXZ\0\0",
                                            7),
                                TCompression::Xz},
                      SniffCase{"PostScript", "%!PS-Adobe-3.0", TCompression::None},
                      SniffCase{"Pdf", "%PDF-1.4", TCompression::None},
                      SniffCase{"OneByte", "\x1f", TCompression::None},
                      SniffCase{"Empty", "", TCompression::None}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    const char* name;
    std::uint64_t freeBytes;
    std::uint64_t cap;
    std::uint64_t limit;
};

class UnpackLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UnpackLimitTest, LeavesAMarginFreeAndKeepsToTheCap) {
    EXPECT_EQ(UnpackLimit(GetParam().freeBytes, GetParam().cap), GetParam().limit);
}

// The rows fit a margin of 256 MiB or a tenth of the free space, whichever is larger: 1024 - 256 =
// 768, and 4000 - 400 = 3600. With 80000 free the cap of 2048 decides. Less free space than the
// margin gives 0 and must not wrap around to a huge unsigned number.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackLimitTest,
    ::testing::Values(LimitCase{"PlentyOfSpace", 80000 * MiB, 2048 * MiB, 2048 * MiB},
                      LimitCase{"AGigabyteFree", 1024 * MiB, 2048 * MiB, 768 * MiB},
                      LimitCase{"TenPercentOfALargeDisk", 4000 * MiB, 8192 * MiB, 3600 * MiB},
                      LimitCase{"LessThanTheMargin", 200 * MiB, 2048 * MiB, 0},
                      LimitCase{"NothingFree", 0, 2048 * MiB, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
