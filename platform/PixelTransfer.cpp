#include "PixelTransfer.h"

#include "Processor.h"
#include "testing/BitmapTesting.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

constexpr std::uint32_t Opaque = 0xff000000u;

std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return Opaque | (r << 16) | (g << 8) | b;
}

// The converters run over every pixel of every page shown: each is written so that the
// compiler keeps it at memory speed (whole bytes at a time, no per-pixel branches).

void Row1(const std::uint8_t* __restrict src, std::uint32_t* __restrict dst, int width,
          const std::uint32_t* pal) {
    // Four pixels for each nibble value.
    std::uint32_t quads[16][4];
    for (int n = 0; n < 16; ++n)
        for (int k = 0; k < 4; ++k)
            quads[n][k] = pal[(n >> (3 - k)) & 1];
    const int whole = width / 8;
    for (int i = 0; i < whole; ++i, dst += 8) {
        std::memcpy(dst, quads[src[i] >> 4], 16);
        std::memcpy(dst + 4, quads[src[i] & 0xf], 16);
    }
    for (int x = whole * 8; x < width; ++x, ++dst)
        *dst = pal[(src[x >> 3] >> (7 - (x & 7))) & 1];
}

void Row4(const std::uint8_t* __restrict src, std::uint32_t* __restrict dst, int width,
          const std::uint32_t* pal) {
    const int whole = width / 2;
    if (whole >= 256) {
        // Two pixels for each byte value.
        std::uint32_t pairs[256][2];
        for (int v = 0; v < 256; ++v) {
            pairs[v][0] = pal[v >> 4];
            pairs[v][1] = pal[v & 0xf];
        }
        for (int i = 0; i < whole; ++i)
            std::memcpy(dst + 2 * i, pairs[src[i]], 8);
    } else {
        for (int i = 0; i < whole; ++i) {
            dst[2 * i] = pal[src[i] >> 4];
            dst[2 * i + 1] = pal[src[i] & 0xf];
        }
    }
    if (width & 1)
        dst[width - 1] = pal[src[whole] >> 4];
}

void Row8(const std::uint8_t* __restrict src, std::uint32_t* __restrict dst, int width,
          const std::uint32_t* pal) {
    for (int x = 0; x < width; ++x)
        dst[x] = pal[src[x]];
}

// 16-bit words, little-endian, 0RRRRRGGGGGBBBBB; each 5-bit value widened to 8 bits.
std::uint32_t Pixel555(std::uint32_t w) {
    const std::uint32_t r = (w >> 10) & 0x1f, g = (w >> 5) & 0x1f, b = w & 0x1f;
    return Rgb((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2));
}

void Row16(const std::uint8_t* __restrict src, std::uint32_t* __restrict dst, int width,
           const std::uint32_t*) {
    int x = 0;
#if defined(__SSE2__)
    // Eight pixels at a time, each channel widened in 16-bit lanes.
    const __m128i five = _mm_set1_epi16(0x1f);
    const __m128i alpha = _mm_set1_epi16(std::int16_t(0xff00));
    for (; x + 8 <= width; x += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
        const __m128i r = _mm_and_si128(_mm_srli_epi16(w, 10), five);
        const __m128i g = _mm_and_si128(_mm_srli_epi16(w, 5), five);
        const __m128i b = _mm_and_si128(w, five);
        const __m128i r8 = _mm_or_si128(_mm_slli_epi16(r, 3), _mm_srli_epi16(r, 2));
        const __m128i g8 = _mm_or_si128(_mm_slli_epi16(g, 3), _mm_srli_epi16(g, 2));
        const __m128i b8 = _mm_or_si128(_mm_slli_epi16(b, 3), _mm_srli_epi16(b, 2));
        const __m128i low = _mm_or_si128(_mm_slli_epi16(g8, 8), b8); // GGBB
        const __m128i high = _mm_or_si128(alpha, r8);                // FFRR
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_unpacklo_epi16(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_unpackhi_epi16(low, high));
    }
#endif
    for (; x < width; ++x) {
        std::uint16_t w;
        std::memcpy(&w, src + 2 * x, 2);
        dst[x] = Pixel555(w);
    }
}

