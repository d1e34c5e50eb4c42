/*
 * Turns points into glyphs, glyphs into words, and ranges of glyphs into text or boxes. A
 * selection is just two places, with no hold on the text they refer to, so its methods check them
 * against the index passed in on each call. OnPage does that check and cuts the selection down to
 * one page's glyph range; Text and Boxes both go through it before they reach PageText or
 * LineBoxes. Pages count from 1 and glyphs from 0, hence the `page - 1` at each lookup.
 */
#include "TextSelection.h"

#include "TextOutput.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace pstext {

namespace {

// Also true for empty text, so PageText treats a glyph without characters as a space.
bool IsSpace(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

bool InWord(const TGlyph& glyph) {
    const QString text = QString::fromStdString(glyph.Text);
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// A ligature as its letters; every other character as the document wrote it.
QString Letters(const std::string& glyph) {
    QString letters;
    for (const QChar c : QString::fromStdString(glyph)) {
        // Just the Latin ligatures are taken apart, so copied text keeps other compatibility
        // characters: a superscript two stays one here, while SearchForm makes it a plain 2.
        if (c.unicode() >= 0xfb00 && c.unicode() <= 0xfb06)
            letters += QString(c).normalized(QString::NormalizationForm_KC);
        else
            letters += c;
    }
    return letters;
}

// How far `at` is off the box across its line and along it.
std::pair<double, double> Offsets(const QRectF& box, QPointF at) {
    // Each offset is 0 while the point lies within the box's extent in that direction. Lines are
    // taken as horizontal: across is the vertical distance, along the horizontal one.
    return {std::max({box.top() - at.y(), 0.0, at.y() - box.bottom()}),
            std::max({box.left() - at.x(), 0.0, at.x() - box.right()})};
}

int GlyphCount(const TTextIndex& text, int page) {
    // A page outside the text counts as one without glyphs, which spares the callers a range check
    // of their own.
    if (page < 1 || page > text.PageCount())
        return 0;
    return int(text.Page(page - 1).Glyphs.size());
}

} // namespace

std::optional<TGlyphHit> GlyphAt(const TSearchPage& page, QPointF at) {
    const TPageText& text = page.Text();
    if (!text.PositionsUsable)
        return std::nullopt;
    // The nearest line first, then the glyph on it nearest along it: past a short line's end
    // the line's last glyph, not a longer line's below it.
    std::optional<TGlyphHit> best;
    // Tuples compare from the left, so a smaller distance across wins whatever the distance along,
    // and the middle decides between equals. On a full tie the earlier glyph stays.
    std::tuple<double, double, double> nearest{std::numeric_limits<double>::max(), 0, 0};
    for (std::size_t g = 0; g < text.Glyphs.size(); ++g) {
        const TGlyph& glyph = text.Glyphs[g];
        if (text.Size && !GlyphOnPage(glyph, *text.Size))
            continue;
        const QRectF box = GlyphBox(glyph, page.Dpi());
        const auto [across, along] = Offsets(box, at);
        // Within boxes that overlap, the one whose middle is nearest.
        const QPointF off = box.center() - at;
        const std::tuple<double, double, double> here{across, along, std::hypot(off.x(), off.y())};
        if (here < nearest) {
            nearest = here;
            // The distance is given relative to the font: 50 pixels off a size 10 glyph at 720 dpi
            // is 0.5. Sizes below 1 count as 1, so the division cannot be by zero.
            const double em = std::max(double(glyph.Size), 1.0) * page.Dpi() / 72.0;
            best = TGlyphHit{int(g), std::hypot(across, along) / em};
        }
    }
    return best;
}

std::pair<int, int> WordAround(const TSearchPage& page, int glyph) {
    const std::vector<TGlyph>& glyphs = page.Text().Glyphs;
    const std::vector<TJoin>& joins = page.Joins();
    const int count = int(glyphs.size());
    // An index out of range comes back unchanged, so the caller must not take the result as proof
    // of a valid glyph.
    if (glyph < 0 || glyph >= count || !InWord(glyphs[std::size_t(glyph)]))
        return {glyph, glyph};
    const auto at = [&](int g) -> const TGlyph& { return glyphs[std::size_t(g)]; };
    const auto join = [&](int g) { return joins[std::size_t(g)]; };
    int first = glyph, last = glyph;
    // A join tells how a glyph follows the one before it, so a Hyphen join at `first` means that
    // `first - 1` is the hyphen and `first - 2` the end of the word's earlier part. For "ex-" and
    // "am", glyphs 0 to 4, the join is at 3: starting from 4 the steps go to 3, 1 and 0.
    while (first > 0) {
        if (join(first) == TJoin::Touching && InWord(at(first - 1)))
            --first;
        else if (join(first) == TJoin::Hyphen && first >= 2) // the hyphen, then its word
            first -= 2;
        else
            break;
    }
    // Going forward, the hyphen is the next glyph and the join sits on the one after it, so the
    // test looks two ahead. In the same example `last` goes from 1 to 3, then 4.
    while (last + 1 < count) {
        if (join(last + 1) == TJoin::Touching && InWord(at(last + 1)))
            ++last;
        else if (last + 2 < count && join(last + 2) == TJoin::Hyphen)
            last += 2;
        else
            break;
    }
    return {first, last};
}

QString PageText(const TSearchPage& page, int first, int last) {
    const std::vector<TGlyph>& glyphs = page.Text().Glyphs;
    const std::vector<TJoin>& joins = page.Joins();
    first = std::max(first, 0);
    last = std::min(last, int(glyphs.size()) - 1);
    QString text;
    const auto space = [&text] {
        if (!text.isEmpty() && !text.endsWith(u' ') && !text.endsWith(u'\n'))
            text += u' ';
    };
    for (int g = first; g <= last; ++g) {
        // How the first glyph follows one outside the selection does not matter, so no space or
        // line break is put before it. A Hyphen join adds nothing either, which lets the word run
        // on.
        const TJoin join = g == first ? TJoin::Touching : joins[std::size_t(g)];
        if (join == TJoin::Gap) {
            space();
        } else if (join == TJoin::Line) {
            // Spaces at the end of a line go before the break is added.
            while (text.endsWith(u' '))
                text.chop(1);
            if (!text.isEmpty())
                text += u'\n';
        }
        // The hyphen at a line end where the word goes on within the selection.
        if (g < last && joins[std::size_t(g) + 1] == TJoin::Hyphen)
            continue;
        const QString letters = Letters(glyphs[std::size_t(g)].Text);
        if (IsSpace(letters))
            space();
        else
            text += letters;
    }
    while (text.endsWith(u' ') || text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

TTextSelection TTextSelection::Pages(const TTextIndex& text, int first, int last) {
    first = std::max(first, 1);
    last = std::min(last, text.PageCount());
    // Pages without glyphs are dropped at both ends, so that the anchor and the focus fall on real
    // glyphs; those in between stay.
    while (first <= last && GlyphCount(text, first) == 0)
        ++first;
    while (last >= first && GlyphCount(text, last) == 0)
        --last;
    if (first > last)
        return {};
    return {{first, 0}, {last, GlyphCount(text, last) - 1}};
}

std::optional<std::pair<int, int>> TTextSelection::OnPage(const TTextIndex& text, int page) const {
    const TTextPlace from = From(), to = To();
    const int count = GlyphCount(text, page);
    if (!FOn || page < from.Page || page > to.Page || count == 0)
        return std::nullopt;
    const int first = page == from.Page ? from.Glyph : 0;
    // From page 2 glyph 30 to page 4 glyph 5, page 2 gives 30 to its end, page 3 all its glyphs
    // and page 4 0 to 5. The end is clamped to the page; a start past its last glyph gives
    // nothing.
    const int last = page == to.Page ? std::min(to.Glyph, count - 1) : count - 1;
    if (first < 0 || first > last)
        return std::nullopt;
    return std::pair{first, last};
}

QString TTextSelection::Text(const TTextIndex& text) const {
    QString all;
    for (int page = From().Page; FOn && page <= To().Page; ++page) {
        const auto glyphs = OnPage(text, page);
        if (!glyphs)
            continue;
        // The direct index is within bounds because OnPage gives a range just for pages the text
        // has.
        const QString part =
            PageText(*text.Pages()[std::size_t(page - 1)], glyphs->first, glyphs->second);
        // Skipped before the line break is added, so a page with nothing but spaces leaves no
        // blank line.
        if (part.isEmpty())
            continue;
        if (!all.isEmpty())
            all += u'\n';
        all += part;
    }
    return all;
}

std::vector<QRectF> TTextSelection::Boxes(const TTextIndex& text, int page) const {
    const auto glyphs = OnPage(text, page);
    if (!glyphs)
        return {};
    return text.Pages()[std::size_t(page - 1)]->LineBoxes(glyphs->first, glyphs->second);
}

} // namespace pstext
