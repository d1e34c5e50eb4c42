#pragma once
// Test switches of the bitmaps; the program itself never turns them.
#include <cstddef>

namespace platform {

// SetSize fails, as if memory had run out, for bitmaps whose pixels would take more than
// `bytes`; 0 lifts the limit.
void SetBitmapAllocationLimit(std::size_t bytes);

// The pixel converters picked from now on are the loops every processor has, even where
// wider ones are there, so the tests can check that both give the same pixels.
void UsePlainConverters(bool plain);

} // namespace platform

namespace platform::warm {

// Bytes of the blocks kept for the next taker.
std::size_t KeptBytes();

} // namespace platform::warm
