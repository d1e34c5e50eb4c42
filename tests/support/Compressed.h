/*
 * Compresses test data in memory, in whichever format a TCompression value names. Each compressor
 * allocates its library's worst case size up front, encodes in a single call and then trims the
 * string to the length really written. A library error becomes a std::runtime_error, so a caller
 * never gets a partial result.
 */
#pragma once
// Compressed fixtures, made with the compression libraries themselves.
#include "component/Unpack.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string Gzip(std::string_view data) {
    z_stream s{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of
    // its own.
    if (deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&s, uLong(data.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    const int code = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    // Checked only after deflateEnd, so the stream's memory is released on failure too. Anything
    // but Z_STREAM_END means the output is incomplete.
    if (code != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

inline std::string Bzip2(std::string_view data) {
    // One percent plus 600 bytes is the room bzip2 asks for with data that does not shrink: 1000
    // bytes get 1610.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    // Goes in as the room available and comes back as the length used.
    unsigned length = unsigned(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 unsigned(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(length);
    return out;
}

inline std::string Xz(std::string_view data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t length = 0;
    if (lzma_easy_buffer_encode(
            6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
            data.size(), reinterpret_cast<uint8_t*>(out.data()), &length, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(length);
    return out;
}

inline std::string Compress(TCompression kind, std::string_view data) {
    switch (kind) {
    case TCompression::Gzip:
        return Gzip(data);
    case TCompression::Bzip2:
        return Bzip2(data);
    case TCompression::Xz:
        return Xz(data);
    case TCompression::None:
        break;
    }
    return std::string(data);
}

inline const char* Suffix(TCompression kind) {
    switch (kind) {
    case TCompression::Gzip:
        return ".gz";
    case TCompression::Bzip2:
        return ".bz2";
    case TCompression::Xz:
        return ".xz";
    case TCompression::None:
        break;
    }
    return "";
}

} // namespace testsupport
