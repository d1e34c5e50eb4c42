#pragma once
// The pixels of a device-independent image turned into a page bitmap's, a row at a time:
// the image header the display formats are described with, and the row converters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

#pragma pack(push, 1)
struct TBitmapInfoHeader {
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0; // positive: bottom row first; negative: top row first
    std::uint16_t biPlanes = 0;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};

struct TRGBQuad {
    std::uint8_t rgbBlue = 0;
    std::uint8_t rgbGreen = 0;
    std::uint8_t rgbRed = 0;
    std::uint8_t rgbReserved = 0;
};
#pragma pack(pop)
static_assert(sizeof(TBitmapInfoHeader) == 40);
static_assert(sizeof(TRGBQuad) == 4);

// Bytes one row of the image occupies without padding.
std::size_t RowBytes(int width, int bitsPerPixel);

// A colour table as 0xffRRGGBB words for the converters: the entries a `bitsPerPixel`
// image can index, black beyond them, as indices past the table show on the screen.
std::array<std::uint32_t, 256> PaletteWords(std::span<const TRGBQuad> colours, int bitsPerPixel);

// One row of source pixels to 0xffRRGGBB; picked once per transfer from the bit count.
using RowConverter = void (*)(const std::uint8_t* src, std::uint32_t* dst, int width,
                              const std::uint32_t* palette);
RowConverter ConverterFor(int bitsPerPixel);

} // namespace platform
