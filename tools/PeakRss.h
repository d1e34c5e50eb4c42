#pragma once
// The process's peak resident memory, as the programs that measure a run print it.
#include <sys/resource.h>

// Peak resident set size of this process so far, in MB.
inline long PeakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}
