/*
 * Builds a page as its output arrives, and again at the end only where a width changed. FPages and
 * FWanted grow in step, so one index serves both. Finish replaces pages in its own list and leaves
 * FPages as it was.
 */
#include "TextPages.h"

#include <algorithm>

namespace pstext {

void TTextPages::Add(std::string_view output, std::span<const TPageSize> sizes) {
    for (TPageText& page : FReader.Add(output)) {
        std::vector<bool> wanted = TGlyphWidths::Wanted(page);
        FWidths.Learn(page, wanted);
        FWidths.Apply(page, wanted);
        // The page is not pushed yet, so the size of FPages is its own index, from 0.
        PlacePage(page, FPages.size(), sizes);
        FPages.push_back(std::make_shared<const TSearchPage>(std::move(page), FDpi));
        FWanted.push_back(std::move(wanted));
    }
}

std::shared_ptr<const TTextIndex> TTextPages::SoFar() const {
    return std::make_shared<const TTextIndex>(FDpi, FPages);
}

std::shared_ptr<const TTextIndex> TTextPages::Finish(int count) const {
    // With 5 pages read, 9 gives 5 and -1 gives 0.
    const std::size_t n = std::size_t(std::clamp(count, 0, Count()));
    // FWidths may have learnt from pages past the count, so this starts empty.
    TGlyphWidths widths;
    for (std::size_t i = 0; i < n; ++i)
        widths.Learn(FPages[i]->Text(), FWanted[i]);
    TTextIndex::TPages pages(FPages.begin(), FPages.begin() + std::ptrdiff_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        const TPageText& text = pages[i]->Text();
        bool same = true;
        for (std::size_t g = 0; same && g < text.Glyphs.size(); ++g)
            same = !FWanted[i][g] || widths.Of(text.Glyphs[g]) == text.Glyphs[g].Width;
        if (same)
            continue;
        // A narrower box of a glyph came later: the page reads with the narrower width.
        TPageText wider = text;
        widths.Apply(wider, FWanted[i]);
        pages[i] = std::make_shared<const TSearchPage>(std::move(wider), FDpi);
    }
    return std::make_shared<const TTextIndex>(FDpi, std::move(pages));
}

} // namespace pstext
