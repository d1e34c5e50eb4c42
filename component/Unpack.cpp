/*
 * Recognises gzip, bzip2 and xz data and unpacks it through one loop with a size limit. UnpackFile
 * fills an input buffer, lets the chosen decoder turn part of it into output, checks the total
 * against the limit and only then writes. Each decoder reports its progress as a TStep, which
 * hides the libraries' differing return codes from the loop. Damaged data ends the loop with a
 * note in the result and keeps the output so far, while a failure or a stop throws and a guard
 * removes the target.
 */
#include "Unpack.h"

#include "platform/Exception.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::Exception;

enum class TState { More, End, Corrupt };

// Used and Made count the bytes of a single step, not of the whole file.
struct TStep {
    std::size_t Used = 0;
    std::size_t Made = 0;
    TState State = TState::More;
};

// One decompressor behind a common face, so that one loop reads, limits and writes for all.
class TDecoder {
  public:
    virtual ~TDecoder() = default;
    virtual TStep Step(std::span<const unsigned char> in, std::span<unsigned char> out,
                       bool lastInput) = 0;
    // Gets ready for a further member appended to the file (gzip and bzip2 allow that).
    virtual void NextMember() = 0;
};

class TGzipDecoder : public TDecoder {
  public:
    TGzipDecoder() {
        // 15 is zlib's largest window, and adding 16 makes it accept a gzip header and nothing
        // else.
        if (inflateInit2(&FStream, 15 + 16) != Z_OK)
            throw std::bad_alloc();
    }
    ~TGzipDecoder() override { inflateEnd(&FStream); }
    TStep Step(std::span<const unsigned char> in, std::span<unsigned char> out, bool) override {
        FStream.next_in = const_cast<unsigned char*>(in.data());
        FStream.avail_in = uInt(in.size());
        FStream.next_out = out.data();
        FStream.avail_out = uInt(out.size());
        const int code = inflate(&FStream, Z_NO_FLUSH);
        // The library counts down what is left, so the difference is the progress: 65536 bytes
        // given and 1000 left makes 64536 used.
        TStep step{in.size() - FStream.avail_in, out.size() - FStream.avail_out, TState::More};
        // Z_BUF_ERROR only says that no progress was possible, so it stays More; UnpackFile
        // decides whether the data has run out.
        if (code == Z_STREAM_END)
            step.State = TState::End;
        else if (code == Z_MEM_ERROR)
            throw std::bad_alloc();
        else if (code != Z_OK && code != Z_BUF_ERROR)
            step.State = TState::Corrupt;
        return step;
    }
    void NextMember() override { inflateReset(&FStream); }

  private:
    z_stream FStream{};
};

class TBzip2Decoder : public TDecoder {
  public:
    TBzip2Decoder() { Start(); }
    ~TBzip2Decoder() override { BZ2_bzDecompressEnd(&FStream); }
    TStep Step(std::span<const unsigned char> in, std::span<unsigned char> out, bool) override {
        FStream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        FStream.avail_in = unsigned(in.size());
        FStream.next_out = reinterpret_cast<char*>(out.data());
        FStream.avail_out = unsigned(out.size());
        const int code = BZ2_bzDecompress(&FStream);
        TStep step{in.size() - FStream.avail_in, out.size() - FStream.avail_out, TState::More};
        if (code == BZ_STREAM_END)
            step.State = TState::End;
        else if (code == BZ_MEM_ERROR)
            throw std::bad_alloc();
        else if (code != BZ_OK)
            step.State = TState::Corrupt;
        return step;
    }
    // bzip2 has no call to reset a stream, so the old state is freed before a new one is set up;
    // Start alone would leak it.
    void NextMember() override {
        BZ2_bzDecompressEnd(&FStream);
        Start();
    }

  private:
    void Start() {
        // Zeroed allocator fields make the library use malloc and free.
        FStream = bz_stream{};
        if (BZ2_bzDecompressInit(&FStream, 0, 0) != BZ_OK)
            throw std::bad_alloc();
    }
    bz_stream FStream{};
};

