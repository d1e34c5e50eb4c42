/*
 * Turns the glyphs of a page into one searchable string and maps hits in it back to rectangles on
 * the page. The string is built once, with the page: FSearched holds the text, FGlyph the glyph
 * behind each of its UTF-16 units, and FLine the line of each glyph. A query goes through the same
 * SearchForm as the glyphs, or the two would not compare. Find then turns a hit's range of units
 * into glyphs, and Mark and OnPage turn those into one clipped box per line.
 */
#include "TextSearch.h"

#include "TextLayout.h"
#include "TextOutput.h"

#include <algorithm>
#include <cmath>

namespace pstext {

namespace {

// A font's glyphs reach about this far above the baseline and below it, in font sizes.
constexpr double Ascent = 0.8;
constexpr double Descent = 0.2;

// The text and `glyph` must grow together, one entry per UTF-16 unit, so the space gets an entry
// too. A space at the start or after another is left out, as a double space would break a match.
void AppendSpace(QString& text, std::vector<int>& glyph) {
    if (!text.isEmpty() && !text.endsWith(u' ')) {
        text += u' ';
        glyph.push_back(-1);
    }
}

} // namespace

QString SearchForm(const QString& text) {
    const QString folded = text.normalized(QString::NormalizationForm_KC).toCaseFolded();
    QString out;
    out.reserve(folded.size());
    for (const QChar c : folded) {
        // A leading space survives as one space, so the callers deal with it: FindAll trims the
        // query, and the page's constructor skips it where it would start the text or follow a
        // space.
        if (c.isSpace()) {
            if (!out.endsWith(u' '))
                out += u' ';
        } else {
            out += c;
        }
    }
    return out;
}

QRectF GlyphBox(const TGlyph& g, int dpi) {
    // Sizes count 72 to the inch: size 10 at 720 dpi is 100 pixels, so the box reaches 80 above
    // the baseline and 20 below.
    const double size = g.Size * dpi / 72.0;
    float endX, endY;
    GlyphEnd(g, endX, endY);
    double dx = g.X1 - g.X0, dy = g.Y1 - g.Y0;
    const double length = std::hypot(dx, dy);
    // Too short a baseline gives no direction, so the glyph is taken to run rightwards rather than
    // divided by almost nothing.
    if (length < 1e-3)
        dx = 1, dy = 0;
    else
        dx /= length, dy /= length;
    // Up from the baseline, in page pixels with y going down.
    const double ux = dy, uy = -dx;
    const double xs[] = {g.X0 + ux * Ascent * size, g.X0 - ux * Descent * size,
                         endX + ux * Ascent * size, endX - ux * Descent * size};
    const double ys[] = {g.Y0 + uy * Ascent * size, g.Y0 - uy * Descent * size,
                         endY + uy * Ascent * size, endY - uy * Descent * size};
    // The four corners may be tilted with the text; their extremes give the upright rectangle
    // around them.
    const auto [x0, x1] = std::minmax_element(std::begin(xs), std::end(xs));
    const auto [y0, y1] = std::minmax_element(std::begin(ys), std::end(ys));
    return QRectF(QPointF(*x0, *y0), QPointF(*x1, *y1));
}

TSearchPage::TSearchPage(TPageText text, int dpi)
    : FText(std::move(text)), FDpi(dpi), FJoins(pstext::Joins(FText, dpi)) {
    const std::vector<TJoin>& joins = FJoins;
    FLine.resize(FText.Glyphs.size());
    int line = 0;
    qsizetype lastStart = 0; // where the glyph before this one begins in the text
    for (std::size_t i = 0; i < FText.Glyphs.size(); ++i) {
        switch (joins[i]) {
        case TJoin::Hyphen:
            // The word goes on: the hyphen at the line end is not part of it.
            FSearched.truncate(lastStart);
            // Both are cut back to where the hyphen began and no space is added, so "exam-" and
            // "ple" join as "example". The hyphen keeps its FLine entry.
            FGlyph.resize(std::size_t(lastStart));
            ++line;
            break;
        case TJoin::Line:
            ++line;
            AppendSpace(FSearched, FGlyph);
            break;
        case TJoin::Gap:
            AppendSpace(FSearched, FGlyph);
            break;
        case TJoin::Touching:
            break;
        }
        FLine[i] = line;
        // Taken after the join's space, so that cutting this glyph off later leaves the space in
        // place.
        lastStart = FSearched.size();
        // A glyph can give several units that all point to it: a hit on just the "f" of an "fi"
        // ligature marks the whole glyph.
        for (const QChar c : SearchForm(QString::fromStdString(FText.Glyphs[i].Text))) {
            if (c == u' ' && (FSearched.isEmpty() || FSearched.endsWith(u' ')))
                continue;
            FSearched += c;
            FGlyph.push_back(int(i));
        }
    }
}

void TSearchPage::Mark(std::map<int, QRectF>& lines, int g) const {
    const TGlyph& glyph = FText.Glyphs[std::size_t(g)];
    // Tested before the map is touched, so that a glyph off the page adds no entry for its line.
    if (FText.Size && !GlyphOnPage(glyph, *FText.Size))
        return;
    QRectF& box = lines[FLine[std::size_t(g)]];
    const QRectF mark = GlyphBox(glyph, FDpi);
    box = box.isNull() ? mark : box.united(mark);
}

std::vector<QRectF> TSearchPage::OnPage(std::map<int, QRectF> lines) const {
    // What the page shows of it.
    if (FText.Size) {
        const QRectF page(0, 0, FText.Size->Width, FText.Size->Height);
        for (auto& [line, box] : lines)
            box = box.intersected(page);
    }
    std::vector<QRectF> boxes;
    for (const auto& [line, box] : lines)
        if (!box.isEmpty())
            boxes.push_back(box);
    return boxes;
}

std::vector<QRectF> TSearchPage::Boxes(qsizetype from, qsizetype to) const {
    std::map<int, QRectF> lines;
    for (qsizetype at = from; at < to; ++at)
        if (const int g = FGlyph[std::size_t(at)]; g >= 0)
            Mark(lines, g);
    return OnPage(std::move(lines));
}

std::vector<QRectF> TSearchPage::LineBoxes(int first, int last) const {
    if (!FText.PositionsUsable)
        return {};
    std::map<int, QRectF> lines;
    first = std::max(first, 0);
    last = std::min(last, int(FText.Glyphs.size()) - 1);
    for (int g = first; g <= last; ++g)
        Mark(lines, g);
    return OnPage(std::move(lines));
}

void TSearchPage::Find(const QString& wanted, int number, std::vector<TMatch>& matches) const {
    // `wanted` must not be empty, or the search would not advance; FindAll returns before that.
    // Stepping over the whole hit keeps matches apart: "aa" in "aaaa" is found at 0 and 2.
    for (qsizetype at = FSearched.indexOf(wanted); at >= 0;
         at = FSearched.indexOf(wanted, at + wanted.size())) {
        TMatch match{number, {}};
        if (FText.PositionsUsable)
            match.Boxes = Boxes(at, at + wanted.size());
        matches.push_back(std::move(match));
    }
}

TTextIndex::TTextIndex(TDocumentText text) : FDpi(text.Dpi) {
    FPages.reserve(text.Pages.size());
    for (TPageText& page : text.Pages)
        FPages.push_back(std::make_shared<const TSearchPage>(std::move(page), FDpi));
}

TTextIndex::TTextIndex(int dpi, TPages pages) : FDpi(dpi), FPages(std::move(pages)) {}

std::vector<TMatch> TTextIndex::FindAll(std::string_view query, int fromPage) const {
    const QString wanted =
        SearchForm(QString::fromUtf8(query.data(), qsizetype(query.size()))).trimmed();
    std::vector<TMatch> matches;
    if (wanted.isEmpty())
        return matches;
    // A `fromPage` below 1 starts at the first page, and one past the end finds nothing. Each page
    // is searched by itself, so a match does not run over a page break.
    for (std::size_t p = std::size_t(std::max(fromPage, 1) - 1); p < FPages.size(); ++p)
        FPages[p]->Find(wanted, int(p) + 1, matches);
    return matches;
}

int TTextIndex::PagesWithoutPlaces() const {
    return int(std::count_if(FPages.begin(), FPages.end(),
                             [](const auto& page) { return !page->Text().PositionsUsable; }));
}

std::shared_ptr<const TTextIndex> TTextIndex::First(int count) const {
    // The new index points to the same pages, so none is prepared again; a count out of range is
    // clamped.
    const auto end = FPages.begin() + std::clamp(count, 0, PageCount());
    return std::make_shared<const TTextIndex>(FDpi, TPages(FPages.begin(), end));
}

int FirstFrom(const std::vector<TMatch>& matches, int page) {
    if (matches.empty())
        return -1;
    // Relies on the matches being in page order, as FindAll leaves them. With matches on pages 2,
    // 5 and 9, page 6 gives index 2 and page 10 wraps to 0.
    const auto it = std::find_if(matches.begin(), matches.end(),
                                 [page](const TMatch& m) { return m.Page >= page; });
    return it == matches.end() ? 0 : int(it - matches.begin());
}

} // namespace pstext
