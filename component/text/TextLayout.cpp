#include "TextLayout.h"

#include <algorithm>
#include <cmath>

namespace pstext {

namespace {

struct TVector {
    float X = 1, Y = 0;
};

float Dot(float x, float y, TVector d) {
    return x * d.X + y * d.Y;
}

// The glyph's writing direction; a glyph without width keeps the one before it.
TVector Direction(const TGlyph& g, TVector before) {
    const float dx = g.X1 - g.X0, dy = g.Y1 - g.Y0;
    const float length = std::hypot(dx, dy);
    if (length < 1e-3f)
        return before;
    return {dx / length, dy / length};
}

bool IsSpace(const TGlyph& g) {
    return g.Text == "\u00a0" ||
           (!g.Text.empty() && g.Text.find_first_not_of(" \t") == std::string::npos);
}

bool IsHyphen(const TGlyph& g) {
    return g.Text == "-" || g.Text == "\u2010" || g.Text == "\u00ad";
}

// Spacing between letters beyond this part of the font size is a space between words:
// below the narrowest word space of justified text, above kerning and letter spacing.
constexpr float WordSpace = 0.15f;

} // namespace

void GlyphEnd(const TGlyph& g, float& x, float& y) {
    const TVector d = Direction(g, {});
    x = g.X0 + d.X * g.Width;
    y = g.Y0 + d.Y * g.Width;
}

std::vector<TJoin> Joins(const TPageText& page, int dpi) {
    const auto& glyphs = page.Glyphs;
    std::vector<TJoin> joins(glyphs.size(), TJoin::Touching);
    TVector d;
    float lineStart = 0; // where the line began, along the writing direction
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const TGlyph& b = glyphs[i];
        if (i == 0) {
            d = Direction(b, d);
            lineStart = Dot(b.X0, b.Y0, d);
            continue;
        }
        const TGlyph& a = glyphs[i - 1];
        d = Direction(a, d);
        const float em = std::max({a.Size, b.Size, 1.0f}) * float(dpi) / 72.0f;
        const TVector down{-d.Y, d.X};
        const float across = Dot(b.X0 - a.X0, b.Y0 - a.Y0, down);
        // Where the positions are wrong, at least each box ends where the next begins.
        float endX = a.X1, endY = a.Y1;
        if (page.PositionsUsable)
            GlyphEnd(a, endX, endY);
        const float along = Dot(b.X0 - endX, b.Y0 - endY, d);
        if (std::abs(across) < 0.5f * em) {
            const bool spaced = IsSpace(a) || IsSpace(b);
            if (!spaced && (along > WordSpace * em || along < -0.5f * em))
                joins[i] = TJoin::Gap;
            continue;
        }
        const float start = Dot(b.X0, b.Y0, d);
        const bool backAtLeft = start < Dot(a.X0, a.Y0, d) && start < lineStart + 2.0f * em;
        const bool wordBefore =
            i >= 2 && !IsSpace(glyphs[i - 2]) && !IsHyphen(glyphs[i - 2]) && !IsSpace(b);
        joins[i] =
            across > 0 && backAtLeft && IsHyphen(a) && wordBefore ? TJoin::Hyphen : TJoin::Line;
        lineStart = start;
    }
    return joins;
}

std::string PageLines(const TPageText& page, int dpi) {
    const std::vector<TJoin> joins = Joins(page, dpi);
    std::string text;
    for (std::size_t i = 0; i < page.Glyphs.size(); ++i) {
        if (joins[i] == TJoin::Gap)
            text += ' ';
        else if (joins[i] != TJoin::Touching)
            text += '\n';
        text += page.Glyphs[i].Text;
    }
    if (!text.empty())
        text += '\n';
    return text;
}

} // namespace pstext
