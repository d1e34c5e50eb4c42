/*
 * Copies a bitmap's rows into one pixel vector and reports the first difference between two such
 * pictures, size before pixels.
 */
#include "Pictures.h"

#include <cstdio>

namespace testsupport {

Picture FromBitmap(const platform::TBitmap& page) {
    Picture p{page.Width(), page.Height(), {}};
    // Exactly `width` pixels are taken from each row, so the rows lie end to end as At's y * width
    // + x expects.
    for (int y = 0; y < p.height; ++y)
        p.pixels.insert(p.pixels.end(), page.ConstScanLine(y), page.ConstScanLine(y) + p.width);
    return p;
}

std::string Difference(const Picture& got, const Picture& want) {
    // Sizes must agree before the loops below, since At checks no bounds and both pictures are
    // read over got's range.
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               " instead of " + std::to_string(want.width) + "x" + std::to_string(want.height);
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if (got.At(x, y) != want.At(x, y)) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel %d,%d is %08x instead of %08x", x, y,
                              got.At(x, y), want.At(x, y));
                return text;
            }
    return {};
}

} // namespace testsupport