class TXzDecoder : public TDecoder {
  public:
    TXzDecoder() {
        // Streams written one after another form one file, as with xz itself; a header that
        // asks for more memory than this is refused as corrupt rather than obeyed.
        if (lzma_stream_decoder(&FStream, MemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
            throw std::bad_alloc();
    }
    ~TXzDecoder() override { lzma_end(&FStream); }
    TStep Step(std::span<const unsigned char> in, std::span<unsigned char> out,
               bool lastInput) override {
        FStream.next_in = in.data();
        FStream.avail_in = in.size();
        FStream.next_out = out.data();
        FStream.avail_out = out.size();
        // With LZMA_CONCATENATED the decoder reports the end only once it is told LZMA_FINISH,
        // because another stream could still follow. Without lastInput a whole file would look as
        // if it ended early.
        const lzma_ret code = lzma_code(&FStream, lastInput ? LZMA_FINISH : LZMA_RUN);
        TStep step{in.size() - FStream.avail_in, out.size() - FStream.avail_out, TState::More};
        if (code == LZMA_STREAM_END)
            step.State = TState::End;
        else if (code == LZMA_MEM_ERROR)
            throw std::bad_alloc();
        else if (code != LZMA_OK && code != LZMA_BUF_ERROR)
            step.State = TState::Corrupt;
        return step;
    }
    // Nothing to do: the decoder goes on to appended streams by itself.
    void NextMember() override {}

  private:
    // 256 MB, in bytes.
    static constexpr std::uint64_t MemoryLimit = std::uint64_t(256) << 20;
    lzma_stream FStream = LZMA_STREAM_INIT;
};

// Throws for None. UnpackFile calls this before it opens anything, so no target is made in that
// case.
std::unique_ptr<TDecoder> MakeDecoder(TCompression kind) {
    switch (kind) {
    case TCompression::Gzip:
        return std::make_unique<TGzipDecoder>();
    case TCompression::Bzip2:
        return std::make_unique<TBzip2Decoder>();
    case TCompression::Xz:
        return std::make_unique<TXzDecoder>();
    case TCompression::None:
        break;
    }
    throw Exception("Not a compressed file.");
}

// Owns the descriptor; a negative one, from a failed open, is held but not closed.
class TFd {
  public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0)
            close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    // Closes now, so that a failure to write the last bytes is seen.
    bool Close() {
        // Forgotten before the close, so the destructor cannot close the number again when it may
        // already belong to another file.
        const int fd = FFd;
        FFd = -1;
        return close(fd) == 0;
    }

  private:
    int FFd;
};

// Removes the target unless the unpacking got to its end.
class TRemoveUnlessKept {
  public:
    explicit TRemoveUnlessKept(std::string path) : FPath(std::move(path)) {}
    ~TRemoveUnlessKept() {
        if (!FKept)
            unlink(FPath.c_str());
    }
    TRemoveUnlessKept(const TRemoveUnlessKept&) = delete;
    TRemoveUnlessKept& operator=(const TRemoveUnlessKept&) = delete;
    void Keep() { FKept = true; }

  private:
    std::string FPath;
    bool FKept = false;
};

std::string Megabytes(std::uint64_t bytes) {
    // Rounds up: 1 byte shows as 1 MB and 1048577 bytes as 2 MB.
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

// The input side: a buffer over the source file with what is left of it in view.
class TInput {
  public:
    // Neither the descriptor nor the name is owned: the name is kept by reference, so both must
    // outlive this object.
    TInput(int fd, const std::string& shownName) : FFd(fd), FName(shownName), FBuffer(1 << 16) {}
    // Valid only until the next Fill, which moves the bytes.
    std::span<const unsigned char> Left() const { return {FBuffer.data() + FPos, FEnd - FPos}; }
    void Consume(std::size_t n) { FPos += n; }
    // Differs from SourceEnded, which is true as soon as read has answered 0, even with bytes
    // still waiting in the buffer.
    bool AtEnd() const { return FEof && FPos == FEnd; }
    bool SourceEnded() const { return FEof; }
    // Makes at least `n` bytes visible unless the source ends first.
    void Fill(std::size_t n) {
        // `n` must not exceed the buffer's 65536 bytes: with a full buffer, read would be asked
        // for nothing, answer 0 and pass for the end of the file.
        while (!FEof && FEnd - FPos < n) {
            // Moves the unread rest to the front to make room. With FPos 65533 and FEnd 65536, 3
            // bytes move and up to 65533 new ones follow them.
            std::copy(FBuffer.begin() + std::ptrdiff_t(FPos),
                      FBuffer.begin() + std::ptrdiff_t(FEnd), FBuffer.begin());
            FEnd -= FPos;
            FPos = 0;
            const ssize_t got = read(FFd, FBuffer.data() + FEnd, FBuffer.size() - FEnd);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw Exception("Cannot read " + FName + ": " + std::strerror(errno));
            if (got == 0)
                FEof = true;
            FEnd += std::size_t(got);
        }
    }

  private:
    int FFd;
    const std::string& FName;
    std::vector<unsigned char> FBuffer;
    std::size_t FPos = 0, FEnd = 0;
    bool FEof = false;
};

// Why writing the unpacked copy failed, in words: the limits a user can meet say so.
std::string WriteFailure(const std::string& shownName, int error) {
    std::string why = std::strerror(error);
    if (error == EFBIG)
        why = "the file size limit was reached";
    else if (error == ENOSPC || error == EDQUOT)
        why = "no space left in the temporary folder";
    return "Cannot unpack " + shownName + ": " + why + ". It is not opened.";
}

void WriteAll(int fd, std::span<const unsigned char> bytes, const std::string& shownName) {
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            throw Exception(WriteFailure(shownName, errno));
        // write may take only part of the bytes, so the rest goes round again.
        bytes = bytes.subspan(std::size_t(put));
    }
}

} // namespace

