#include "gsimage.h"

#include "gsapi.h"

#include <algorithm>
#include <cstdlib>

thread_local TgsImage CurrentImage;

namespace {

using platform::TRGBQuad;

constexpr TRGBQuad Quad(int r, int g, int b) {
    return TRGBQuad{std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0};
}

// Native 1-bit: 0 white, 1 black.
constexpr std::array<TRGBQuad, 2> Native1 = {Quad(255, 255, 255), Quad(0, 0, 0)};

// Native 4-bit: bit 0 blue, bit 1 green, bit 2 red, bit 3 bright; 8 is a light grey.
constexpr std::array<TRGBQuad, 16> MakeNative4() {
    std::array<TRGBQuad, 16> t{};
    for (int i = 0; i < 16; ++i) {
        const int on = (i & 8) ? 255 : 128;
        t[i] = Quad((i & 4) ? on : 0, (i & 2) ? on : 0, (i & 1) ? on : 0);
    }
    t[8] = Quad(192, 192, 192);
    return t;
}
constexpr auto Native4 = MakeNative4();

// Native 8-bit: 0..63 are 00RRGGBB in four steps, 64..95 are 32 greys.
constexpr std::array<TRGBQuad, 96> MakeNative8() {
    std::array<TRGBQuad, 96> t{};
    for (int i = 0; i < 64; ++i)
        t[i] = Quad(((i >> 4) & 3) * 85, ((i >> 2) & 3) * 85, (i & 3) * 85);
    for (int i = 64; i < 96; ++i) {
        const int v = (i - 64) * 255 / 31;
        t[i] = Quad(v, v, v);
    }
    return t;
}
constexpr auto Native8 = MakeNative8();

template <std::size_t N> constexpr std::array<TRGBQuad, N> MakeGrey() {
    std::array<TRGBQuad, N> t{};
    for (std::size_t i = 0; i < N; ++i) {
        const int v = int(i * 255 / (N - 1));
        t[i] = Quad(v, v, v);
    }
    return t;
}
constexpr auto Grey1 = MakeGrey<2>();
constexpr auto Grey4 = MakeGrey<16>();
constexpr auto Grey8 = MakeGrey<256>();

// The bit count and colour table of the indexed formats (native or gray at 1, 4 or 8
// bits); bits 0 for any other format.
struct IndexedFormat {
    int bits = 0;
    std::span<const TRGBQuad> table;
};

IndexedFormat IndexedOf(unsigned int format) {
    const bool native = (format & 0xF) == DISPLAY_COLORS_NATIVE;
    if (!native && (format & 0xF) != DISPLAY_COLORS_GRAY)
        return {};
    switch (format & DISPLAY_DEPTH_MASK) {
    case DISPLAY_DEPTH_1:
        return {1, native ? std::span<const TRGBQuad>(Native1) : Grey1};
    case DISPLAY_DEPTH_4:
        return {4, native ? std::span<const TRGBQuad>(Native4) : Grey4};
    case DISPLAY_DEPTH_8:
        return {8, native ? std::span<const TRGBQuad>(Native8) : Grey8};
    default:
        return {};
    }
}

struct Decoded {
    bool ok;
    int bits;
    int colours;
};

// The bit count and colour count the header announces for a display format.
Decoded Decode(unsigned int format) {
    const unsigned depth = format & DISPLAY_DEPTH_MASK;
    const bool little = (format & DISPLAY_ENDIAN_MASK) == DISPLAY_LITTLEENDIAN;
    switch (format & 0xF) {
    case DISPLAY_COLORS_NATIVE:
    case DISPLAY_COLORS_GRAY:
        if (const IndexedFormat indexed = IndexedOf(format); indexed.bits)
            return {true, indexed.bits, int(indexed.table.size())};
        if ((format & 0xF) == DISPLAY_COLORS_NATIVE && depth == DISPLAY_DEPTH_16)
            return {true, little ? 16 : 24, 0};
        return {false, 0, 0};
    case DISPLAY_COLORS_RGB:
        if (depth != DISPLAY_DEPTH_8)
            return {false, 0, 0};
        if ((format & DISPLAY_ALPHA_MASK) == DISPLAY_UNUSED_LAST && little)
            return {true, 32, 0};
        return {true, 24, 0};
    case DISPLAY_COLORS_CMYK:
        return {true, 24, 0};
    default:
        return {true, -1, -1}; // left as they were
    }
}

// True when the buffer really holds the pixels the header announces, so reading it by the
// header stays inside the rows and shows the right colours.
bool HeaderMatchesBuffer(unsigned int format, int bits) {
    const unsigned depth = format & DISPLAY_DEPTH_MASK;
    switch (format & 0xF) {
    case DISPLAY_COLORS_NATIVE:
        if (depth == DISPLAY_DEPTH_16)
            return bits == 16 && (format & DISPLAY_555_MASK) == DISPLAY_NATIVE_555;
        return true;
    case DISPLAY_COLORS_GRAY:
        return true;
    case DISPLAY_COLORS_RGB:
        // 24 bits are read as blue, green, red: the little-endian order.
        return bits == 32 || ((format & DISPLAY_ENDIAN_MASK) == DISPLAY_LITTLEENDIAN &&
                              (format & DISPLAY_ALPHA_MASK) == DISPLAY_ALPHA_NONE);
    default:
        return false;
    }
}

} // namespace

