// updateprobe: whether the display device's update callback reports every pixel a page
// draws. For each kind of drawing, a one-page document is drawn at two resolutions; the
// rectangles the callback reported after the page's erase (its first, full-page update)
// are laid over the page, and the pixels that are not white outside them are counted. A
// kind with such pixels cannot be told from the callback: rows it left out are not known
// to be white. Usage: updateprobe [DPI...] (150 and 600 without); prints one table.
#include "NullDisplay.h"
#include "tools/PdfFile.h"

#include <ghostscript/iapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One row of the printed table. Run copies the program before editing it, so the entries in Kinds
// stay as written for the next resolution.
struct TKind {
    const char* name;
    const char* program; // one page, without its showpage; a PDF's page content with `pdf`
    // Chooses the path in Run: false sends the program to the interpreter as a string, true wraps
    // it with Pdf and runs it from a temporary file. Entries that leave it out are PostScript.
    bool pdf = false;
};

// Sample data that Run puts in place of the word COLOURS. The images using it are 4 x 2 pixels
// with three 8-bit components, so one pass needs 4 * 2 * 3 = 24 bytes; an image of another size
// needs its own data.
constexpr const char* Colours = "<ff000000ff000000ff808080ffff0000ffffff00ff102030>";

// Built on the first call and kept until exit, so the references main holds while looping stay
// valid. The order here is the order of the printed rows.
const std::vector<TKind>& Kinds() {
    static const std::vector<TKind> kinds = {
        {"text",
         "/Times-Roman findfont 11 scalefont setfont 72 700 moveto (The quick brown fox) show "
         "/Helvetica-Bold findfont 300 scalefont setfont 72 300 moveto (Ag) show"},
        {"charpath",
         "/Courier findfont 40 scalefont setfont 72 200 moveto (charpath) true charpath "
         "stroke"},
        {"type3", "8 dict begin /FontType 3 def /FontMatrix [.001 0 0 .001 0 0] def /FontBBox "
                  "[0 0 1000 1000] def /Encoding 256 array def 0 1 255 {Encoding exch /.notdef "
                  "put} for Encoding 65 /box put /BuildChar { 1000 0 0 0 1000 1000 setcachedevice "
                  "pop 100 100 800 800 rectfill } def currentdict end /Boxes exch definefont pop "
                  "/Boxes findfont 30 scalefont setfont 72 500 moveto (AAAA) show"},
        {"fill",
         "1 0 0 setrgbcolor 100 100 200 150 rectfill 0 0 1 setrgbcolor 300 500 moveto 400 "
         "700 lineto 500 450 lineto closepath fill 0.5 setgray 300 300 80 0 360 arc eofill"},
        {"stroke", "0 setlinewidth 50 50 moveto 550 750 lineto stroke 5 setlinewidth [10 5] 0 "
                   "setdash 60 400 moveto 500 420 lineto stroke [] 0 setdash 20 setlinewidth 1 "
                   "setlinejoin 100 600 moveto 300 700 lineto 450 560 lineto stroke"},
        {"image-gray", "100 500 translate 200 150 scale 4 2 8 [4 0 0 2 0 0] {<00406080ffc0a020>} "
                       "image"},
        {"image-1bit", "100 200 translate 150 150 scale 16 4 1 [16 0 0 4 0 0] "
                       "{<aaaa5555f0f00f0f>} image"},
        {"imagemask", "350 200 translate 20 rotate 150 150 scale 1 0 0 setrgbcolor 16 4 true [16 0 "
                      "0 4 0 0] {<aaaa5555f0f00f0f>} imagemask"},
        {"image-rgb", "100 500 translate 200 150 scale 4 2 8 [4 0 0 2 0 0] {COLOURS} false 3 "
                      "colorimage"},
        {"image-rgb-turned", "300 400 translate 30 rotate 200 150 scale 4 2 8 [4 0 0 2 0 0] "
                             "{COLOURS} false 3 colorimage"},
        {"image-rgb-smooth", "/DeviceRGB setcolorspace 100 500 translate 200 150 scale << "
                             "/ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 "
                             "1 0 1] /ImageMatrix [4 0 0 2 0 0] /Interpolate true /DataSource "
                             "COLOURS >> image"},
        {"image-cmyk", "100 500 translate 200 150 scale 2 2 8 [2 0 0 2 0 0] {<ff000000 00ff0000 "
                       "0000ff00 000000ff>} false 4 colorimage"},
        {"image-indexed", "[/Indexed /DeviceRGB 1 <ff0000 0000ff>] setcolorspace 100 500 "
                          "translate 200 150 scale << /ImageType 1 /Width 4 /Height 2 "
                          "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 2 0 0] "
                          "/DataSource <0001000101000100> >> image"},
        {"pattern", "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 "
                    "/YStep 20 /PaintProc { pop 1 0 0 setrgbcolor 0 0 10 10 rectfill } >> matrix "
                    "makepattern /Pattern setcolorspace setcolor 100 100 300 200 rectfill"},
        {"shading", "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [100 0 400 0] /Function << "
                    "/FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> gsave 100 "
                    "100 300 200 rectclip shfill grestore << /ShadingType 4 /ColorSpace "
                    "/DeviceRGB /DataSource [0 100 400 1 0 0 0 200 700 0 1 0 0 50 650 0 0 1] >> "
                    "shfill"},
        {"clip", "newpath 300 400 150 0 360 arc clip 0 0 1 setrgbcolor 0 0 612 792 rectfill"},
        {"whole-page", "0.9 0.9 1 setrgbcolor clippath fill"},
        {"antialiased", "<< /TextAlphaBits 4 /GraphicsAlphaBits 4 >> setpagedevice /Times-Roman "
                        "findfont 14 scalefont setfont 72 700 moveto (Smooth text) show 300 300 80 "
                        "0 360 arc fill"},
        {"transparency", "1 0 0 rg 100 100 200 200 re f /G gs 0 0 1 rg 200 200 200 200 re f", true},
    };
    return kinds;
}

