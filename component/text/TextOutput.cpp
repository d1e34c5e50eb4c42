/*
 * Turns the text device's tagged output into pages of glyphs with font, size, baseline and own
 * width. TOutputReader scans pieces for tags and keeps the open page, the current span's settings
 * and any cut tag between calls, so pieces must arrive in order. Text passes through the UTF-8 and
 * entity helpers on its way into a glyph. Widths need a second step: TGlyphWidths learns the
 * narrowest box of each glyph over the pages, then gives it to the glyphs that lack a width.
 * ParseTextOutput runs the whole path over one string and lets PlacePage judge each page's
 * positions.
 */
#include "TextOutput.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace pstext {

namespace {

void AppendUtf8(std::string& out, std::uint32_t cp) {
    // Surrogates and values above 0x10ffff have no UTF-8 form, so they become U+FFFD. As an
    // example of the split below, 0xe9 gives 0xc3 0xa9: its top bits, 3, go in the lead byte and
    // its low six, 0x29, in the next.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        cp = 0xfffd;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t Utf8Length(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty; ValidUtf8 calls this only while
    // bytes remain.
    const auto b = static_cast<unsigned char>(s[0]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80)
        return 1;
    // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only values past
    // 0x10ffff, so two-byte sequences need no overlong test below.
    if (b >= 0xc2 && b <= 0xdf)
        n = 2, cp = b & 0x1f;
    else if (b >= 0xe0 && b <= 0xef)
        n = 3, cp = b & 0x0f;
    else if (b >= 0xf0 && b <= 0xf4)
        n = 4, cp = b & 0x07;
    else
        return 0;
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool bad = overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff);
    return bad ? 0 : n;
}

// An attribute value with its entities replaced: the five named ones and numeric ones;
// anything else stays as written.
std::string Unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        if (value[i] != '&') {
            out += value[i++];
            continue;
        }
        const std::size_t semi = value.find(';', i);
        // A bare ampersand may have its next semicolon far off in the text; more than 12
        // characters away, it does not count as the end of an entity.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += value[i++];
            continue;
        }
        const std::string_view name = value.substr(i + 1, semi - i - 1);
        std::uint32_t cp = 0;
        bool known = true;
        if (name == "amp")
            cp = '&';
        else if (name == "lt")
            cp = '<';
        else if (name == "gt")
            cp = '>';
        else if (name == "quot")
            cp = '"';
        else if (name == "apos")
            cp = '\'';
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            known = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
        } else {
            known = false;
        }
        if (!known) {
            // Only the ampersand is copied, so an entity right behind it is still found: "&&amp;"
            // gives "&&".
            out += value[i++];
            continue;
        }
        AppendUtf8(out, cp);
        i = semi + 1;
    }
    return ValidUtf8(out);
}

// The value of `name="..."` inside a tag's text, if the tag has it.
std::optional<std::string_view> Attribute(std::string_view tag, std::string_view name) {
    for (std::size_t at = tag.find(name); at != std::string_view::npos;
         at = tag.find(name, at + 1)) {
        const bool starts = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' ||
                                       tag[at - 1] == '\n' || tag[at - 1] == '\r');
        const std::size_t eq = at + name.size();
        if (!starts || eq + 1 >= tag.size() || tag[eq] != '=' || tag[eq + 1] != '"')
            continue;
        const std::size_t close = tag.find('"', eq + 2);
        if (close == std::string_view::npos)
            return std::nullopt;
        return tag.substr(eq + 2, close - eq - 2);
    }
    return std::nullopt;
}

// Takes one number off the front of `text`, so repeated calls read a list in order. from_chars
// also accepts inf and nan, which would upset later comparisons; hence the finite test.
bool ParseFloat(std::string_view& text, float& value) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || !std::isfinite(value))
        return false;
    text.remove_prefix(std::size_t(end - text.data()));
    return true;
}

// A char element's glyph; nothing when its box is not four numbers.
std::optional<TGlyph> ReadGlyph(std::string_view tag, float size) {
    const auto box = Attribute(tag, "bbox");
    const auto c = Attribute(tag, "c");
    if (!box || !c)
        return std::nullopt;
    // Width is left at 0, the sign by which TGlyphWidths::Wanted later finds the glyphs whose
    // width must be learnt.
    TGlyph g;
    std::string_view numbers = *box;
    if (!ParseFloat(numbers, g.X0) || !ParseFloat(numbers, g.Y0) || !ParseFloat(numbers, g.X1) ||
        !ParseFloat(numbers, g.Y1))
        return std::nullopt;
    g.Size = size;
    g.Text = Unescape(*c);
    return g;
}

float ReadSize(std::string_view tag) {
    float size = 0;
    if (auto value = Attribute(tag, "size"); value && ParseFloat(*value, size) && size > 0)
        return size;
    return 0;
}

