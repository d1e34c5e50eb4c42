// stopbench: how soon "Stop" ends a run, as the viewer asks for it. Starts a run of FILE at
// DPI, waits WAIT_MS (or for the first page when WAIT_MS is 0), calls Stop and measures
// until the run's end reaches the host. Usage: stopbench DPI FILE WAIT_MS [INSTANCES];
// prints key=value pairs on one line.
#include "QuietRun.h"
#include "component/GhostScript.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace {

const char* EndName(TRunResult::TEnd end) {
    switch (end) {
    case TRunResult::TEnd::Completed:
        return "completed";
    case TRunResult::TEnd::Failed:
        return "failed";
    case TRunResult::TEnd::Stopped:
        return "stopped";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    const auto args = QuietArgs(argc, argv, "stopbench DPI FILE WAIT_MS [INSTANCES]");
    if (!args)
        return 2;
    const int waitMs = args->Number;
    try {
        TQuietRun quiet(*args);
        TQueueHost& host = quiet.Host;
        TGhostScript& gs = quiet.Gs;
        int pages = 0;
        gs.SetOnPageGenerated([&](int n) { pages = n; });
        std::optional<TRunResult> result;
        if (!gs.StartRun(args->File, [&](const TRunResult& r) { result = r; }))
            return 1;
        const auto started = TQueueHost::Clock::now();
        const auto waited = [&] {
            return waitMs > 0
                       ? TQueueHost::Clock::now() - started >= std::chrono::milliseconds(waitMs)
                       : pages > 0;
        };
        host.RunUntil([&] { return waited() || result.has_value(); }, std::chrono::minutes(2));
        if (result) {
            std::fprintf(stderr, "the run ended before it was stopped\n");
            return 1;
        }
        const bool ranges = gs.RendersInRanges();
        const auto stop = TQueueHost::Clock::now();
        gs.Stop();
        if (!host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "the run did not end\n");
            return 1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(TQueueHost::Clock::now() - stop).count();
        std::printf("stop_ms=%.1f end=%s pages=%d in_ranges=%d\n", ms, EndName(result->End),
                    result->Pages, ranges ? 1 : 0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
