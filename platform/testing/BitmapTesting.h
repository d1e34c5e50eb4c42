#pragma once
// Test switches of the bitmaps and of the warm memory, and the converters of each width;
// the program itself never turns or calls them.
#include "platform/PixelTransfer.h"
#include "platform/Processor.h"

#include <cstddef>

namespace platform {

// SetSize fails, as if memory had run out, for bitmaps whose pixels would take more than
// `bytes`; 0 lifts the limit.
void SetBitmapAllocationLimit(std::size_t bytes);

// The converter of one row of `bitsPerPixel` built for `width`; null where there is none of
// that width or this processor cannot run it.
RowConverter ConverterFor(int bitsPerPixel, simd::TWidth width);

} // namespace platform

namespace platform::warm {

// Bytes of the blocks kept for the next taker.
std::size_t KeptBytes();
// Unmaps every kept block.
void Release();

} // namespace platform::warm
