// mkpdf: writes a PDF with one JPEG photo filling each A4 page.
// Usage: mkpdf OUT.pdf PHOTO.jpg...
#include "tools/PdfFile.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One photo: the whole file in bytes, and what ReadJpeg takes from the frame header. The component
// count later picks the colour space.
struct Jpeg {
    std::string bytes;
    int width = 0;
    int height = 0;
    int components = 0;
};

// Reads the frame header for the size; the data goes into the PDF as it is.
bool ReadJpeg(const char* path, Jpeg& jpeg) {
    std::ifstream in(path, std::ios::binary);
    jpeg.bytes.assign(std::istreambuf_iterator<char>(in), {});
    const auto& b = jpeg.bytes;
    // Reads past the end give 0. The cast keeps bytes from 0x80 up from turning negative, which
    // would spoil the comparisons and shifts below.
    auto at = [&](std::size_t i) {
        return i < b.size() ? unsigned(static_cast<unsigned char>(b[i])) : 0u;
    };
    // Starts after the two-byte start marker and hops from segment to segment; i + 9 is the
    // furthest byte a frame header needs. A file that could not be opened leaves bytes empty,
    // skips the loop and fails.
    for (std::size_t i = 2; i + 9 < b.size();) {
        if (at(i) != 0xff)
            return false;
        const unsigned marker = at(i + 1);
        // Big-endian, and it counts its own two bytes but not the marker's. A segment at 2 with
        // length 16 is therefore followed by one at 20.
        const std::size_t length = (at(i + 2) << 8) | at(i + 3);
        // In a frame header, height comes before width, after one byte of sample precision.
        if (marker >= 0xc0 && marker <= 0xc3) {
            jpeg.height = int((at(i + 5) << 8) | at(i + 6));
            jpeg.width = int((at(i + 7) << 8) | at(i + 8));
            jpeg.components = int(at(i + 9));
            return jpeg.width > 0 && jpeg.height > 0;
        }
        i += 2 + length;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mkpdf OUT.pdf PHOTO.jpg...\n");
        return 2;
    }
    std::vector<Jpeg> photos;
    for (int i = 2; i < argc; ++i) {
        Jpeg jpeg;
        // One unreadable photo ends the program before the output file is opened, so an existing
        // PDF is left as it was.
        if (!ReadJpeg(argv[i], jpeg)) {
            std::fprintf(stderr, "mkpdf: cannot read %s\n", argv[i]);
            return 1;
        }
        photos.push_back(std::move(jpeg));
    }

    std::vector<std::string> objects;
    const int n = int(photos.size());
    // 1: catalog, 2: pages, then per page: page, content, image.
    std::string kids;
    // Two photos give "3 0 R 6 0 R ". The numbers must match the order of the pushes below, three
    // objects per page.
    for (int p = 0; p < n; ++p)
        kids += std::to_string(3 + 3 * p) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Count " + std::to_string(n) + " /Kids [ " + kids + "] >>");
    for (int p = 0; p < n; ++p) {
        const int page = 3 + 3 * p;
        // An image is drawn in a unit square; this matrix stretches it to the full 595 by 842
        // page, whatever its proportions.
        const std::string content = "q 595 0 0 842 0 0 cm /Im0 Do Q";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                          std::to_string(page + 1) + " 0 R /Resources << /XObject << /Im0 " +
                          std::to_string(page + 2) + " 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "\nendstream");
        const Jpeg& j = photos[std::size_t(p)];
        objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(j.width) +
                          " /Height " + std::to_string(j.height) + " /ColorSpace " +
                          (j.components == 1 ? "/DeviceGray" : "/DeviceRGB") +
                          " /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                          std::to_string(j.bytes.size()) + " >>\nstream\n" + j.bytes +
                          "\nendstream");
    }
    const std::string pdf = PdfFile(objects);
    std::ofstream out(argv[1], std::ios::binary);
    out << pdf;
    return out ? 0 : 1;
}
