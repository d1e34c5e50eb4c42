// gsalone: the interpreter on its own, as the component drives it (same four arguments,
// same console answers) but with a display device whose page callback keeps nothing.
// Usage: gsalone DPI FORMAT FILE; prints key=value pairs on one line.
#include <cstddef>
// The library header uses size_t without declaring it.
using std::size_t;
#include <ghostscript/gdevdsp.h>
#include <ghostscript/iapi.h>

#include "tools/PeakRss.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
int Pages = 0;
Clock::time_point FirstPage;

int StdIn(void*, char*, int) {
    return 0;
}
int StdOut(void*, const char*, int len) {
    return len;
}
int Nothing2(void*, void*) {
    return 0;
}
int Presize(void*, void*, int, int, int, unsigned int) {
    return 0;
}
int Size(void*, void*, int, int, int, unsigned int, unsigned char*) {
    return 0;
}
int Page(void*, void*, int, int) {
    if (++Pages == 1)
        FirstPage = Clock::now();
    return 0;
}
int Update(void*, void*, int, int, int, int) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: gsalone DPI FORMAT FILE\n");
        return 2;
    }
    std::string file = argv[3];
    const auto slash = file.find_last_of('/');
    if (slash != std::string::npos) {
        if (chdir(file.substr(0, slash + 1).c_str()) != 0)
            return 1;
        file = file.substr(slash + 1);
    }
    file = "./" + file;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return 1;
    std::string args[] = {self, "-sDEVICE=display", std::string("-dDisplayFormat=") + argv[2],
                          std::string("-r") + argv[1]};
    char* gsargv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data()};

    display_callback_v1_s table{};
    table.size = sizeof table;
    table.version_major = DISPLAY_VERSION_MAJOR_V1;
    table.version_minor = DISPLAY_VERSION_MINOR_V1;
    table.display_open = Nothing2;
    table.display_preclose = Nothing2;
    table.display_close = Nothing2;
    table.display_presize = Presize;
    table.display_size = Size;
    table.display_sync = Nothing2;
    table.display_page = Page;
    table.display_update = Update;

    const auto start = Clock::now();
    void* gs = nullptr;
    if (gsapi_new_instance(&gs, nullptr) != 0)
        return 1;
    gsapi_set_stdio(gs, StdIn, StdOut, StdOut);
    gsapi_set_display_callback(gs, reinterpret_cast<display_callback*>(&table));
    int code = gsapi_init_with_args(gs, 4, gsargv);
    int exitCode = 0;
    if (code >= 0)
        code = gsapi_run_file(gs, file.c_str(), 0, &exitCode);
    gsapi_exit(gs);
    gsapi_delete_instance(gs);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double first = std::chrono::duration<double, std::milli>(FirstPage - start).count();
    std::printf("pages=%d seconds=%.3f first_page_ms=%.1f peak_rss_mb=%ld\n", Pages, seconds,
                Pages ? first : 0.0, PeakRssMb());
    return code < 0 && code != -101 ? 1 : 0;
}