TCompression SniffCompression(std::span<const unsigned char> head) {
    const auto starts = [head](std::initializer_list<unsigned char> magic) {
        return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
    };
    if (starts({0x1f, 0x8b}))
        return TCompression::Gzip;
    // "BZh" and the block size digit 1 to 9.
    if (starts({'B', 'Z', 'h'}) && head.size() > 3 && head[3] >= '1' && head[3] <= '9')
        return TCompression::Bzip2;
    if (starts({0xfd, '7', 'z', 'X', 'Z', 0x00}))
        return TCompression::Xz;
    return TCompression::None;
}

std::uint64_t UnpackLimit(std::uint64_t freeBytes, std::uint64_t cap) {
    // The margin is a tenth of the free space but at least 256 MB. With 1 GB free that leaves 768
    // MB; with 10 GB free it leaves 9 GB, which a cap of 2 GB then cuts to 2 GB.
    const std::uint64_t margin = std::max<std::uint64_t>(std::uint64_t(256) << 20, freeBytes / 10);
    if (freeBytes <= margin)
        return 0;
    return std::min(cap, freeBytes - margin);
}

std::uint64_t FreeBytes(const std::string& folder) {
    struct statvfs fs {};
    // An answer of 0 makes UnpackLimit give 0 as well, and UnpackFile then refuses the first byte
    // of output.
    if (statvfs(folder.c_str(), &fs) != 0)
        return 0;
    return std::uint64_t(fs.f_bavail) * std::uint64_t(fs.f_frsize);
}

TUnpacked UnpackFile(const std::string& source, TCompression kind, const std::string& target,
                     std::uint64_t limit, const std::string& shownName,
                     const std::atomic<bool>* stop) {
    const auto decoder = MakeDecoder(kind);
    TFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0)
        throw Exception("Cannot read " + shownName + ": " + std::strerror(errno));
    // O_EXCL makes an existing target an error instead of overwriting it.
    TFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.Get() < 0)
        throw Exception("Cannot unpack " + shownName + ": " + std::strerror(errno));
    // Set up only after the open succeeded, so a file that was there before is never removed.
    TRemoveUnlessKept guard(target);

    TInput input(in.Get(), shownName);
    std::vector<unsigned char> buffer(1 << 18);
    TUnpacked result;
    for (;;) {
        // Looked at before each step, so at most one buffer of 256 KB is still written after a
        // stop.
        if (stop && *stop)
            throw Exception("Unpacking " + shownName + " was stopped.");
        // Reads only when the buffer is used up; at the end of the source the decoder gets an
        // empty span and can still hand out what it holds.
        input.Fill(1);
        const TStep step = decoder->Step(input.Left(), buffer, input.SourceEnded());
        input.Consume(step.Used);
        // Bytes never passes the limit, so the subtraction cannot wrap, as a sum near the top of
        // the range could. Output of exactly `limit` bytes is accepted.
        if (step.Made > limit - result.Bytes)
            throw Exception(shownName + " is too large once unpacked: more than " +
                            Megabytes(limit) +
                            ", the most the disk can spare for it. It is not opened.");
        WriteAll(out.Get(), {buffer.data(), step.Made}, shownName);
        result.Bytes += step.Made;
        // Checked after the write, so that what the failing step still produced reaches the
        // target.
        if (step.State == TState::Corrupt) {
            result.Damage = "its compressed data is corrupt";
            break;
        }
        if (step.State == TState::End) {
            // Another member may follow; anything else after the end is not ours to read.
            input.Fill(4);
            // The four bytes asked for are enough to recognise gzip (2) and bzip2 (4). Padding or
            // a member of another kind ends the unpacking without being called damage.
            if (input.AtEnd() || SniffCompression(input.Left()) != kind)
                break;
            decoder->NextMember();
            continue;
        }
        // All three must hold: with the input gone, a decoder may still have output that did not
        // fit the last buffer. An empty source ends here too.
        if (input.AtEnd() && step.Used == 0 && step.Made == 0) {
            result.Damage = "its compressed data ends early";
            break;
        }
    }
    // Some file systems report a failed write only at close, so the target is kept only after
    // this.
    if (!out.Close())
        throw Exception(WriteFailure(shownName, errno));
    guard.Keep();
    return result;
}