// What one page's callbacks said, against its pixels.
struct TProbe {
    // The library's buffer, borrowed from the latest Size call. Page reads it during the run;
    // after the run only the counts are used.
    unsigned char* image = nullptr;
    int width = 0, height = 0, raster = 0;
    bool erased = false; // the page's first update, the library's erase, has come
    long updates = 0;
    // Each row keeps a single half-open span, from <= x < to, that grows to enclose every
    // rectangle. Updates covering 10 to 20 and 50 to 60 leave 10 to 60, so ink at 30 counts as
    // reported.
    std::vector<int> from, to; // the x span reported in each row
    // Reset leaves these alone, so they add up over all pages of a run; Run clears them by
    // replacing the whole probe.
    long rowsMissed = 0, pixelsMissed = 0, rowsInk = 0;

    // Starts each row with an empty span: no x is both at least 1 << 30 and below -1, so any ink
    // in a row without updates counts as missed.
    void Reset() {
        from.assign(std::size_t(std::max(height, 0)), 1 << 30);
        to.assign(std::size_t(std::max(height, 0)), -1);
        erased = false;
        updates = 0;
    }
};

// Global because Run creates the instance with a null caller handle, which leaves the callbacks no
// other way to find their state. Only one run can be measured at a time.
TProbe Probe;

int Size(void*, void*, int width, int height, int raster, unsigned int, unsigned char* image) {
    Probe.image = image;
    Probe.width = width;
    Probe.height = height;
    Probe.raster = raster;
    // Has to follow the assignment of height, from which Reset takes the number of rows. A new
    // size also makes the probe wait for a full-page update again.
    Probe.Reset();
    return 0;
}

int Update(void*, void*, int x, int y, int w, int h) {
    // No rows are known before the first Size call, so there is nothing to record against.
    if (Probe.from.empty())
        return 0;
    // Counted before the erase test, so the printed number includes the erase itself.
    ++Probe.updates;
    if (!Probe.erased) {
        // Updates up to and including the first one that covers the whole page leave no span. A
        // later full-page update is recorded as drawing, which is what the whole-page kind relies
        // on.
        Probe.erased = x == 0 && y == 0 && w == Probe.width && h == Probe.height;
        return 0;
    }
    // Rows are clamped because they index the vectors: with y = -2 and h = 5, rows 0 to 2 are
    // marked. The x values are only compared, so they need no clamping.
    for (int r = std::max(0, y); r < std::min(Probe.height, y + h); ++r) {
        Probe.from[std::size_t(r)] = std::min(Probe.from[std::size_t(r)], x);
        Probe.to[std::size_t(r)] = std::max(Probe.to[std::size_t(r)], x + w);
    }
    return 0;
}

// Compares pixels with spans when the library ends the page, while the buffer still holds the
// finished drawing.
int Page(void*, void*, int, int) {
    if (!Probe.image)
        return 0;
    for (int r = 0; r < Probe.height; ++r) {
        // Rows are raster bytes apart, which may be more than 3 * width when they are padded.
        const unsigned char* row = Probe.image + std::size_t(r) * std::size_t(Probe.raster);
        bool ink = false, missed = false;
        for (int x = 0; x < Probe.width; ++x) {
            // Three bytes per pixel must match the -dDisplayFormat value passed in Run. The order
            // of the colours does not matter, since white needs all three at 255.
            const unsigned char* p = row + 3 * x;
            if (p[0] == 255 && p[1] == 255 && p[2] == 255)
                continue;
            ink = true;
            // With a span of 10 to 15, pixels 10 to 14 are covered and ink at 15 is missed.
            if (x < Probe.from[std::size_t(r)] || x >= Probe.to[std::size_t(r)]) {
                missed = true;
                ++Probe.pixelsMissed;
            }
        }
        // The flags add at most one per row, while pixelsMissed grows with each pixel.
        Probe.rowsInk += ink;
        Probe.rowsMissed += missed;
    }
    return 0;
}

