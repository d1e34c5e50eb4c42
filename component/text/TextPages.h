#pragma once
// The text of a document read as the text device finishes its pages: what is read is
// searchable at once, each glyph's width taken from the pages read so far; the finished
// text has the widths of all its pages, as ParseTextOutput gives them.
#include "DocumentText.h"
#include "TextOutput.h"
#include "TextSearch.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace pstext {

class TTextPages {
  public:
    explicit TTextPages(int dpi) : FDpi(dpi) {}

    // Reads more of the device's output; `sizes` are the sizes of the pages that ended so
    // far, in order (the page-end hook reports each before the device writes the page).
    void Add(std::string_view output, std::span<const TPageSize> sizes);
    int Count() const { return int(FPages.size()); }
    // The pages read so far.
    std::shared_ptr<const TTextIndex> SoFar() const;
    // The first `count` pages, each glyph's width from those pages only. The pages whose
    // widths stay as they were are shared with what SoFar gave.
    std::shared_ptr<const TTextIndex> Finish(int count) const;

  private:
    int FDpi;
    TOutputReader FReader;
    TGlyphWidths FWidths; // over every page read
    TTextIndex::TPages FPages;
    std::vector<std::vector<bool>> FWanted; // each page's glyphs whose width is found
};

} // namespace pstext
