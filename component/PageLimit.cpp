/*
 * Weighs the bytes a page needs against what the system and the address-space limit leave.
 * PageFits takes the available figure from its caller; AvailableMemory makes one, the smaller of
 * two. The largest 64-bit value marks an unknown, so a figure that cannot be read never lowers
 * that minimum.
 */
#include "PageLimit.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t Unknown = std::numeric_limits<std::uint64_t>::max();

// The "Name: value kB" fields of /proc/meminfo that say what can still be had.
std::uint64_t SystemAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    if (!meminfo)
        return Unknown;
    std::uint64_t available = 0;
    bool found = false;
    std::string name;
    std::uint64_t kb = 0;
    std::string unit;
    while (meminfo >> name >> kb) {
        // Takes the rest of the line, since some fields carry no unit and reading one with >>
        // would swallow the next name.
        std::getline(meminfo, unit);
        if (name == "MemAvailable:" || name == "SwapFree:") {
            available += kb * 1024;
            found |= name == "MemAvailable:";
        }
    }
    return found ? available : Unknown;
}

// What the address-space limit leaves above the process's current size.
std::uint64_t AddressSpaceLeft() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return Unknown;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages))
        return Unknown;
    const std::uint64_t used = pages * std::uint64_t(sysconf(_SC_PAGESIZE));
    // Clamped at 0, as the unsigned difference would wrap to a huge figure.
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

} // namespace

std::uint64_t PageBytesNeeded(int width, int height, int raster) {
    if (width < 0 || height < 0 || raster < 0)
        return Unknown;
    // Each factor is below 2^31, so neither product can overflow 64 bits.
    const std::uint64_t bitmap = std::uint64_t(width) * std::uint64_t(height) * 4;
    if (bitmap > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()))
        return Unknown;
    const std::uint64_t buffer = std::uint64_t(raster) * std::uint64_t(height);
    // The sum stays below 2^64 too. For 1000 x 2000 with raster 3000 it is 2 * 6,000,000 +
    // 8,000,000 = 20,000,000 bytes.
    return 2 * buffer + bitmap;
}

bool PageFits(int width, int height, int raster, std::uint64_t available) {
    const std::uint64_t need = PageBytesNeeded(width, height, raster);
    // Without the first test, an uncountable size would pass when `available` is unknown as well.
    return need != Unknown && need <= available;
}

std::uint64_t AvailableMemory() {
    return std::min(SystemAvailable(), AddressSpaceLeft());
}
