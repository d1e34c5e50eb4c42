#pragma once
// The scans that code a page, in each build by name; the program itself never calls them.
#include "component/store/PageCodec.h"
#include "platform/Processor.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pagecodec {

// The rows of `page` coded as one band by the scans built for `scans`, so the tests can
// check that every build gives the same bytes; none where this processor cannot run them.
std::optional<std::vector<std::uint8_t>> CodeRowsWith(platform::simd::TWidth scans,
                                                      const TPageSource& page);

} // namespace pagecodec
