#pragma once
// Finding a phrase in a document's text: case-insensitive, a ligature matching its letters,
// any run of spaces and line breaks matching one space, and a word hyphenated at a line end
// matching the whole word.
#include "DocumentText.h"
#include "TextLayout.h"

#include <QRectF>
#include <QString>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace pstext {

struct TMatch {
    int Page = 0; // from 1
    // One box per line the match spans, in pixels at the text run's resolution; none where
    // the page's positions are unusable.
    std::vector<QRectF> Boxes;
};

// One page of text made ready for searching. A text read page by page shares its pages
// between the indexes of the pages read so far.
class TSearchPage {
  public:
    TSearchPage(TPageText text, int dpi);
    const TPageText& Text() const { return FText; }
    int Dpi() const { return FDpi; }
    // Adds the matches of `wanted`, in search form, on this page, the page numbered `number`.
    void Find(const QString& wanted, int number, std::vector<TMatch>& matches) const;
    // How each glyph follows the one before it, and the line it is on (from 0), in the
    // order the page reads.
    const std::vector<TJoin>& Joins() const { return FJoins; }
    int Line(int glyph) const { return FLine.at(std::size_t(glyph)); }
    // One box per line over the glyphs `first` to `last`, as a match's; none where the
    // page's positions are unusable.
    std::vector<QRectF> LineBoxes(int first, int last) const;

  private:
    std::vector<QRectF> Boxes(qsizetype from, qsizetype to) const;
    void Mark(std::map<int, QRectF>& lines, int glyph) const;
    std::vector<QRectF> OnPage(std::map<int, QRectF> lines) const;

    TPageText FText;
    int FDpi;
    std::vector<TJoin> FJoins;
    // The page's text as searched, each UTF-16 unit with the glyph it comes from (-1 for a
    // space between glyphs) and each glyph with its line.
    QString FSearched;
    std::vector<int> FGlyph;
    std::vector<int> FLine;
};

class TTextIndex {
  public:
    using TPages = std::vector<std::shared_ptr<const TSearchPage>>;

    explicit TTextIndex(TDocumentText text);
    // Pages made ready at `dpi`.
    TTextIndex(int dpi, TPages pages);

    // Every match in document order, from page `fromPage` (from 1) on; none for a query of
    // nothing but spaces.
    std::vector<TMatch> FindAll(std::string_view query, int fromPage = 1) const;
    int Dpi() const { return FDpi; }
    int PageCount() const { return int(FPages.size()); }
    // The pages whose boxes cannot be trusted: their matches have none.
    int PagesWithoutPlaces() const;
    // The page's text, from 0.
    const TPageText& Page(int index) const { return FPages.at(std::size_t(index))->Text(); }
    const TPages& Pages() const { return FPages; }
    // The first `count` pages of this text.
    std::shared_ptr<const TTextIndex> First(int count) const;

  private:
    int FDpi;
    TPages FPages;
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
