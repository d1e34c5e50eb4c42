#pragma once
// The interpreter's console and display device for the benchmarks: console text is taken
// and dropped, pages are counted and kept nowhere.
#include <cstddef>
// The library header uses size_t without declaring it.
using std::size_t;
#include <ghostscript/gdevdsp.h>

#include <atomic>
#include <chrono>

namespace nulldisplay {

using Clock = std::chrono::steady_clock;

// Pages finished so far, and when the first one was.
inline std::atomic<int> Pages{0};
inline Clock::time_point FirstPage;

inline int StdIn(void*, char*, int) {
    return 0;
}
inline int StdOut(void*, const char*, int len) {
    return len;
}
inline int Nothing(void*, void*) {
    return 0;
}
inline int Presize(void*, void*, int, int, int, unsigned int) {
    return 0;
}
inline int Size(void*, void*, int, int, int, unsigned int, unsigned char*) {
    return 0;
}
inline int Page(void*, void*, int, int) {
    if (++Pages == 1)
        FirstPage = Clock::now();
    return 0;
}
inline int Update(void*, void*, int, int, int, int) {
    return 0;
}

inline display_callback_v1_s Table() {
    display_callback_v1_s table{};
    table.size = sizeof table;
    table.version_major = DISPLAY_VERSION_MAJOR_V1;
    table.version_minor = DISPLAY_VERSION_MINOR_V1;
    table.display_open = Nothing;
    table.display_preclose = Nothing;
    table.display_close = Nothing;
    table.display_presize = Presize;
    table.display_size = Size;
    table.display_sync = Nothing;
    table.display_page = Page;
    table.display_update = Update;
    return table;
}

} // namespace nulldisplay
