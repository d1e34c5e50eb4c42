#pragma once
// How much of a find box lies over ink on a rendered page: the measure the box placement
// tests and bench/boxink share.
#include "Pictures.h"

#include "component/text/DocumentText.h"

#include <QRect>
#include <QRectF>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// How a box covers the ink of what it marks.
struct TCover {
    // The share of the box's width from its first column that holds ink to its last.
    double Across = 0;
    // The share of the ink near the box (its columns, half its height above and below)
    // that lies inside it.
    double Inside = 0;
    bool Mostly() const { return Across >= 0.5 && Inside >= 0.5; }
};

// The dark pixels of a page.
class TInk {
  public:
    TInk(int width, int height, std::vector<bool> dark);
    static TInk FromPicture(const Picture& page);
    // A binary PPM (P6, 8 bits) as psrender writes it; none when it cannot be read.
    static std::optional<TInk> FromPpm(const std::string& path);

    TCover Cover(const QRectF& box) const;
    // The bounds of every dark pixel; empty when there is none.
    QRect Bounds() const;
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }

  private:
    bool Dark(int x, int y) const {
        return FDark[std::size_t(y) * std::size_t(FWidth) + std::size_t(x)];
    }
    int Count(const QRect& area) const;

    int FWidth, FHeight;
    std::vector<bool> FDark;
};

// psrender's file for page `page` (from 1) in `dir`.
std::string PagePath(const std::string& dir, int page);

// The share of `box` that `ink` covers.
double ShareCovered(const QRectF& box, const QRect& ink);

} // namespace testsupport
