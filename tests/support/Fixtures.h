#pragma once
// PostScript files made by the tests, from a list of pages: each page has a size, areas of
// one colour each, and optionally a line of text on the page and a line on the console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A rectangle in points, from the page's lower left corner.
struct Rect {
    double X = 0, Y = 0, Width = 0, Height = 0;
};

// An area of one colour.
struct Mark {
    std::string Colour = "0 0 0";  // "r g b"
    std::optional<Rect> Area = {}; // none: the whole page
};

struct PageSpec {
    // In points; a page without a size gets the machine's default paper.
    std::optional<double> Width, Height;
    std::vector<Mark> Marks = {}; // drawn in order
    std::string Text = {};        // shown on the page in Helvetica, in the last mark's colour
    std::string Console = {};     // printed to the console as a line
};

// The PostScript file of `pages`; `prolog` runs before the first page. Texts are written
// into PostScript strings as they are: no brackets or backslashes.
std::string PostScript(const std::vector<PageSpec>& pages, std::string_view prolog = {});

// The PostScript file of `pages` with structure comments: a conforming header with the
// page count, an empty prolog, and page n marked "%%Page: FIELD n", FIELD `labels[n - 1]`
// as it is written in the file ("(iv)", "2").
std::string MarkedPostScript(const std::vector<PageSpec>& pages,
                             const std::vector<std::string>& labels);

// Pages of three different sizes, so that every page change shows in the image's size,
// each with a square of its own colour.
std::vector<PageSpec> ThreePages();

// `count` pages of `width` x `height` points, page n with a black bar 10 * n points wide
// along its left edge.
std::vector<PageSpec> BarPages(int count, double width = 200, double height = 100);

// 0xffRRGGBB, the page bitmap's pixel format.
constexpr std::uint32_t Rgb(int r, int g, int b) {
    return 0xff000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
}

} // namespace testsupport