// The tag's name: what follows '<' up to a space, '/' or '>'.
std::string_view TagName(std::string_view tag) {
    // A closing tag keeps its slash, so "/page" and "page" stay distinct, while "char/" gives
    // "char".
    std::size_t end = tag.starts_with('/') ? 1 : 0;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '/' && tag[end] != '>' &&
           tag[end] != '\n' && tag[end] != '\r' && tag[end] != '\t')
        ++end;
    return tag.substr(0, end);
}

float BoxLength(const TGlyph& g) {
    return std::hypot(g.X1 - g.X0, g.Y1 - g.Y0);
}

bool SameBox(const TGlyph& a, const TGlyph& b) {
    return a.X0 == b.X0 && a.Y0 == b.Y0 && a.X1 == b.X1 && a.Y1 == b.Y1;
}

// For text turned on the page the device gives every glyph of a span the span's box: the
// glyphs share its baseline out in equal parts, near enough for showing where a word is.
void SpreadSharedBoxes(std::span<TGlyph> glyphs) {
    for (std::size_t first = 0; first < glyphs.size();) {
        std::size_t end = first + 1;
        while (end < glyphs.size() && SameBox(glyphs[first], glyphs[end]))
            ++end;
        // A copy, because the loop overwrites the first glyph's box. Three glyphs sharing a
        // baseline from 0 to 30 get 0 to 10, 10 to 20 and 20 to 30, each with width 10; a glyph
        // alone in its box is left as it is, its width still 0.
        const TGlyph box = glyphs[first];
        const float n = float(end - first);
        for (std::size_t i = first; end - first > 1 && i < end; ++i) {
            const float t0 = float(i - first) / n, t1 = float(i - first + 1) / n;
            glyphs[i].X0 = box.X0 + (box.X1 - box.X0) * t0;
            glyphs[i].Y0 = box.Y0 + (box.Y1 - box.Y0) * t0;
            glyphs[i].X1 = box.X0 + (box.X1 - box.X0) * t1;
            glyphs[i].Y1 = box.Y0 + (box.Y1 - box.Y0) * t1;
            glyphs[i].Width = BoxLength(glyphs[i]);
        }
        first = end;
    }
}

} // namespace

