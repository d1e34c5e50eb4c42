#pragma once
// Page images as plain pixels, to compare what two renders drew.
#include "platform/Bitmap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A page image as plain pixels, top row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(int x, int y) const {
        return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

// The bitmap's pixels.
Picture FromBitmap(const platform::TBitmap& page);

// The first pixel where two pictures differ, as text; empty when they are equal.
std::string Difference(const Picture& got, const Picture& want);

} // namespace testsupport
