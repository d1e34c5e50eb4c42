#pragma once
// Reads the document structuring comments of a PostScript file, the one reader of them: the
// header (what kind of document, its box, its orientation), where the prolog and setup end,
// each %%Page: section's bytes and the trailer. A file whose marks agree with each other can
// be cut into page ranges that separate interpreter instances render on their own: each is
// fed the prolog and setup, its pages, then the trailer.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dsc {

// Bytes [begin, end) of the file.
struct TByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t Size() const { return end - begin; }
    bool operator==(const TByteRange&) const = default;
};

struct TBoundingBox {
    int llx = 0, lly = 0, urx = 0, ury = 0;
    bool operator==(const TBoundingBox&) const = default;
};

// A box in points with an area, fractions kept.
struct TBox {
    double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

enum class TOrientation { Unknown, Portrait, Landscape };

struct TPage {
    // The first field of %%Page: as it is shown: a PostScript string "(iv)" as its text
    // "iv", escapes read; empty when it is missing or "?".
    std::string label;
    int ordinal = 0;  // the second field, 0 when it is missing or not a number
    TByteRange bytes; // from its %%Page: line to the next page or the trailer
};

struct TStructure {
    bool conforming = false; // the first line is %!PS-Adobe-
    bool eps = false;        // ... and names an EPSF version
    int declaredPages = -1;  // %%Pages:, (atend) read from the trailer; -1 when not given
    // The number of each of the document's own %%Pages: comments, header and trailer: what
    // a cut of its pages rewrites.
    std::vector<TByteRange> pagesCounts;
    // %%Orientation: of the header, (atend) read from the trailer; without one, the
    // %%PageOrientation: of the defaults or of the first page's own comments.
    TOrientation orientation = TOrientation::Unknown;
    std::string creator; // %%Creator: of the header
    // For the memory a page takes: %%BoundingBox:, (atend) read from the trailer.
    std::optional<TBoundingBox> boundingBox;
    // The box the library crops an EPS figure to: the header's %%HiResBoundingBox: when it
    // has one, else its %%BoundingBox:; none when that one is no box with an area.
    std::optional<TBox> cropBox;
    TByteRange prolog; // header, prolog and setup: everything before the first page
    std::vector<TPage> pages;
    TByteRange trailer; // from %%Trailer to the end; empty at the end of the file if none
    // Why the marks cannot be trusted to cut the file; empty when they can.
    std::string problem;

    // True when page ranges may be rendered on their own.
    bool Splittable() const { return conforming && !eps && problem.empty() && !pages.empty(); }
};

TStructure Scan(std::string_view text);

// The pages' labels, page n at n - 1 ("" for a page without one), when the marks hold
// together as Splittable says; none otherwise: marks that are wrong elsewhere may name
// the wrong pages.
std::vector<std::string> PageLabels(const TStructure& s);

// `s` without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view s);

// The bytes `range` names in `text`.
inline std::string_view Slice(std::string_view text, TByteRange range) {
    return text.substr(range.begin, range.Size());
}

// The bytes of pages [first, last) (from 0), which follow each other in the file.
inline TByteRange PagesBytes(const TStructure& s, int first, int last) {
    return {s.pages[std::size_t(first)].bytes.begin, s.pages[std::size_t(last - 1)].bytes.end};
}

// A file mapped into memory for as long as the object lives; empty when it cannot be read.
class TMappedFile {
  public:
    explicit TMappedFile(const std::string& path);
    // What the open descriptor `fd` holds; the descriptor stays the caller's.
    explicit TMappedFile(int fd);
    ~TMappedFile();
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;
    std::string_view Text() const { return {FData, FSize}; }
    bool Valid() const { return FValid; }

  private:
    void Map(int fd);
    const char* FData = nullptr;
    std::size_t FSize = 0;
    bool FValid = false;
};

} // namespace dsc
