#pragma once
// Selecting text on the pages: the glyph at a point, the word around a glyph, and the text
// from one glyph to another in the order the pages read, taken as find reads it. All of it
// comes from the pages find searches: one reading of the document for both.
#include "TextSearch.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <compare>
#include <optional>
#include <utility>
#include <vector>

namespace pstext {

// A glyph of a document's text.
struct TTextPlace {
    int Page = 0;  // from 1
    int Glyph = 0; // in the order the page reads
    auto operator<=>(const TTextPlace&) const = default;
};

// The glyph whose box holds `at` (page pixels at the text's resolution), else the nearest one
// on the line nearest `at`, with how far off its box `at` is, in the glyph's font sizes. None
// on a page without glyphs or whose positions are unusable.
struct TGlyphHit {
    int Glyph = 0;
    double Away = 0;
};
std::optional<TGlyphHit> GlyphAt(const TSearchPage& page, QPointF at);

// The first and the last glyph of the word that holds `glyph`: its letters and digits as
// they touch, on over a line end where it is hyphenated. A glyph of no word (a space, a
// punctuation mark) is a word of its own.
std::pair<int, int> WordAround(const TSearchPage& page, int glyph);

// The glyphs `first` to `last` of the page as find reads them: a ligature as its letters, a
// word hyphenated at a line end whole, each new line on a line of its own, the space between
// two words one space.
QString PageText(const TSearchPage& page, int first, int last);

// The text from one glyph to another, whichever of them comes first, both included.
class TTextSelection {
  public:
    TTextSelection() = default;
    TTextSelection(TTextPlace anchor, TTextPlace focus)
        : FOn(true), FAnchor(anchor), FFocus(focus) {}
    // The pages `first` to `last` (from 1) whole, as far as `text` has them; empty where they
    // have no glyph.
    static TTextSelection Pages(const TTextIndex& text, int first, int last);

    bool Empty() const { return !FOn; }
    // Where the selection began, and where it has been taken to.
    TTextPlace Anchor() const { return FAnchor; }
    TTextPlace Focus() const { return FFocus; }
    TTextPlace From() const { return std::min(FAnchor, FFocus); }
    TTextPlace To() const { return std::max(FAnchor, FFocus); }
    // The first and last glyph of it on page `page`; none where it has none there.
    std::optional<std::pair<int, int>> OnPage(const TTextIndex& text, int page) const;
    // Its text, each page's part on lines of its own.
    QString Text(const TTextIndex& text) const;
    // One box per line of it on page `page`, as a match's.
    std::vector<QRectF> Boxes(const TTextIndex& text, int page) const;

  private:
    bool FOn = false;
    TTextPlace FAnchor, FFocus;
};

} // namespace pstext
