#pragma once
// Reading what the text device writes with -dTextFormat=0: <page> elements holding <span>
// elements (font and size) holding one <char bbox="x0 y0 x1 y1" c="..."/> per glyph. Bad
// entities, odd bytes and output cut short are taken as far as they make sense.
#include "DocumentText.h"

#include <span>
#include <string_view>
#include <vector>

namespace pstext {

// The pages of the device's output; `sizes` are the pages' sizes in the same order, as far
// as they are known (an empty size is not known), and decide which pages have usable
// positions.
TDocumentText ParseTextOutput(std::string_view output, std::span<const TPageSize> sizes, int dpi);

// Whether every glyph of the page lies on the page (a pixel of slack for rounding).
bool GlyphsOnPage(const TPageText& page, TPageSize size);

// Replaces what is not UTF-8 by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

} // namespace pstext
