#pragma once
// PostScript files in the shapes groff, dvips and pdftops write them, made on the spot: a
// prolog and setup, pages marked by %%Page:, a trailer. Every page draws text and a bar of
// its own size, so that pages differ and fonts get loaded along the way.
#include "Files.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Page n's drawing; it prints "page n" on the console.
inline std::string PageBody(int n) {
    const std::string s = std::to_string(n);
    return "(page " + s + "\\n) print flush\n" + "/Times-Roman findfont " +
           std::to_string(10 + n % 7) + " scalefont setfont 20 " + std::to_string(60 + 9 * n) +
           " moveto (This is page " + s + ") show\n" + std::to_string(n % 3) +
           " 0.5 0 setrgbcolor newpath 30 30 moveto " + std::to_string(40 + 13 * n) +
           " 0 rlineto 0 " + std::to_string(20 + 7 * n) + " rlineto closepath fill\n" +
           (n % 4 == 0 ? "/Courier-Bold findfont 12 scalefont setfont 30 300 moveto (mono) show\n"
                       : "");
}

// dvips: procedures in a dictionary of its own, opened by the setup and closed by the
// trailer; pages between save and restore, labelled by `labels` (TeX's page numbers, "i",
// "ii", ...) where given, else by their number.
inline std::string DvipsStyle(int pages, const std::vector<std::string>& labels = {}) {
    std::string s =
        "%!PS-Adobe-2.0\n%%Creator: dvips(k) 2022.1\n%%Pages: " + std::to_string(pages) +
        "\n%%PageOrder: Ascend\n%%BoundingBox: 0 0 300 400\n%%EndComments\n"
        "%%BeginProcSet: tex.pro 0 0\n/TeXDict 300 dict def TeXDict begin\n"
        "/bop { /SaveImage save def } def /eop { SaveImage restore showpage } def\n"
        "end\n%%EndProcSet\n%%EndProlog\n%%BeginSetup\n"
        "<< /PageSize [300 400] >> setpagedevice\nTeXDict begin\n%%EndSetup\n";
    for (int n = 1; n <= pages; ++n) {
        const std::string label =
            std::size_t(n) <= labels.size() ? labels[std::size_t(n) - 1] : std::to_string(n);
        s += "%%Page: " + label + " " + std::to_string(n) + "\nbop\n" + PageBody(n) + "eop\n";
    }
    return s + "%%Trailer\nend\nuserdict /end-hook known{end-hook}if\n%%EOF\n";
}

// pdftops: a procedure set, the setup opening it, pages with their own setup comments and
// a trailer; CR LF line ends.
inline std::string PdfToPsStyle(int pages) {
    std::string s = "%!PS-Adobe-3.0\n%Produced by poppler pdftops version: 22.02.0\n"
                    "%%LanguageLevel: 2\n%%BoundingBox: 0 0 320 420\n%%Pages: " +
                    std::to_string(pages) +
                    "\n%%EndComments\n%%BeginProlog\n%%BeginResource: procset xpdf 3.00 0\n"
                    "/xpdf 75 dict def xpdf begin\n/pdfStartPage { /pdfSave save def } def\n"
                    "/pdfEndPage { pdfSave restore } def\nend\n%%EndResource\n%%EndProlog\n"
                    "%%BeginSetup\nxpdf begin\n%%EndSetup\n";
    for (int n = 1; n <= pages; ++n)
        s += "%%Page: " + std::to_string(n) + " " + std::to_string(n) +
             "\n%%BeginPageSetup\n<< /PageSize [320 420] >> setpagedevice\npdfStartPage\n"
             "%%EndPageSetup\n" +
             PageBody(n) + "pdfEndPage\nshowpage\n%%PageTrailer\n";
    s += "%%Trailer\nend\n%%EOF\n";
    std::string crlf;
    for (const char c : s)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// `text` with the first `from` replaced by `to`.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// What groff makes of a manual of some 14 sections, when groff is there; empty when not.
inline std::string GroffOutput() {
    testsupport::TempDir dir;
    std::string man = ".TH RANGES 1\n.SH NAME\nranges \\- pages for the test\n";
    for (int section = 1; section <= 14; ++section) {
        man += ".SH SECTION " + std::to_string(section) + "\n";
        for (int p = 0; p < 12; ++p)
            man += "Paragraph " + std::to_string(p) + " of section " + std::to_string(section) +
                   " says \\fBbold\\fP things, \\fIitalic\\fP things and plain ones.\n.PP\n";
    }
    const std::string source = dir.Write("ranges.1", man);
    const std::string out = (dir.Path() / "ranges.ps").string();
    const std::string command = "groff -Tps -man '" + source + "' > '" + out + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {};
    std::FILE* f = std::fopen(out.c_str(), "rb");
    std::string text;
    char buffer[65536];
    for (std::size_t n; f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    if (f)
        std::fclose(f);
    return text;
}

} // namespace testsupport
