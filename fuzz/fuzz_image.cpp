// ImageSize and ImageSource over a page image the input describes: display format, width,
// height and raster come from the input, and the buffer is exactly raster x height bytes
// (the input's bytes, repeated), so any read past it is a sanitizer report. The page goes
// the way captured pages go (the page store's coding and decoding) and, row by row, through
// the converters alone: both ways must give the same pixels.
#include <cstddef> // the library header uses size_t without declaring it

#include "component/gsapi.h"
#include "component/gsimage.h"
#include "component/store/PageCodec.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Formats built from the library's fields, so that most inputs mean something to it.
unsigned ComposedFormat(FuzzedDataProvider& in) {
    static constexpr unsigned Colours[] = {DISPLAY_COLORS_NATIVE, DISPLAY_COLORS_GRAY,
                                           DISPLAY_COLORS_RGB, DISPLAY_COLORS_CMYK,
                                           DISPLAY_COLORS_SEPARATION};
    static constexpr unsigned Alphas[] = {DISPLAY_ALPHA_NONE, DISPLAY_ALPHA_FIRST,
                                          DISPLAY_ALPHA_LAST, DISPLAY_UNUSED_FIRST,
                                          DISPLAY_UNUSED_LAST};
    static constexpr unsigned Depths[] = {DISPLAY_DEPTH_1, DISPLAY_DEPTH_2,  DISPLAY_DEPTH_4,
                                          DISPLAY_DEPTH_8, DISPLAY_DEPTH_12, DISPLAY_DEPTH_16};
    unsigned format =
        in.PickValueInArray(Colours) | in.PickValueInArray(Alphas) | in.PickValueInArray(Depths);
    if (in.ConsumeBool())
        format |= DISPLAY_LITTLEENDIAN;
    if (in.ConsumeBool())
        format |= DISPLAY_BOTTOMFIRST;
    if (in.ConsumeBool())
        format |= DISPLAY_NATIVE_565;
    return format;
}

// The image's rows converted one by one into `bitmap`, which takes the image's size; false
// when the image cannot be read.
bool ConvertRows(platform::TBitmap& bitmap) {
    const auto& h = CurrentImage.header;
    bitmap.SetSize(h.biWidth, h.biHeight);
    pagecodec::TPageSource source;
    ImageSource(source);
    if (!source.bits)
        return false;
    const platform::RowConverter convert = platform::ConverterFor(source.bitsPerPixel);
    for (int line = 0; line < source.height; ++line) {
        const int y = source.bottomFirst ? source.height - 1 - line : line;
        convert(source.bits + std::size_t(line) * source.raster, bitmap.ScanLine(y), source.width,
                source.palette.data());
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const unsigned format = in.ConsumeBool() ? ComposedFormat(in) : in.ConsumeIntegral<unsigned>();
    const int width = in.ConsumeIntegralInRange<int>(-2, 400);
    const int height = in.ConsumeIntegralInRange<int>(-2, 64);
    // Mostly the row size padded as the library pads it, sometimes anything at all.
    const long rowBytes = (long(std::max(width, 0)) * 32 + 7) / 8;
    const int raster = in.ConsumeBool()
                           ? int((rowBytes + 7) / 8 * 8) + 8 * in.ConsumeIntegralInRange<int>(0, 2)
                           : in.ConsumeIntegralInRange<int>(-8, 3000);
    const std::vector<std::uint8_t> pixels = in.ConsumeRemainingBytes<std::uint8_t>();

    const std::size_t bufferSize =
        std::size_t(std::max(raster, 0)) * std::size_t(std::max(height, 0));
    std::unique_ptr<std::uint8_t[]> buffer(bufferSize ? new std::uint8_t[bufferSize] : nullptr);
    for (std::size_t i = 0; i < bufferSize; ++i)
        buffer[i] = pixels.empty() ? std::uint8_t(i) : pixels[i % pixels.size()];

    ImageOpen(nullptr, nullptr);
    const bool known = ImageSize(width, height, raster, format, buffer.get());
    platform::TBitmap bitmap;
    const bool drawn = ConvertRows(bitmap);
    // A bitmap is only ever drawn from a format the header could describe, at its size.
    if (drawn && (!known || bitmap.Width() != width || bitmap.Height() != height))
        std::abort();

    pagecodec::TPageSource source;
    ImageSource(source);
    platform::TBitmap stored;
    pagecodec::Decode(*pagecodec::Encode(source, nullptr), stored, nullptr);
    // A page with no pixels is an empty bitmap; any other has the page's size.
    const bool empty = width <= 0 || height <= 0;
    if (stored.Width() != (empty ? 0 : width) || stored.Height() != (empty ? 0 : height))
        std::abort();
    if (drawn && source.bits && stored.Image() != bitmap.Image()) {
        std::fprintf(stderr, "the stored page differs from the converted rows\n");
        std::abort();
    }
    return 0;
}
