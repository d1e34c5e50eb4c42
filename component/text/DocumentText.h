#pragma once
// The text of a document as the interpreter's text device reports it: per page, every glyph
// with its baseline and font size, in device pixels at the text run's resolution, origin at
// the top left of the page.
#include <optional>
#include <string>
#include <vector>

namespace pstext {

struct TGlyph {
    // The baseline from the glyph's origin to where the next glyph would start.
    float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
    float Size = 0; // the font size in points
    // How far the glyph itself reaches along the baseline: the narrowest box the same glyph
    // of the same font has anywhere in the document. The device widens a glyph's box by
    // the spacing a document adds after it (ashow, widthshow), which is where the spaces
    // between words often are.
    float Width = 0;
    int Font = 0;     // the index of the font's name in the document's list
    std::string Text; // UTF-8; a ligature is one glyph with several letters
};

struct TPageSize {
    float Width = 0, Height = 0;
};

struct TPageText {
    std::vector<TGlyph> Glyphs;
    std::optional<TPageSize> Size;
    // False when a good share of the boxes lie outside the page: the device got the
    // glyphs' places wrong there, so no box on it can be trusted. A few glyphs off the page
    // are the document's own (a line of code set past the margin): those have no box.
    bool PositionsUsable = true;
};

struct TDocumentText {
    int Dpi = 72;
    std::vector<TPageText> Pages;
    std::vector<std::string> Fonts;
    // The pages' own labels from the structure comments, page n's at n - 1 (see
    // dsc::PageLabels); none where the file has none or the pages read are not the pages
    // marked.
    std::vector<std::string> Labels;
};

} // namespace pstext
