// rememberbench: a resolution change on page PAGE of FILE, as the viewer makes it: the run
// at DPI renders that page first. Measures how long until the page is there to show: shown
// by the component ahead of the others (several instances), or announced in turn (one).
// The run is stopped then. Usage: rememberbench DPI FILE PAGE [INSTANCES]; prints
// key=value pairs on one line.
#include "QuietRun.h"
#include "component/GhostScript.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    const auto args = QuietArgs(argc, argv, "rememberbench DPI FILE PAGE [INSTANCES]");
    if (!args)
        return 2;
    const int page = args->Number;
    try {
        TQuietRun quiet(*args);
        TQueueHost& host = quiet.Host;
        TGhostScript& gs = quiet.Gs;
        bool there = false;
        gs.SetOnPageGenerated([&](int n) { there = there || n == page; });
        gs.SetOnPageShown(
            [&](TGhostScript* sender) { there = there || sender->CurrentPage == page; });
        std::optional<TRunResult> result;
        gs.SetRememberedPage(page);
        const auto start = TQueueHost::Clock::now();
        if (!gs.StartRun(args->File, [&](const TRunResult& r) { result = r; }))
            return 1;
        host.RunUntil([&] { return there || result.has_value(); }, std::chrono::minutes(10));
        const double ms =
            std::chrono::duration<double, std::milli>(TQueueHost::Clock::now() - start).count();
        const bool ranges = gs.RendersInRanges();
        gs.Stop();
        host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(10));
        if (!there) {
            std::fprintf(stderr, "page %d never came\n", page);
            return 1;
        }
        std::printf("page=%d shown_ms=%.1f in_ranges=%d\n", page, ms, ranges ? 1 : 0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
