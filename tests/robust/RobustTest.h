#pragma once
// What the robustness tests share beyond the suites' common support: fixture files written
// on the spot (pages of given sizes, a small PDF, garbage) and a way to make a file
// unreadable even when the tests run as root.
#include "support/Files.h"
#include "support/Windows.h"

#include <QByteArray>

#include <initializer_list>
#include <utility>

namespace robust {

// A PostScript file of pages of the given sizes, in points, each with a blue square in its
// lower left corner, half as wide as the page's shorter side.
QByteArray Pages(std::initializer_list<std::pair<double, double>> sizes);
// A one-page PDF of `width` x `height` points with a filled rectangle on it.
QByteArray MinimalPdf(int width, int height);
// `size` bytes of reproducible noise, including zero bytes and bytes above 127.
QByteArray Garbage(int size);

// While it lives, the process's own thread cannot read files whose mode forbids it, even
// as root (it lowers the effective capabilities that override file modes). Answers false
// from Active() when that could not be done.
class NoFileOverride {
  public:
    NoFileOverride();
    ~NoFileOverride();
    NoFileOverride(const NoFileOverride&) = delete;
    NoFileOverride& operator=(const NoFileOverride&) = delete;
    bool Active() const { return FActive; }

  private:
    bool FActive = false;
    bool FLowered = false;
    unsigned FOldEffective[2] = {0, 0};
};

} // namespace robust