// Blue, green, red in memory is 0x00RRGGBB read as a little-endian word.
void Row24(const std::uint8_t* __restrict src, std::uint32_t* __restrict dst, int width,
           const std::uint32_t*) {
    // Four pixels from three words.
    int x = 0;
    for (; x + 4 <= width; x += 4, src += 12) {
        std::uint32_t w[3];
        std::memcpy(w, src, 12);
        dst[x] = w[0] | Opaque;
        dst[x + 1] = (w[0] >> 24) | (w[1] << 8) | Opaque;
        dst[x + 2] = (w[1] >> 16) | (w[2] << 16) | Opaque;
        dst[x + 3] = (w[2] >> 8) | Opaque;
    }
    for (; x < width; ++x, src += 3)
        dst[x] = Rgb(src[2], src[1], src[0]);
}

#if defined(__x86_64__)
// Sixteen pixels from 48 bytes in one byte shuffle, where the processor has it: a page of
// photographs is mostly plain rows, so this is what showing one costs.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
Row24Wide(const std::uint8_t* __restrict src, std::uint32_t* __restrict dst, int width,
          const std::uint32_t* palette) {
    // Where each output byte comes from: pixel i's three bytes start at 3i.
    static constexpr std::array<std::uint8_t, 64> order = [] {
        std::array<std::uint8_t, 64> o{};
        for (int i = 0; i < 16; ++i)
            for (int k = 0; k < 3; ++k)
                o[std::size_t(4 * i + k)] = std::uint8_t(3 * i + k);
        return o;
    }();
    const __m512i shuffle = _mm512_loadu_si512(order.data());
    const __m512i opaque = _mm512_set1_epi32(int(Opaque));
    // Each pixel's three bytes from the shuffle; its fourth stays the opaque 0xff.
    constexpr __mmask64 colours = 0x7777777777777777ull;
    int x = 0;
    for (; x + 16 <= width; x += 16, src += 48) {
        const __m512i bytes = _mm512_maskz_loadu_epi8(0xffffffffffffull, src);
        _mm512_storeu_si512(dst + x, _mm512_mask_permutexvar_epi8(opaque, colours, shuffle, bytes));
    }
    Row24(src, dst + x, width - x, palette);
}
#endif

constexpr simd::TLoops<RowConverter> Row24Loops({
    Row24, nullptr, nullptr,
#if defined(__x86_64__)
        Row24Wide
#else
        nullptr
#endif
});

void Row32(const std::uint8_t* __restrict src, std::uint32_t* __restrict dst, int width,
           const std::uint32_t*) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * x, 4);
        dst[x] = v | Opaque;
    }
}

std::size_t PaletteSize(int bitsPerPixel) {
    return bitsPerPixel <= 8 ? std::size_t(1) << bitsPerPixel : 0;
}

} // namespace

std::size_t RowBytes(int width, int bitsPerPixel) {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) + 7) / 8;
}

RowConverter ConverterFor(int bitsPerPixel) {
    if (bitsPerPixel == 24) {
        static const RowConverter widest = Row24Loops.Widest();
        return widest;
    }
    return ConverterFor(bitsPerPixel, simd::TWidth::Plain);
}

RowConverter ConverterFor(int bitsPerPixel, simd::TWidth width) {
    switch (bitsPerPixel) {
    case 1:
        return width == simd::TWidth::Plain ? Row1 : nullptr;
    case 4:
        return width == simd::TWidth::Plain ? Row4 : nullptr;
    case 8:
        return width == simd::TWidth::Plain ? Row8 : nullptr;
    case 16:
        return width == simd::TWidth::Plain ? Row16 : nullptr;
    case 24:
        return Row24Loops.Of(width);
    case 32:
        return width == simd::TWidth::Plain ? Row32 : nullptr;
    default:
        return nullptr;
    }
}

std::array<std::uint32_t, 256> PaletteWords(std::span<const TRGBQuad> colours, int bitsPerPixel) {
    std::array<std::uint32_t, 256> palette{};
    palette.fill(Opaque);
    const std::size_t used = std::min(colours.size(), PaletteSize(bitsPerPixel));
    for (std::size_t i = 0; i < used; ++i)
        palette[i] = Rgb(colours[i].rgbRed, colours[i].rgbGreen, colours[i].rgbBlue);
    return palette;
}

} // namespace platform
