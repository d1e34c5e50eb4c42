#pragma once
// The description of the page image the display device is drawing, for the page store.
#include "platform/Bitmap.h"
#include "platform/PixelTransfer.h"
#include "store/PageCodec.h"

#include <array>
#include <cstdint>
#include <span>

struct TgsImage {
    void* handle = nullptr;
    void* device = nullptr;
    std::int32_t raster = 0;
    std::uint32_t format = 0;
    unsigned char* image = nullptr;
    platform::TBitmapInfoHeader header;
    platform::TRGBQuad colourEntry;
};

// The image description of the instance the calling thread is in: a thread calls into one
// instance at a time, and the display callbacks get no handle to tell instances apart.
extern thread_local TgsImage CurrentImage;

void ImageOpen(void* handle, void* device);
bool ImageSize(int width, int height, int raster, unsigned int format, unsigned char* image);
// Forgets the image buffer: the library has taken it back.
void ImageForgetBuffer();

// Describes the current image for the page store: rows by the raster the library reported,
// in its row order, with the colour table its format means. A format or buffer that cannot
// be read leaves `source.bits` null: a blank page of the recorded size.
void ImageSource(pagecodec::TPageSource& source);

// The colour table the library means for an indexed format (1-, 4- or 8-bit native or gray).
std::span<const platform::TRGBQuad> ColourTable(unsigned int format);
