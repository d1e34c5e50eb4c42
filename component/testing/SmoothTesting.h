#pragma once
// The smoothing filter with the loops of each processor width by name; the program itself
// never calls it.
#include "component/Smooth.h"
#include "platform/Processor.h"

namespace smooth {

// DownscaleCoded with the loops built for `loops`, so the tests can check that every width
// gives the same pixels; null where this processor cannot run them.
std::shared_ptr<const pagecodec::TEncodedPage>
DownscaleCodedWith(platform::simd::TWidth loops, const pagecodec::TPageSource& from, int width,
                   int height, int num, int den, TWorkerPool* pool, bool pack);

} // namespace smooth
