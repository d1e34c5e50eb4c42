/*
 * Reduces a rendered page to one dark-or-light bit per pixel and measures how well a rectangle
 * matches the dark ones. FromPicture and FromPpm both put their pixels through DarkColour and
 * store them row by row, so results from either source compare directly. Cover clips its box with
 * Pixels before Count reads any bits. ShareCovered needs no page and works on rectangles alone,
 * such as those from Bounds.
 */
#include "BoxInk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

// The weights add up to 1000, so the limit is a brightness of 128 in 255 without fractions. Pure
// red gives 76245 and is dark; pure green gives 149685 and is not.
bool DarkColour(int r, int g, int b) {
    return r * 299 + g * 587 + b * 114 < 128 * 1000;
}

// The whole pixels a box touches, within the page.
QRect Pixels(const QRectF& box, int width, int height) {
    // Rounds outwards: a box from 2.3 to 5.1 takes columns 2 to 5, four in all.
    const int x0 = std::max(0, int(std::floor(box.left())));
    const int y0 = std::max(0, int(std::floor(box.top())));
    const int x1 = std::min(width, int(std::ceil(box.right())));
    const int y1 = std::min(height, int(std::ceil(box.bottom())));
    return x1 > x0 && y1 > y0 ? QRect(x0, y0, x1 - x0, y1 - y0) : QRect();
}

} // namespace

TInk::TInk(int width, int height, std::vector<bool> dark)
    : FWidth(width), FHeight(height), FDark(std::move(dark)) {}

TInk TInk::FromPicture(const Picture& page) {
    std::vector<bool> dark(page.pixels.size());
    for (std::size_t i = 0; i < dark.size(); ++i) {
        const std::uint32_t p = page.pixels[i];
        dark[i] = DarkColour(int(p >> 16) & 0xff, int(p >> 8) & 0xff, int(p) & 0xff);
    }
    return TInk(page.width, page.height, std::move(dark));
}

std::optional<TInk> TInk::FromPpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, max = 0;
    if (!(in >> magic >> width >> height >> max) || magic != "P6" || max != 255 || width <= 0 ||
        height <= 0)
        return std::nullopt;
    // Exactly one whitespace byte separates the header from the samples; left unread, it would
    // shift every colour by a byte.
    in.get();
    std::vector<unsigned char> rgb(std::size_t(width) * std::size_t(height) * 3);
    if (!in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size())))
        return std::nullopt;
    std::vector<bool> dark(std::size_t(width) * std::size_t(height));
    for (std::size_t i = 0; i < dark.size(); ++i)
        dark[i] = DarkColour(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    return TInk(width, height, std::move(dark));
}

// The area must lie on the page, because Dark does not check its indices. An empty area counts 0,
// as its bottom is above its top.
int TInk::Count(const QRect& area) const {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += Dark(x, y) ? 1 : 0;
    return n;
}

TCover TInk::Cover(const QRectF& box) const {
    const QRect inside = Pixels(box, FWidth, FHeight);
    if (inside.isEmpty())
        return {};
    int first = -1, last = -1;
    // Gaps between inked columns count as covered: with ink in columns 3 and 7 of a ten column
    // box, the span is 5 and Across is 0.5.
    for (int x = inside.left(); x <= inside.right(); ++x)
        if (Count(QRect(x, inside.top(), 1, inside.height())) > 0)
            last = x, first = first < 0 ? x : first;
    const int columns = first < 0 ? 0 : last - first + 1;
    const double half = box.height() / 2;
    const QRect near = Pixels(box.adjusted(0, -half, 0, half), FWidth, FHeight);
    const int all = Count(near);
    TCover cover;
    cover.Across = double(columns) / inside.width();
    cover.Inside = all > 0 ? double(Count(inside)) / all : 0;
    return cover;
}

QRect TInk::Bounds() const {
    QRect bounds;
    for (int y = 0; y < FHeight; ++y)
        for (int x = 0; x < FWidth; ++x)
            if (Dark(x, y))
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

std::string PagePath(const std::string& dir, int page) {
    char name[32];
    std::snprintf(name, sizeof name, "/page-%04d.ppm", page);
    return dir + name;
}

double ShareCovered(const QRectF& box, const QRect& ink) {
    const QRectF both = box.intersected(QRectF(ink));
    const double area = box.width() * box.height();
    return area > 0 ? both.width() * both.height() / area : 0;
}

} // namespace testsupport
