/*
 * Reads a page list such as "3-7, 12" and writes a shorter PostScript file that holds just those
 * pages. ParsePageSet yields either sorted, separate ranges or a sentence for the user; Pages then
 * turns the ranges into numbers for a document of known length. WriteCut passes prolog, chosen
 * pages and trailer to a sink in file order, with the page counts rewritten. It checks nothing
 * itself: call it only when WhyNoCut answers empty, with page numbers from 1 that the structure
 * has.
 */
#include "PageCut.h"

#include <algorithm>
#include <charconv>

namespace dsc {
namespace {

// A page number written out whole; none for anything else.
std::optional<int> PageNumber(std::string_view s) {
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must use up the whole text, so "3x" is refused, as are a minus sign and a value
    // too large for int.
    if (s.empty() || s.front() == '-' || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::string Quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// One item of the list: a page or a range.
TPageSetText ParseItem(std::string_view item, std::vector<TPageRange>& ranges) {
    const auto dash = item.find('-');
    const std::string_view from = TrimBlanks(item.substr(0, dash));
    const std::string_view to =
        dash == std::string_view::npos ? from : TrimBlanks(item.substr(dash + 1));
    // "5" gives 5 to 5 and "3-7" gives 3 to 7. For "3-" the last page is 0 for now, meaning open,
    // and becomes nullopt when the range is stored.
    const auto first = PageNumber(from);
    const auto last =
        to.empty() && dash != std::string_view::npos ? std::optional<int>(0) : PageNumber(to);
    if (!first || !last)
        return {std::nullopt, Quoted(item) + " is not a page number or a range such as 3-7."};
    // A 0 that was typed is refused here, so "3-0" does not pass for the open range "3-".
    if (*first == 0 || (dash != std::string_view::npos && !to.empty() && *last == 0))
        return {std::nullopt, "There is no page 0: pages count from 1."};
    if (*last != 0 && *last < *first)
        return {std::nullopt, "The range " + std::string(item) + " runs backwards."};
    ranges.push_back({*first, *last == 0 ? std::nullopt : last});
    return {};
}

// Ascending, ranges that touch or overlap made one.
std::vector<TPageRange> Merged(std::vector<TPageRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const TPageRange& a, const TPageRange& b) { return a.first < b.first; });
    std::vector<TPageRange> out;
    for (const TPageRange& r : ranges) {
        // Sorted by first page, a range can only meet the last one in `out`. The + 1 joins
        // neighbours, so 1-3 and 4-6 become 1-6; an open range takes in everything after it.
        if (!out.empty() && (!out.back().last || r.first <= *out.back().last + 1)) {
            TPageRange& open = out.back();
            if (open.last)
                open.last = r.last ? std::max(*open.last, *r.last) : r.last;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

} // namespace

// Ranges are clipped to `count` and open ones run up to it. After Merged the pages come out
// ascending and without repeats.
std::vector<int> TPageSet::Pages(int count) const {
    std::vector<int> pages;
    for (const TPageRange& r : ranges)
        for (int p = r.first; p <= std::min(r.last.value_or(count), count); ++p)
            pages.push_back(p);
    return pages;
}

std::string TPageSet::PastTheEnd(int count) const {
    int beyond = 0;
    for (const TPageRange& r : ranges)
        if (r.last.value_or(r.first) > count) {
            // With 10 pages, "8-14" names page 11 and "20-30" names page 20. An open range is
            // judged by its first page alone. As the ranges ascend, the first hit holds the lowest
            // missing page.
            beyond = std::max(r.first, count + 1);
            break;
        }
    if (beyond == 0)
        return {};
    const std::string has = count == 0   ? "no pages"
                            : count == 1 ? "1 page"
                                         : std::to_string(count) + " pages";
    return "Page " + std::to_string(beyond) + " is past the end: the document has " + has + ".";
}

// Writes the form ParsePageSet reads, such as "1-3,5,9-".
std::string TPageSet::ListText() const {
    std::string text;
    for (const TPageRange& r : ranges) {
        if (!text.empty())
            text += ',';
        text += std::to_string(r.first);
        if (!r.last)
            text += '-';
        else if (*r.last != r.first)
            text += '-' + std::to_string(*r.last);
    }
    return text;
}

TPageSetText ParsePageSet(std::string_view text) {
    if (TrimBlanks(text).empty())
        return {std::nullopt, "No pages are given."};
    std::vector<TPageRange> ranges;
    // The test includes the end itself so that a trailing comma gets one more pass with an empty
    // item, and "3," is refused. Without one, `at` lands past the end and the loop stops.
    for (std::size_t at = 0; at <= text.size();) {
        const auto comma = std::min(text.find(',', at), text.size());
        const std::string_view item = TrimBlanks(text.substr(at, comma - at));
        if (item.empty())
            return {std::nullopt, "A page is missing before or after a comma."};
        if (TPageSetText fault = ParseItem(item, ranges); !fault.error.empty())
            return fault;
        at = comma + 1;
    }
    return {TPageSet{Merged(std::move(ranges))}, {}};
}

// Tests the same conditions as Splittable, so the answer is empty exactly when that is true.
std::string WhyNoCut(const TStructure& s) {
    if (!s.conforming)
        return "the file has no structure comments that mark its pages";
    if (s.eps)
        return "an EPS figure is one page";
    if (!s.problem.empty())
        return "the file's structure comments do not hold together (" + s.problem + ")";
    if (s.pages.empty())
        return "the file's structure comments mark no pages";
    return {};
}

namespace {

// `part` of `text` with each %%Pages: count inside it replaced by `count`.
void WriteCounted(std::string_view text, TByteRange part, const TStructure& s,
                  const std::string& count, const TByteSink& sink) {
    std::size_t at = part.begin;
    // Relies on the counts being in file order, as the scan adds them. Those outside `part` are
    // left to the call for the other part.
    for (const TByteRange& number : s.pagesCounts) {
        if (number.begin < part.begin || number.end > part.end)
            continue;
        sink(text.substr(at, number.begin - at));
        sink(count);
        at = number.end;
    }
    sink(text.substr(at, part.end - at));
}

} // namespace

void WriteCut(std::string_view text, const TStructure& s, const std::vector<int>& pages,
              const TByteSink& sink) {
    const std::string count = std::to_string(pages.size());
    WriteCounted(text, s.prolog, s, count, sink);
    // Pages that follow each other in the file go as one piece.
    for (std::size_t i = 0; i < pages.size();) {
        // For pages 3, 4, 5 and 9, `j` stops at 3 and the first piece is pages 3 to 5. PagesBytes
        // counts from 0 and excludes its end, so it is given 2 and 5.
        std::size_t j = i + 1;
        while (j < pages.size() && pages[j] == pages[j - 1] + 1)
            ++j;
        sink(Slice(text, PagesBytes(s, pages[i] - 1, pages[j - 1])));
        i = j;
    }
    WriteCounted(text, s.trailer, s, count, sink);
}

} // namespace dsc
