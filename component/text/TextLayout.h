#pragma once
// How one glyph follows the one before it on the page, read from their positions: the
// device reports glyphs in drawing order with no words or lines of its own.
#include "DocumentText.h"

#include <string>
#include <vector>

namespace pstext {

enum class TJoin {
    Touching, // the next letter of the same word
    Gap,      // a space that no glyph draws
    Line,     // a new line
    Hyphen,   // a new line at the left after a line that ends in a hyphen
};

// For each glyph, how it follows the one before (the first one: Touching); the page's
// positions are in pixels at `dpi`.
std::vector<TJoin> Joins(const TPageText& page, int dpi);

// The page's text as lines, hyphens kept, the way it reads.
std::string PageLines(const TPageText& page, int dpi);

// Where the glyph's own width ends on its baseline.
void GlyphEnd(const TGlyph& glyph, float& x, float& y);

} // namespace pstext
