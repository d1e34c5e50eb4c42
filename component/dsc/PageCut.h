#pragma once
// Pages cut out of a structured PostScript file by its structure comments: the prolog and
// setup, the pages asked for with their own comments, then the trailer, %%Pages: telling
// the new count. The result is a structured file of its own, written out piece by piece
// from the file's bytes.
#include "DscScanner.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dsc {

// Pages [first, last], from 1; no last: on to the document's last page.
struct TPageRange {
    int first = 1;
    std::optional<int> last;
    bool operator==(const TPageRange&) const = default;
};

// Pages as a person asks for them ("3-7, 10"): each page once, in the document's order,
// whatever order they were written in.
struct TPageSet {
    std::vector<TPageRange> ranges; // ascending, apart from each other

    // The pages of a document of `count` pages, ascending; those past its end left out.
    std::vector<int> Pages(int count) const;
    // Why the set does not fit a document of `count` pages; empty when it does.
    std::string PastTheEnd(int count) const;
    // As the library's page list reads it: "3-7,10,12-".
    std::string ListText() const;
    bool operator==(const TPageSet&) const = default;
};

// A page set read from text, or why the text is none.
struct TPageSetText {
    std::optional<TPageSet> set;
    std::string error;
};

// Reads page numbers and ranges ("7", "3-7", "12-" for 12 to the end) separated by commas,
// blanks allowed around each.
TPageSetText ParsePageSet(std::string_view text);

// Why the pages of a file of this structure cannot be cut out; empty when they can.
std::string WhyNoCut(const TStructure& s);

// Takes the cut's bytes in order, a piece at a time.
using TByteSink = std::function<void(std::string_view)>;

// Writes pages `pages` (from 1, ascending, each within the file) of `text`, whose structure
// is `s` and can be cut (WhyNoCut is empty), to `sink`.
void WriteCut(std::string_view text, const TStructure& s, const std::vector<int>& pages,
              const TByteSink& sink);

} // namespace dsc
