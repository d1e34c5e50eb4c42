#pragma once
// Documents for the text tests, written on the spot: PostScript with every word placed by
// hand the way dvips places them (no space glyphs), a small PDF, and a groff page.
#include "component/PostScriptString.h"
#include "tools/PdfFile.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace textfixture {

// A word at a point of the page, in points from the bottom left corner.
struct TWord {
    double X, Y;
    std::string Text;
};
using TPage = std::vector<TWord>;

// Pages of `width` x `height` points, every word in Courier at `size` points (0.6 of the
// size per letter), each shown on its own.
inline std::string PlacedWords(const std::vector<TPage>& pages, int width = 400, int height = 600,
                               int size = 20) {
    std::string ps = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages.size()) +
                     "\n%%EndComments\n<< /PageSize [" + std::to_string(width) + " " +
                     std::to_string(height) + "] >> setpagedevice\n/Courier findfont " +
                     std::to_string(size) + " scalefont setfont\n";
    for (std::size_t n = 0; n < pages.size(); ++n) {
        ps += "%%Page: " + std::to_string(n + 1) + " " + std::to_string(n + 1) + "\n";
        for (const TWord& w : pages[n])
            ps += std::to_string(w.X) + " " + std::to_string(w.Y) + " moveto " +
                  PostScriptString(w.Text) + " show\n";
        ps += "showpage\n";
    }
    return ps + "%%EOF\n";
}

// Lines of words from the left margin (72) down, one line every 30 points from 500.
inline TPage Lines(const std::vector<std::vector<std::string>>& lines, int size = 20) {
    TPage page;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        double x = 72;
        for (const std::string& word : lines[l]) {
            page.push_back({x, 500.0 - 30.0 * double(l), word});
            x += 0.6 * size * double(word.size() + 1);
        }
    }
    return page;
}

// A PDF of pages of `width` x `height` points, each with Helvetica text at the points given.
inline std::string Pdf(const std::vector<TPage>& pages, int width = 300, int height = 400) {
    // 1: catalog, 2: pages, 3: font, then per page: page, content.
    const int first = 4;
    std::string kids;
    for (std::size_t n = 0; n < pages.size(); ++n)
        kids += std::to_string(first + 2 * int(n)) + " 0 R ";
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [" + kids + "] /Count " +
                                         std::to_string(pages.size()) + " >>",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    for (std::size_t n = 0; n < pages.size(); ++n) {
        std::string content;
        for (const TWord& w : pages[n])
            content += "BT /F1 20 Tf " + std::to_string(w.X) + " " + std::to_string(w.Y) + " Td " +
                       PostScriptString(w.Text) + " Tj ET\n";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                          " " + std::to_string(height) + "] /Contents " +
                          std::to_string(first + 2 * int(n) + 1) +
                          " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "endstream");
    }
    return PdfFile(objects);
}

// Helvetica at 24 points at `x`, `y` in points, each glyph placed by xyshow at the font's
// own advances, as PDF-to-PostScript converters place them.
inline std::string Xyshow(double x, double y, const std::string& text) {
    // Helvetica's advances in thousandths of the font size, for the letters the tests use.
    const auto advance = [](char c) {
        switch (c) {
        case ' ':
            return 278;
        case 'S':
            return 667;
        case 'r':
            return 333;
        case 'w':
            return 722;
        case 's':
            return 500;
        case 'i':
        case 'l':
            return 222;
        default:
            return 556;
        }
    };
    std::string numbers;
    for (const char c : text)
        numbers += std::to_string(advance(c) * 24 / 1000.0) + " 0 ";
    return std::to_string(x) + " " + std::to_string(y) + " moveto " + PostScriptString(text) +
           " [" + numbers + "] xyshow\n";
}

// A page of 400 x 300 points as a PDF converter writes it: the page's size set on the page
// (another than the default), the crop box's corner (50, 100) moved to the origin and
// clipped, a text matrix, and `word` in Times-Roman at 30 points with every glyph placed by
// xyshow at its advance in text space, its origin at `x`, `y` of the media box.
inline std::string ConvertedWord(double x, double y, const std::string& word) {
    return "%!PS-Adobe-3.0\n%Produced by a PDF converter\n%%Pages: 1\n%%EndComments\n"
           "/pdfTextMat [1 0 0 1 0 0] def\n"
           "/Tf { dup matrix scale pdfTextMat matrix concatmatrix exch findfont exch makefont "
           "setfont } def\n/Td { pdfTextMat transform moveto } def\n"
           "/Tj { dup [ exch { ( ) dup 0 4 -1 roll put stringwidth } forall ] xyshow } def\n"
           "%%Page: 1 1\n<< /PageSize [400 300] >> setpagedevice\n"
           "-50 -100 translate 50 100 400 300 rectclip\n/Times-Roman 30 Tf " +
           std::to_string(x) + " " + std::to_string(y) + " Td " + PostScriptString(word) +
           " Tj showpage\n%%EOF\n";
}

// A page of Helvetica at 24 points whose glyphs the text device places off the page: the
// advances of xyshow in an encoded number string, which the text run leaves to the device.
inline std::string UnplacedPage(const std::string& text) {
    char count[8];
    std::snprintf(count, sizeof count, "%04zx", 2 * text.size()); // 16-bit whole numbers
    std::string numbers = std::string("95 20 ") + count;
    for (std::size_t i = 0; i < text.size(); ++i)
        numbers += " 000d 0000";
    return "/Helvetica findfont 24 scalefont setfont 72 500 moveto " + PostScriptString(text) +
           " <" + numbers + "> xyshow showpage\n";
}

// What groff -Tps makes of `source` (man macros); empty when groff is not there.
inline std::string Groff(const std::string& source) {
    char name[] = "/tmp/psv-groff-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return {};
    if (write(fd, source.data(), source.size()) != ssize_t(source.size())) {
        close(fd);
        return {};
    }
    close(fd);
    std::string out;
    if (FILE* pipe =
            popen(("groff -Tps -man " + std::string(name) + " 2>/dev/null").c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        pclose(pipe);
    }
    unlink(name);
    return out;
}

} // namespace textfixture