// A one-page PDF of `content`, its graphics state G painting at half opacity.
std::string Pdf(const std::string& content) {
    // References such as 4 0 R name objects by their place in this list, counted from 1: the page
    // is third, its content fourth, the state G fifth. Inserting an object means renumbering them.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << "
        "/ExtGState << /G 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /ExtGState /ca 0.5 /BM /Multiply >>"};
    return PdfFile(objects);
}

// Draws `kind` at `dpi`; false when the library refused.
bool Run(const TKind& kind, int dpi) {
    std::string program = kind.program;
    // Searches from the start after each replacement; it ends because the hex data does not
    // contain the word itself. The 7 is the length of COLOURS.
    for (std::size_t at; (at = program.find("COLOURS")) != std::string::npos;)
        program.replace(at, 7, Colours);
    // Without showpage the page would not be handed to the Page callback and nothing would be
    // counted.
    program += " showpage\n";
    std::string pdfFile;
    if (kind.pdf) {
        const char* dir = std::getenv("TMPDIR");
        // The process id keeps probes running side by side from sharing a file. An empty TMPDIR is
        // treated like an unset one.
        pdfFile = std::string(dir && *dir ? dir : "/tmp") + "/updateprobe-" +
                  std::to_string(getpid()) + ".pdf";
        std::FILE* f = std::fopen(pdfFile.c_str(), "wb");
        if (!f)
            return false;
        // Takes the content as it stands in the table: neither the COLOURS replacement nor the
        // added showpage applies to a PDF kind.
        const std::string pdf = Pdf(kind.program);
        std::fwrite(pdf.data(), 1, pdf.size(), f);
        std::fclose(f);
    }
    // A copy of the shared table with three entries replaced. The library is given its address, so
    // it has to live until the instance is deleted below.
    display_callback_v1_s table = nulldisplay::Table();
    table.display_size = Size;
    table.display_update = Update;
    table.display_page = Page;
    std::string args[] = {"updateprobe",
                          "-sDEVICE=display",
                          "-dDisplayFormat=198660",
                          "-r" + std::to_string(dpi),
                          "-dNOPAUSE",
                          "-dBATCH",
                          "-q"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not be changed or go away while the
    // library uses them.
    for (std::string& a : args)
        argv.push_back(a.data());
    // Clears the counts and the buffer pointer of the previous run, whose instance is gone.
    Probe = TProbe{};
    void* gs = nullptr;
    if (gsapi_new_instance(&gs, nullptr) != 0)
        return false;
    gsapi_set_stdio(gs, nulldisplay::StdIn, nulldisplay::StdOut, nulldisplay::StdOut);
    gsapi_set_display_callback(gs, reinterpret_cast<display_callback*>(&table));
    int code = gsapi_init_with_args(gs, int(argv.size()), argv.data());
    int exitCode = 0;
    if (code >= 0)
        code = kind.pdf ? gsapi_run_file(gs, pdfFile.c_str(), 0, &exitCode)
                        : gsapi_run_string(gs, program.c_str(), 0, &exitCode);
    // Called even when initialisation or the program failed, and before the instance is deleted,
    // as the library's interface requires.
    gsapi_exit(gs);
    gsapi_delete_instance(gs);
    if (kind.pdf)
        std::remove(pdfFile.c_str());
    // Besides codes from zero up, -101 is accepted as a completed run; other negative codes make
    // main print the refusal line.
    return code >= 0 || code == -101;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> resolutions;
    for (int i = 1; i < argc; ++i)
        resolutions.push_back(std::atoi(argv[i]));
    // Resolutions given on the command line replace both defaults rather than adding to them.
    if (resolutions.empty())
        resolutions = {150, 600};
    std::printf("%-17s %4s %8s %9s %11s %13s  %s\n", "kind", "dpi", "updates", "ink_rows",
                "rows_missed", "pixels_missed", "complete");
    // Each pair of kind and resolution gets a new library instance, so no graphics state carries
    // over. A refused pair takes one line and the rest still run.
    for (const TKind& kind : Kinds())
        for (const int dpi : resolutions) {
            if (!Run(kind, dpi)) {
                std::printf("%-17s %4d  (the library refused it)\n", kind.name, dpi);
                continue;
            }
            // Reads what the last Run left in the global probe, so it must come before the next
            // one. A page without ink also prints yes, so read that column together with ink_rows.
            std::printf("%-17s %4d %8ld %9ld %11ld %13ld  %s\n", kind.name, dpi, Probe.updates,
                        Probe.rowsInk, Probe.rowsMissed, Probe.pixelsMissed,
                        Probe.rowsMissed ? "no" : "yes");
        }
    return 0;
}
