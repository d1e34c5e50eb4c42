#include "PixelTransfer.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr std::uint32_t Opaque = 0xff000000u;

std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return Opaque | (r << 16) | (g << 8) | b;
}

void Row1(const std::uint8_t* src, std::uint32_t* dst, int width, const std::uint32_t* pal) {
    for (int x = 0; x < width; ++x)
        dst[x] = pal[(src[x >> 3] >> (7 - (x & 7))) & 1];
}

void Row4(const std::uint8_t* src, std::uint32_t* dst, int width, const std::uint32_t* pal) {
    for (int x = 0; x < width; ++x)
        dst[x] = pal[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xf];
}

void Row8(const std::uint8_t* src, std::uint32_t* dst, int width, const std::uint32_t* pal) {
    for (int x = 0; x < width; ++x)
        dst[x] = pal[src[x]];
}

// 16-bit words, little-endian, 0RRRRRGGGGGBBBBB; each 5-bit value widened to 8 bits.
void Row16(const std::uint8_t* src, std::uint32_t* dst, int width, const std::uint32_t*) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t w = src[2 * x] | (std::uint32_t(src[2 * x + 1]) << 8);
        const std::uint32_t r = (w >> 10) & 0x1f, g = (w >> 5) & 0x1f, b = w & 0x1f;
        dst[x] = Rgb((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2));
    }
}

void Row24(const std::uint8_t* src, std::uint32_t* dst, int width, const std::uint32_t*) {
    for (int x = 0; x < width; ++x, src += 3)
        dst[x] = Rgb(src[2], src[1], src[0]);
}

void Row32(const std::uint8_t* src, std::uint32_t* dst, int width, const std::uint32_t*) {
    for (int x = 0; x < width; ++x, src += 4)
        dst[x] = Rgb(src[2], src[1], src[0]);
}

std::size_t PaletteSize(int bitsPerPixel) {
    return bitsPerPixel <= 8 ? std::size_t(1) << bitsPerPixel : 0;
}

} // namespace

std::size_t RowBytes(int width, int bitsPerPixel) {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) + 7) / 8;
}

RowConverter ConverterFor(int bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1: return Row1;
    case 4: return Row4;
    case 8: return Row8;
    case 16: return Row16;
    case 24: return Row24;
    case 32: return Row32;
    default: return nullptr;
    }
}

int SetDIBits(TBitmap& bitmap, int startLine, int lines, std::span<const std::uint8_t> bits,
              std::size_t raster, const TBitmapInfo& info) {
    const auto& h = info.bmiHeader;
    const RowConverter convert = ConverterFor(h.biBitCount);
    const int width = h.biWidth;
    const int height = std::abs(h.biHeight);
    if (!convert || width <= 0 || height <= 0 || bitmap.Width() != width ||
        bitmap.Height() != height || startLine < 0 || lines <= 0 || startLine >= height)
        return 0;
    if (lines > height - startLine)
        lines = height - startLine;
    if (RowBytes(width, h.biBitCount) > raster || bits.size() / raster < std::size_t(lines))
        return 0;

    // Indices beyond the colour table show black, as they would on the screen.
    std::array<std::uint32_t, 256> palette{};
    palette.fill(Opaque);
    const std::size_t colours = std::min(info.bmiColors.size(), PaletteSize(h.biBitCount));
    for (std::size_t i = 0; i < colours; ++i) {
        const TRGBQuad& q = info.bmiColors[i];
        palette[i] = Rgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
    }

    const bool bottomFirst = h.biHeight > 0;
    for (int i = 0; i < lines; ++i) {
        const int line = startLine + i; // in buffer order
        const int y = bottomFirst ? height - 1 - line : line;
        convert(bits.data() + std::size_t(i) * raster, bitmap.ScanLine(y), width, palette.data());
    }
    return lines;
}

} // namespace platform
