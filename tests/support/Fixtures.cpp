/*
 * Builds PostScript source text from page descriptions. PostScript and MarkedPostScript differ
 * only in what they put around the pages; both get each page's body, ending in showpage, from
 * Page. ThreePages and BarPages supply ready-made lists for either.
 */
#include "Fixtures.h"

#include <cstdio>

namespace testsupport {

namespace {

// Numbers as PostScript reads them, without an exponent for the sizes tests use.
std::string Number(double value) {
    // Ten significant digits keep 612.5 as "612.5" and 200 as "200"; an exponent would appear only
    // from 1e10 up or below 0.0001.
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The order matters: the size comes first because setpagedevice starts a blank page, and the text
// comes last so that no mark paints over it.
std::string Page(const PageSpec& page) {
    std::string ps;
    if (page.Width && page.Height)
        ps += "<< /PageSize [" + Number(*page.Width) + " " + Number(*page.Height) +
              "] >> setpagedevice\n";
    // The doubled backslash leaves \n in the file, which PostScript itself turns into the line
    // end.
    if (!page.Console.empty())
        ps += "(" + page.Console + "\\n) print flush\n";
    for (const Mark& mark : page.Marks) {
        ps += mark.Colour + " setrgbcolor ";
        if (mark.Area)
            ps += Number(mark.Area->X) + " " + Number(mark.Area->Y) + " " +
                  Number(mark.Area->Width) + " " + Number(mark.Area->Height) + " rectfill\n";
        else
            ps += "clippath fill\n";
    }
    if (!page.Text.empty())
        ps += "/Helvetica findfont 20 scalefont setfont 72 40 moveto (" + page.Text + ") show\n";
    return ps + "showpage\n";
}

} // namespace

std::string PostScript(const std::vector<PageSpec>& pages, std::string_view prolog) {
    std::string ps = "%!PS\n";
    ps += prolog;
    ps += "\n";
    for (const PageSpec& page : pages)
        ps += Page(page);
    return ps;
}

std::string MarkedPostScript(const std::vector<PageSpec>& pages,
                             const std::vector<std::string>& labels) {
    std::string ps = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages.size()) +
                     "\n%%EndComments\n%%BeginProlog\n%%EndProlog\n";
    // Each page needs a label: at() throws std::out_of_range when there are too few, and surplus
    // ones are ignored.
    for (std::size_t n = 0; n < pages.size(); ++n)
        ps += "%%Page: " + labels.at(n) + " " + std::to_string(n + 1) + "\n" + Page(pages[n]);
    return ps + "%%Trailer\n%%EOF\n";
}

std::vector<PageSpec> ThreePages() {
    return {{200, 100, {{"1 0 0", Rect{5, 5, 40, 30}}}},
            {150, 250, {{"0 0.6 0", Rect{10, 10, 40, 30}}}},
            {100, 120, {{"0 0 1", Rect{15, 15, 40, 30}}}}};
}

// The bar's width identifies the page: on page 3 it is 30 points. At the default width of 200,
// pages from 20 on are entirely black and look alike.
std::vector<PageSpec> BarPages(int count, double width, double height) {
    std::vector<PageSpec> pages;
    for (int n = 1; n <= count; ++n)
        pages.push_back({width, height, {{"0 0 0", Rect{0, 0, 10.0 * n, height}}}});
    return pages;
}

} // namespace testsupport
