#pragma once
// Whether a page of the size the display device announces could be captured and shown.
// The library allocates its page buffer after asking; a size refused here leaves it with
// its old buffer, so an impossible page never gets as far as an allocation that fails.
#include <cstdint>

// Bytes a page of that size takes while it is captured and shown: the library's buffer,
// the stored copy (at worst as large as that buffer) and the bitmap that shows it. Answers
// UINT64_MAX for a size that is negative or whose bitmap could not even be addressed.
std::uint64_t PageBytesNeeded(int width, int height, int raster);

// True when PageBytesNeeded fits in `available` bytes.
bool PageFits(int width, int height, int raster, std::uint64_t available);

// Memory the process could still get: what the system reports available (free memory the
// kernel can hand out plus free swap), bounded by the process's address-space limit.
// UINT64_MAX when the system does not say.
std::uint64_t AvailableMemory();
