// boxink: whether find's boxes lie over the ink of the words they mark. Reads FILE's text
// as the viewer does, finds words picked from it (or the words given), and checks each
// match's box against the pages psrender wrote (-r DPI -o DIR) at that resolution.
//
//   boxink [--dpi N] [--words N] [--glyphs PAGE] FILE DIR [WORD...]
//
// Prints how many of the device's glyph boxes lie off their page, then per word its
// matches, those with a box, and those whose box is mostly over ink; the last line sums
// them up. Exits 1 when a match has no box or its box misses the word's ink.
#include "support/BoxInk.h"
#include "component/TempDir.h"
#include "component/text/TextLayout.h"
#include "component/text/TextOutput.h"
#include "component/text/TextRun.h"
#include "component/text/TextSearch.h"

#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

int Number(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v <= 0 || v > 100000) {
        std::fprintf(stderr, "boxink: not a number: %s\n", text);
        std::exit(2);
    }
    return int(v);
}

// Words of five letters or more, each once, spread evenly over the order they first come in.
std::vector<std::string> PickWords(const pstext::TDocumentText& text, int count) {
    std::vector<std::string> words;
    std::set<std::string> seen;
    for (const pstext::TPageText& page : text.Pages) {
        const QString lines = QString::fromStdString(pstext::PageLines(page, text.Dpi));
        QString word;
        const auto take = [&] {
            if (word.size() >= 5 && seen.insert(word.toLower().toStdString()).second)
                words.push_back(word.toStdString());
            word.clear();
        };
        for (const QChar c : lines) {
            if (c.isLetter() && c.unicode() < 128)
                word += c;
            else
                take();
        }
        take();
    }
    std::vector<std::string> picked;
    for (int i = 0; i < count && !words.empty(); ++i) {
        const std::size_t at = std::size_t(i) * words.size() / std::size_t(count);
        if (picked.empty() || picked.back() != words[at])
            picked.push_back(words[at]);
    }
    return picked;
}

void DumpGlyphs(const pstext::TPageText& page) {
    if (page.Size)
        std::printf("page size %.1f x %.1f, positions usable: %d\n", page.Size->Width,
                    page.Size->Height, int(page.PositionsUsable));
    for (const pstext::TGlyph& g : page.Glyphs)
        std::printf("%-4s %9.1f %9.1f %9.1f %9.1f size %5.2f width %7.1f\n", g.Text.c_str(), g.X0,
                    g.Y0, g.X1, g.Y1, g.Size, g.Width);
}

} // namespace

int main(int argc, char** argv) {
    int dpi = 75, count = 20, glyphsOf = 0;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--dpi" || arg == "--words" || arg == "--glyphs") && i + 1 < argc) {
            const int value = Number(argv[++i]);
            (arg == "--dpi" ? dpi : arg == "--words" ? count : glyphsOf) = value;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2) {
        std::fprintf(stderr,
                     "usage: boxink [--dpi N] [--words N] [--glyphs PAGE] FILE DIR [WORD...]\n");
        return 2;
    }
    const std::string file = positional[0], dir = positional[1];
    pstext::TDocumentText text;
    try {
        text = pstext::ReadFileText(file, MakePrivateFolder(ProcessTempDir()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boxink: %s\n", e.what());
        return 1;
    }
    std::size_t glyphs = 0, off = 0, unusable = 0;
    for (const pstext::TPageText& page : text.Pages) {
        glyphs += page.Glyphs.size();
        off += page.Size ? pstext::GlyphsOffPage(page, *page.Size) : 0;
        if (!page.PositionsUsable && unusable++ < 10)
            std::printf("page %zu: its positions are not used\n",
                        std::size_t(&page - text.Pages.data()) + 1);
    }
    std::printf("%s: %zu pages, %zu glyphs, %zu off their page (%.1f%%), %zu pages without "
                "positions\n",
                file.c_str(), text.Pages.size(), glyphs, off,
                glyphs ? 100.0 * double(off) / double(glyphs) : 0.0, unusable);
    if (glyphsOf > 0 && std::size_t(glyphsOf) <= text.Pages.size())
        DumpGlyphs(text.Pages[std::size_t(glyphsOf) - 1]);

    std::vector<std::string> words(positional.begin() + 2, positional.end());
    if (words.empty())
        words = PickWords(text, count);
    const pstext::TTextIndex index(text);
    const double scale = double(dpi) / index.Dpi();
    std::map<int, std::optional<testsupport::TInk>> pages;
    int matches = 0, boxed = 0, good = 0;
    double worst = 1;
    for (const std::string& word : words) {
        int m = 0, b = 0, g = 0;
        for (const pstext::TMatch& match : index.FindAll(word)) {
            ++m;
            auto& ink = pages[match.Page];
            if (!pages.contains(match.Page) || !ink)
                ink = testsupport::TInk::FromPpm(testsupport::PagePath(dir, match.Page));
            if (match.Boxes.empty() || !ink)
                continue;
            ++b;
            bool over = true;
            for (const QRectF& box : match.Boxes) {
                const QRectF scaled(box.x() * scale, box.y() * scale, box.width() * scale,
                                    box.height() * scale);
                const testsupport::TCover cover = ink->Cover(scaled);
                worst = std::min(worst, std::min(cover.Across, cover.Inside));
                over = over && cover.Mostly();
                if (!cover.Mostly())
                    std::printf("  miss: \"%s\" page %d box %.0f,%.0f %.0fx%.0f across %.2f "
                                "inside %.2f\n",
                                word.c_str(), match.Page, scaled.x(), scaled.y(), scaled.width(),
                                scaled.height(), cover.Across, cover.Inside);
            }
            g += over ? 1 : 0;
        }
        std::printf("%-20s %5d matches %5d with a box %5d over its ink\n", word.c_str(), m, b, g);
        matches += m, boxed += b, good += g;
    }
    std::printf("words=%zu matches=%d boxed=%d over_ink=%d worst_cover=%.2f\n", words.size(),
                matches, boxed, good, worst);
    return matches == good ? 0 : 1;
}
