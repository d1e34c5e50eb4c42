#pragma once
// Compressed documents: recognised by their first bytes, whatever their name, and unpacked
// as a stream into a file of our own, never beyond a size the disk can spare.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

enum class TCompression { None, Gzip, Bzip2, Xz };

// The compression the file's first bytes announce.
TCompression SniffCompression(std::span<const unsigned char> head);

// The most a compressed file may unpack to in a folder whose file system has `freeBytes`
// left: a margin stays free for everything else, and nothing sane comes near `cap`.
std::uint64_t UnpackLimit(std::uint64_t freeBytes, std::uint64_t cap);

// Free bytes for an unprivileged writer on the file system of `folder`; 0 when unknown.
std::uint64_t FreeBytes(const std::string& folder);

// The default cap on an unpacked document.
inline constexpr std::uint64_t DefaultUnpackCap = std::uint64_t(2) << 30;

struct TUnpacked {
    std::uint64_t Bytes = 0;
    // Why the data stopped before its end (truncated, corrupt); empty when it is whole.
    // What came out before the fault stays in the target.
    std::string Damage;
};

// Unpacks `source` into the new file `target` (created, mode 0600). Throws
// platform::Exception, with the target removed, when the output would pass `limit` bytes,
// when writing fails, or when the source cannot be read; `shownName` is the file's name in
// the messages. A `stop` that turns true ends the unpacking the same way, within a chunk.
TUnpacked UnpackFile(const std::string& source, TCompression kind, const std::string& target,
                     std::uint64_t limit, const std::string& shownName,
                     const std::atomic<bool>* stop = nullptr);