std::string ValidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = Utf8Length(bytes);
        if (n == 0) {
            // Dropping one byte at a time finds the next good sequence: 0xe2 0x82 followed by `x`
            // gives two U+FFFD and then `x`.
            AppendUtf8(out, 0xfffd);
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

bool GlyphOnPage(const TGlyph& g, TPageSize size) {
    constexpr float Slack = 1.0f;
    const auto inside = [&](float x, float y) {
        return x >= -Slack && y >= -Slack && x <= size.Width + Slack && y <= size.Height + Slack;
    };
    return inside(g.X0, g.Y0) && inside(g.X1, g.Y1);
}

std::size_t GlyphsOffPage(const TPageText& page, TPageSize size) {
    return std::size_t(std::count_if(page.Glyphs.begin(), page.Glyphs.end(),
                                     [&](const TGlyph& g) { return !GlyphOnPage(g, size); }));
}

std::vector<TPageText> TOutputReader::Add(std::string_view piece) {
    // Holds the bytes that `output` views when a cut tag is continued, so it must outlive the
    // loop. After a piece ending in `<pa`, one starting with `ge>` is read as `<page>`.
    std::string joined;
    std::string_view output = piece;
    if (!FRest.empty()) {
        joined = std::exchange(FRest, {}) + std::string(piece);
        output = joined;
    }
    std::vector<TPageText> ended;
    for (std::size_t at = output.find('<'); at != std::string_view::npos;) {
        const std::size_t close = output.find('>', at + 1);
        if (close == std::string_view::npos) {
            FRest = output.substr(at); // cut inside a tag: the next piece goes on with it
            break;
        }
        Tag(output.substr(at + 1, close - at - 1), ended);
        at = output.find('<', close + 1);
    }
    return ended;
}

void TOutputReader::Tag(std::string_view tag, std::vector<TPageText>& ended) {
    const std::string_view name = TagName(tag);
    if (name == "page") {
        // A page without its closing tag ends where the next one starts.
        if (FPage)
            ended.push_back(*std::exchange(FPage, std::nullopt));
        FPage.emplace();
        FSize = 0;
    } else if (name == "/page") {
        if (FPage)
            ended.push_back(*std::exchange(FPage, std::nullopt));
    } else if (name == "span") {
        FSize = ReadSize(tag);
        FFont = FontIndex(tag);
        FSpanStart = FPage ? FPage->Glyphs.size() : 0;
    } else if (name == "/span" && FPage) {
        // Only now are all the glyphs that share the span's box present, and the equal parts
        // depend on their number.
        SpreadSpan();
    } else if (name == "char" && FPage) {
        if (auto glyph = ReadGlyph(tag, FSize)) {
            glyph->Font = FFont;
            FPage->Glyphs.push_back(std::move(*glyph));
        }
    }
}

std::optional<TPageText> TOutputReader::Unfinished() {
    FRest.clear();
    // An open span will get no closing tag, so its shared boxes are spread here.
    if (FPage)
        SpreadSpan();
    return std::exchange(FPage, std::nullopt);
}

void TOutputReader::SpreadSpan() {
    std::span<TGlyph> span(FPage->Glyphs);
    // FSpanStart can be left over from an earlier page and lie beyond this page's glyphs; the
    // limit then gives an empty span, where a subspan starting past the end would be undefined.
    SpreadSharedBoxes(span.subspan(std::min(FSpanStart, span.size())));
}

int TOutputReader::FontIndex(std::string_view tag) {
    // Made valid before the search, so that it is compared with names stored in the same form. The
    // list only grows, so an index given to a glyph holds for later pages too.
    const std::string name = ValidUtf8(Attribute(tag, "font").value_or(""));
    const auto it = std::find(FFonts.begin(), FFonts.end(), name);
    if (it != FFonts.end())
        return int(it - FFonts.begin());
    FFonts.push_back(name);
    return int(FFonts.size()) - 1;
}

// Call this before Apply, which fills in the zero widths this looks for. Learn and Apply need
// these same flags, one for each glyph of the page.
std::vector<bool> TGlyphWidths::Wanted(const TPageText& page) {
    std::vector<bool> wanted(page.Glyphs.size());
    for (std::size_t i = 0; i < page.Glyphs.size(); ++i)
        wanted[i] = page.Glyphs[i].Width == 0;
    return wanted;
}

void TGlyphWidths::Learn(const TPageText& page, const std::vector<bool>& wanted) {
    for (std::size_t i = 0; i < page.Glyphs.size(); ++i) {
        if (!wanted[i])
            continue;
        const TGlyph& g = page.Glyphs[i];
        const float length = BoxLength(g);
        // A tuple of references finds the entry without copying the text, which the map's
        // std::less<> allows. An `e` of one font and size seen with lengths 6, 5.5 and 9 ends up
        // at 5.5.
        const auto it = FNarrowest.find(std::forward_as_tuple(g.Font, g.Size, g.Text));
        if (it == FNarrowest.end())
            FNarrowest.emplace(std::tuple(g.Font, g.Size, g.Text), length);
        else
            it->second = std::min(it->second, length);
    }
}

float TGlyphWidths::Of(const TGlyph& g) const {
    const auto it = FNarrowest.find(std::forward_as_tuple(g.Font, g.Size, g.Text));
    return it == FNarrowest.end() ? 0 : it->second;
}

void TGlyphWidths::Apply(TPageText& page, const std::vector<bool>& wanted) const {
    for (std::size_t i = 0; i < page.Glyphs.size(); ++i)
        if (wanted[i])
            page.Glyphs[i].Width = Of(page.Glyphs[i]);
}

void PlacePage(TPageText& page, std::size_t index, std::span<const TPageSize> sizes) {
    // Without its size a page can still show boxes that lie before its top left corner.
    constexpr float Far = std::numeric_limits<float>::max();
    // A page beyond the end of the list or with an empty size keeps Size unset, and no glyph then
    // counts as off to the right or below.
    if (index < sizes.size() && sizes[index].Width > 0 && sizes[index].Height > 0)
        page.Size = sizes[index];
    // A line the document sets past the page's edge is its own; the device's placing is
    // what is wrong where a good share of the page is off it.
    const std::size_t off = GlyphsOffPage(page, page.Size.value_or(TPageSize{Far, Far}));
    // Of 100 glyphs 25 may lie off the page, while 26 make the positions unusable; a page without
    // glyphs passes, as 0 <= 0.
    page.PositionsUsable = off * 4 <= page.Glyphs.size();
}

TDocumentText ParseTextOutput(std::string_view output, std::span<const TPageSize> sizes, int dpi) {
    TDocumentText doc;
    doc.Dpi = dpi;
    TOutputReader reader;
    doc.Pages = reader.Add(output);
    if (auto cut = reader.Unfinished())
        doc.Pages.push_back(std::move(*cut));
    doc.Fonts = reader.Fonts();
    std::vector<std::vector<bool>> wanted;
    TGlyphWidths widths;
    // Learning covers the whole document before a width is given out, since a glyph's narrowest
    // box may be on the last page. The flags are kept page by page for the second loop.
    for (const TPageText& page : doc.Pages) {
        wanted.push_back(TGlyphWidths::Wanted(page));
        widths.Learn(page, wanted.back());
    }
    for (std::size_t i = 0; i < doc.Pages.size(); ++i) {
        widths.Apply(doc.Pages[i], wanted[i]);
        PlacePage(doc.Pages[i], i, sizes);
    }
    return doc;
}

} // namespace pstext
