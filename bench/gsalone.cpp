// gsalone: the interpreter on its own, as the component drives it (same four arguments,
// same console answers) but with a display device whose page callback keeps nothing.
// Usage: gsalone DPI FORMAT FILE; prints key=value pairs on one line.
#include "NullDisplay.h"

#include <ghostscript/iapi.h>

#include "tools/PeakRss.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using nulldisplay::Clock;
using nulldisplay::FirstPage;
using nulldisplay::Pages;

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: gsalone DPI FORMAT FILE\n");
        return 2;
    }
    std::string file = argv[3];
    const auto slash = file.find_last_of('/');
    // Makes the file's folder the current one, so relative names are looked up there: "/a/b/c.ps"
    // enters "/a/b/" and ends up as "./c.ps". A name without a slash stays in the starting folder.
    if (slash != std::string::npos) {
        if (chdir(file.substr(0, slash + 1).c_str()) != 0)
            return 1;
        file = file.substr(slash + 1);
    }
    file = "./" + file;
    // readlink writes no terminating null; the zeroed buffer and the byte held back supply it.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return 1;
    std::string args[] = {self, "-sDEVICE=display", std::string("-dDisplayFormat=") + argv[2],
                          std::string("-r") + argv[1]};
    // These point into args, which must outlive the calls that use them. The first entry is the
    // program's name, so options start at the second.
    char* gsargv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data()};

    display_callback_v1_s table = nulldisplay::Table();

    // Both printed times count from here, before the instance exists, so they include the
    // interpreter's start.
    const auto start = Clock::now();
    void* gs = nullptr;
    if (gsapi_new_instance(&gs, nullptr) != 0)
        return 1;
    gsapi_set_stdio(gs, nulldisplay::StdIn, nulldisplay::StdOut, nulldisplay::StdOut);
    gsapi_set_display_callback(gs, reinterpret_cast<display_callback*>(&table));
    int code = gsapi_init_with_args(gs, 4, gsargv);
    int exitCode = 0;
    if (code >= 0)
        code = gsapi_run_file(gs, file.c_str(), 0, &exitCode);
    // Runs after a failed init or run too, and has to come before the instance is deleted.
    gsapi_exit(gs);
    gsapi_delete_instance(gs);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double first = std::chrono::duration<double, std::milli>(FirstPage - start).count();
    std::printf("pages=%d seconds=%.3f first_page_ms=%.1f peak_rss_mb=%ld\n", Pages.load(), seconds,
                Pages.load() ? first : 0.0, PeakRssMb());
    // A code of -101 ends with status 0, as codes from zero up do.
    return code < 0 && code != -101 ? 1 : 0;
}
