// pagebench: one render run through the component, as the viewer makes it, then page
// switches as the viewer's buttons make them.
// Usage: pagebench DPI FILE [smooth]; prints key=value pairs on one line.
#include "component/GhostScript.h"
#include "component/RunContext.h"
#include "platform/Bitmap.h"
#include "platform/Screen.h"
#include "tools/PeakRss.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    const bool smooth = argc == 4 && std::string(argv[3]) == "smooth";
    if (argc != 3 && !smooth) {
        std::fprintf(stderr, "usage: pagebench DPI FILE [smooth]\n");
        return 2;
    }
    const int dpi = std::atoi(argv[1]);
    const std::string file = argv[2];
    platform::OverrideScreenColourDepth(24);

    TGhostScript gs;
    gs.SetOnOutput([](std::string&, int) {});
    gs.SetOnError([](std::string&, int) {});
    gs.SetOnInput([](std::string&, int) {});
    gs.SetResolution(dpi);
    gs.SetSmooth(smooth);
    Clock::time_point firstPage{};
    gs.SetOnPageGenerated([&](int page) {
        if (page == 1)
            firstPage = Clock::now();
    });

    const auto start = Clock::now();
    try {
        RenderRun(gs, file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double seconds = Ms(Clock::now() - start) / 1000;
    const long runRss = PeakRssMb();
    const int pages = gs.PageCount();
    if (pages == 0) {
        std::fprintf(stderr, "no pages\n");
        return 1;
    }
    const double raw = double(pages) * gs.GetPage(1)->Width() * gs.GetPage(1)->Height() * 4;
    const double stored = double(gs.StoredBytes());

    // Showing another page: what the view's buttons do, one page after the other and back.
    platform::TBitmap view;
    gs.SetViewBitmap(&view);
    gs.ShowFirstPage();
    std::vector<double> switches;
    for (int round = 0; round < 2; ++round)
        for (int n = 2; n <= std::min(pages, 12); ++n) {
            const auto t = Clock::now();
            gs.GotoPage(round ? pages + 2 - n : n);
            switches.push_back(Ms(Clock::now() - t));
        }
    if (switches.empty()) {
        const auto t = Clock::now();
        gs.ShowFirstPage();
        switches.push_back(Ms(Clock::now() - t));
    }
    std::sort(switches.begin(), switches.end());

    // The same at the pace of a held key (40 ms apart): the page asked for next has been
    // decoded ahead meanwhile. Pages not visited yet, forward and back.
    std::vector<double> paced;
    const int from = pages > 24 ? 13 : 1;
    const int to = std::min(pages, from + 11);
    std::vector<int> walk;
    for (int n = from; n <= to; ++n)
        walk.push_back(n);
    for (int n = to - 1; n >= from; --n)
        walk.push_back(n);
    gs.GotoPage(walk.front() == 1 ? 2 : walk.front() - 1);
    for (const int n : walk) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const auto t = Clock::now();
        gs.GotoPage(n);
        paced.push_back(Ms(Clock::now() - t));
    }
    std::sort(paced.begin(), paced.end());

    std::printf("pages=%d seconds=%.3f first_page_ms=%.1f peak_rss_mb=%ld raw_store_mb=%.0f "
                "stored_mb=%.1f switch_median_ms=%.1f switch_max_ms=%.1f paced_max_ms=%.1f\n",
                pages, seconds, Ms(firstPage - start), runRss, raw / 1048576, stored / 1048576,
                switches[switches.size() / 2], switches.back(), paced.empty() ? 0.0 : paced.back());
    return 0;
}
