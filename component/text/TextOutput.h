#pragma once
// Reading what the text device writes with -dTextFormat=0: <page> elements holding <span>
// elements (font and size) holding one <char bbox="x0 y0 x1 y1" c="..."/> per glyph. Bad
// entities, odd bytes and output cut short are taken as far as they make sense.
#include "DocumentText.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace pstext {

// Reads the device's output as it comes, in pieces that may end anywhere: the pages it
// holds as each one ends, the fonts' names gathered over all of it.
class TOutputReader {
  public:
    // The pages that ended in `output`, which goes on from where the last piece ended.
    std::vector<TPageText> Add(std::string_view output);
    // The page the output stopped in, cut short; none once taken.
    std::optional<TPageText> Unfinished();
    const std::vector<std::string>& Fonts() const { return FFonts; }

  private:
    void Tag(std::string_view tag, std::vector<TPageText>& ended);
    int FontIndex(std::string_view tag);
    void SpreadSpan();

    std::string FRest; // a tag the last piece cut
    std::optional<TPageText> FPage;
    float FSize = 0;
    int FFont = 0;
    std::size_t FSpanStart = 0; // the first glyph of the span being read
    std::vector<std::string> FFonts;
};

// Each glyph's own width: the narrowest box the same glyph of the same font and size has
// among the glyphs learnt. The device widens a glyph's box by the spacing a document adds
// after it. Glyphs that shared a box have their width already and tell nothing.
class TGlyphWidths {
  public:
    // The glyphs of `page` that have no width yet, as the device's output gives them.
    static std::vector<bool> Wanted(const TPageText& page);
    void Learn(const TPageText& page, const std::vector<bool>& wanted);
    float Of(const TGlyph& glyph) const;
    // Gives the wanted glyphs of `page` their width.
    void Apply(TPageText& page, const std::vector<bool>& wanted) const;

  private:
    std::map<std::tuple<int, float, std::string>, float, std::less<>> FNarrowest;
};

// The page's size from `sizes`, and whether its positions can be used.
void PlacePage(TPageText& page, std::size_t index, std::span<const TPageSize> sizes);

// The pages of the device's output; `sizes` are the pages' sizes in the same order, as far
// as they are known (an empty size is not known), and decide which pages have usable
// positions.
TDocumentText ParseTextOutput(std::string_view output, std::span<const TPageSize> sizes, int dpi);

// Whether the glyph's baseline lies on the page (a pixel of slack for rounding).
bool GlyphOnPage(const TGlyph& glyph, TPageSize size);
// The page's glyphs that do not.
std::size_t GlyphsOffPage(const TPageText& page, TPageSize size);

// Replaces what is not UTF-8 by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

} // namespace pstext
