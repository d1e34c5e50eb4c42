#pragma once
// Pages made by the tests: library-layout buffers with known content, and the colours a
// plain per-pixel reading of them gives.
#include "component/store/PageCodec.h"
#include "platform/PixelTransfer.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pagetest {

enum class Content {
    Random, // no two neighbours alike: nothing to code
    Runs,   // runs of all lengths, rows repeating the row above, blank rows
    Blank,  // one colour
    // Rows of two colours, as text and line art: short runs, long ones (past a byte of
    // length), colours that share all bytes of a pixel but one, a third colour in a last
    // pixel, rows of one colour
    TwoColours,
};

inline const char* Name(Content c) {
    switch (c) {
    case Content::Random:
        return "Random";
    case Content::Runs:
        return "Runs";
    case Content::Blank:
        return "Blank";
    case Content::TwoColours:
        return "TwoColours";
    }
    return "?";
}

// A page buffer as the library lays it out, rows padded to 8 bytes with 0xA5.
struct Page {
    int width = 0;
    int height = 0;
    int bits = 0;
    bool bottomFirst = false;
    std::size_t raster = 0;
    std::vector<std::uint8_t> buffer;
    std::array<std::uint32_t, 256> palette{};

    std::size_t RowBytes() const { return platform::RowBytes(width, bits); }
    const std::uint8_t* Row(int y) const { // y from the top
        const int line = bottomFirst ? height - 1 - y : y;
        return buffer.data() + std::size_t(line) * raster;
    }

    pagecodec::TPageSource Source() const {
        pagecodec::TPageSource s;
        s.bits = buffer.data();
        s.raster = raster;
        s.width = width;
        s.height = height;
        s.bitsPerPixel = bits;
        s.bottomFirst = bottomFirst;
        s.palette = palette;
        return s;
    }
};

inline Page MakePage(int width, int height, int bits, Content content, bool bottomFirst,
                     unsigned seed) {
    Page p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.bottomFirst = bottomFirst;
    p.raster = (p.RowBytes() + 7) / 8 * 8;
    p.buffer.assign(p.raster * std::size_t(height), 0xa5);
    std::mt19937 random(seed);
    for (auto& c : p.palette)
        c = 0xff000000u | (random() & 0xffffffu);
    const std::size_t rowBytes = p.RowBytes();
    const std::size_t unit = bits >= 8 ? std::size_t(bits / 8) : 1;
    std::vector<std::uint8_t> value(unit);
    for (int line = 0; line < height; ++line) {
        std::uint8_t* row = p.buffer.data() + std::size_t(line) * p.raster;
        if (content == Content::Blank) {
            std::memset(row, 0xff, rowBytes);
            continue;
        }
        if (content == Content::Random) {
            for (std::size_t i = 0; i < rowBytes; ++i)
                row[i] = std::uint8_t(random());
            continue;
        }
        if (content == Content::TwoColours) {
            const unsigned kind = random() % 5;
            std::vector<std::uint8_t> colours[3];
            for (auto& c : colours)
                for (std::size_t k = 0; k < unit; ++k)
                    c.push_back(std::uint8_t(random()));
            colours[1] = colours[0];
            colours[1][random() % unit] ^= std::uint8_t(1 + random() % 255);
            if (kind == 4) // one colour
                colours[1] = colours[0];
            for (std::size_t i = 0, k = 0; i < rowBytes; k ^= 1) {
                const std::size_t length = kind == 1 ? 1 + random() % 300 : 1 + random() % 4;
                for (std::size_t j = 0; j < length * unit && i < rowBytes; ++j, ++i)
                    row[i] = colours[k][j % unit];
            }
            if (kind == 2) // a third colour at the end
                std::memcpy(row + rowBytes - unit, colours[2].data(), unit);
            continue;
        }
        const unsigned kind = random() % 6;
        if (line > 0 && kind == 0) { // the row above again
            std::memcpy(row, row - p.raster, rowBytes);
            continue;
        }
        if (kind == 1) { // blank
            std::memset(row, 0xff, rowBytes);
            continue;
        }
        for (std::size_t i = 0; i < rowBytes;) {
            const std::size_t length = 1 + random() % (random() % 4 ? 3 : 60);
            const bool literal = random() % 3 == 0;
            for (auto& v : value)
                v = std::uint8_t(random());
            for (std::size_t k = 0; k < length * unit && i < rowBytes; ++k, ++i)
                row[i] = literal ? std::uint8_t(random()) : value[k % unit];
        }
    }
    return p;
}

// The colour of pixel x of a row, read the plain way.
inline std::uint32_t Reference(const std::uint8_t* row, int x, int bits,
                               const std::uint32_t* palette) {
    auto rgb = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        return 0xff000000u | (r << 16) | (g << 8) | b;
    };
    switch (bits) {
    case 1:
        return palette[(row[x / 8] >> (7 - x % 8)) & 1];
    case 4:
        return palette[(row[x / 2] >> (x % 2 ? 0 : 4)) & 0xf];
    case 8:
        return palette[row[x]];
    case 16: {
        const std::uint32_t w = row[2 * x] | (std::uint32_t(row[2 * x + 1]) << 8);
        const std::uint32_t r = (w >> 10) & 31, g = (w >> 5) & 31, b = w & 31;
        return rgb((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2));
    }
    case 24:
        return rgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
    case 32:
        return rgb(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
    }
    return 0;
}

// The first pixel of `bitmap` that differs from the page, as text; empty when none does.
inline std::string FirstDifference(const Page& page, const platform::TBitmap& bitmap) {
    if (bitmap.Width() != page.width || bitmap.Height() != page.height)
        return "size " + std::to_string(bitmap.Width()) + "x" + std::to_string(bitmap.Height());
    for (int y = 0; y < page.height; ++y) {
        const std::uint32_t* got = bitmap.ConstScanLine(y);
        for (int x = 0; x < page.width; ++x) {
            const std::uint32_t want = Reference(page.Row(y), x, page.bits, page.palette.data());
            if (got[x] != want)
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
        }
    }
    return {};
}

} // namespace pagetest
