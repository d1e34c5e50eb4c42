#pragma once
// Finding a phrase in a document's text: case-insensitive, a ligature matching its letters,
// any run of spaces and line breaks matching one space, and a word hyphenated at a line end
// matching the whole word.
#include "DocumentText.h"

#include <QRectF>
#include <QString>

#include <string_view>
#include <vector>

namespace pstext {

struct TMatch {
    int Page = 0; // from 1
    // One box per line the match spans, in pixels at the text run's resolution; none where
    // the page's positions are unusable.
    std::vector<QRectF> Boxes;
};

class TTextIndex {
  public:
    explicit TTextIndex(TDocumentText text);

    // Every match in document order; none for a query of nothing but spaces.
    std::vector<TMatch> FindAll(std::string_view query) const;
    int Dpi() const { return FText.Dpi; }
    int PageCount() const { return int(FText.Pages.size()); }
    const TDocumentText& Text() const { return FText; }

  private:
    // A page's text as searched, each UTF-16 unit with the glyph it comes from (-1 for a
    // space between glyphs) and each glyph with its line.
    struct TPageIndex {
        QString Text;
        std::vector<int> Glyph;
        std::vector<int> Line;
    };
    TPageIndex IndexPage(const TPageText& page) const;
    std::vector<QRectF> Boxes(const TPageText& page, const TPageIndex& index, qsizetype from,
                              qsizetype to) const;

    TDocumentText FText;
    std::vector<TPageIndex> FPages;
};

// The text in the form it is searched in: compatibility forms to their letters, case
// folded, spaces run together.
QString SearchForm(const QString& text);

// The box a glyph covers: its baseline raised by the font's height above it and below.
QRectF GlyphBox(const TGlyph& glyph, int dpi);

// The index of the first match on `page` or after it, wrapping round to the first; -1 when
// there are none.
int FirstFrom(const std::vector<TMatch>& matches, int page);

} // namespace pstext
