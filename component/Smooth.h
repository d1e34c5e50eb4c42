#pragma once
// Smoothed pages. The library's own text antialiasing costs many times a plain run, so a
// smoothed run has the library draw each page at a multiple of the resolution instead, and
// the page is box-filtered down to the size a plain run gives it before it is stored:
// glyph and line edges get the levels of the pixels they partly cover.
#include "store/PageCodec.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class TWorkerPool;

namespace smooth {

// What a run draws at and what it stores at.
struct TPlan {
    int dpi = 75;       // the resolution pages are stored and shown at
    int renderDpi = 75; // the resolution the library draws at; dpi when not smoothing
    bool Active() const { return renderDpi != dpi; }
};

// The plan for a run at `dpi`. Smoothing draws at 3x the resolution at low resolutions and
// a twelfth more from 300 dpi on (the library's time and the filter's grow with the pixels); a
// factor whose page would not fit `available` bytes gives way to a smaller one, and to no
// smoothing at all when none fits.
TPlan PlanFor(int dpi, bool smooth, std::uint64_t available);

// The screen depth a smoothed run asks the library for: the palette formats cannot hold
// the levels in between, so they draw in 24 bits; 16 bits stay (half the memory to fill).
int RenderDepth(int screenDepth);

// The pixels a plain run gives a page edge that is `rendered` pixels long at renderDpi.
// The library rounds the edge in points to pixels, so one rendered length may stand for
// two plain ones; then the page is taken to be whole points long, as paper sizes and
// bounding boxes are.
int PlainLength(const TPlan& plan, int rendered);

// Bytes a page the library announces at the render resolution takes while it is drawn,
// smoothed, stored and shown (PageBytesNeeded for a plain run).
std::uint64_t PageBytesNeeded(const TPlan& plan, int width, int height, int raster);

// True when PageBytesNeeded fits in `available` bytes.
bool PageFits(const TPlan& plan, int width, int height, int raster, std::uint64_t available);

// A page of a smoothed run as it goes to the store: `source`, drawn at the render
// resolution, is brought to its plain size (see DownscaleCoded) and coded in the same pass, each
// band of the plain page coded while it is still in the caches: the plain page never takes
// memory of its own. Null without smoothing. `pack` as for pagecodec::Encode.
std::shared_ptr<const pagecodec::TEncodedPage>
ToPlainPage(const TPlan& plan, const pagecodec::TPageSource& source, TWorkerPool* pool, bool pack);

// Box-filters `from` (24-bit blue-green-red, 32-bit, or 16-bit 555 pixels; only read) into a
// 24-bit page of `width` x `height`, `num` / `den` source pixels to one on both axes (see
// MakeAxis), and codes it band by band as it is made (see ToPlainPage). Both are taken in
// the buffer's order: from the page's bottom left corner, where the document's coordinates
// start, for bottom-first rows. A source without pixels gives a blank page of the new size.
// Spreads the bands over `pool`; `pack` as for pagecodec::Encode.
std::shared_ptr<const pagecodec::TEncodedPage> DownscaleCoded(const pagecodec::TPageSource& from,
                                                              int width, int height, int num,
                                                              int den, TWorkerPool* pool,
                                                              bool pack);

// One axis of the filter: output pixel i is the weighted sum of source pixels first[i] ..
// first[i] + taps - 1, with weights[i * taps ..] that add up to 256 (some may be 0). It
// averages the source over [i * num / den, (i + 1) * num / den): the exact ratio of the
// resolutions, whatever the library's rounding left at the far end; there, the part
// past the `from` source pixels is left out (one wholly past it takes the last ones).
struct TAxis {
    int taps = 0;
    std::vector<int> first;
    std::vector<std::uint16_t> weights;
};
TAxis MakeAxis(int from, int to, int num, int den);

} // namespace smooth