std::span<const TRGBQuad> ColourTable(unsigned int format) {
    return IndexedOf(format).table;
}

void ImageOpen(void* handle, void* device) {
    CurrentImage.handle = handle;
    CurrentImage.device = device;
    CurrentImage.raster = 0;
    CurrentImage.format = 0;
    CurrentImage.header.biWidth = 0;
    CurrentImage.header.biHeight = 0;
    CurrentImage.image = nullptr;
    CurrentImage.header.biSize = 40;
    CurrentImage.colourEntry = {};
}

bool ImageSize(int width, int height, int raster, unsigned int format, unsigned char* image) {
    auto& h = CurrentImage.header;
    CurrentImage.raster = raster;
    CurrentImage.image = image;
    CurrentImage.format = format;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    const Decoded d = Decode(format);
    if (!d.ok)
        return false;
    if (d.bits >= 0) {
        h.biBitCount = std::uint16_t(d.bits);
        h.biClrUsed = h.biClrImportant = std::uint32_t(d.colours);
    }
    h.biCompression = 0;
    h.biSizeImage = 0;
    h.biXPelsPerMeter = h.biYPelsPerMeter = 0;
    return true;
}

void ImageForgetBuffer() {
    CurrentImage.image = nullptr;
}

namespace {

// True when the current image has a buffer laid out as its header says, which the
// transfer can read row by row within the raster.
bool ImageReadable() {
    const auto& h = CurrentImage.header;
    return CurrentImage.image && CurrentImage.raster > 0 && h.biWidth > 0 && h.biHeight > 0 &&
           Decode(CurrentImage.format).ok &&
           HeaderMatchesBuffer(CurrentImage.format, h.biBitCount) &&
           platform::ConverterFor(h.biBitCount) &&
           platform::RowBytes(h.biWidth, h.biBitCount) <= std::size_t(CurrentImage.raster);
}

// The entries of the current format's colour table that the header announces.
std::span<const platform::TRGBQuad> AnnouncedColours() {
    const auto table = ColourTable(CurrentImage.format);
    return table.first(std::min<std::size_t>(table.size(), CurrentImage.header.biClrUsed));
}

} // namespace

void ImageSource(pagecodec::TPageSource& source) {
    const auto& h = CurrentImage.header;
    source = {};
    source.width = std::max(h.biWidth, 0);
    source.height = std::max(h.biHeight, 0);
    if (!ImageReadable())
        return;
    source.bits = CurrentImage.image;
    source.raster = std::size_t(CurrentImage.raster);
    source.bitsPerPixel = h.biBitCount;
    source.bottomFirst = (CurrentImage.format & DISPLAY_FIRSTROW_MASK) != DISPLAY_TOPFIRST;
    source.palette = platform::PaletteWords(AnnouncedColours(), h.biBitCount);
}
