// stopbench: how soon "Stop" ends a run, as the viewer asks for it. Starts a run of FILE at
// DPI, waits WAIT_MS (or for the first page when WAIT_MS is 0), calls Stop and measures
// until the run's end reaches the host; then the processor ticks the program and its
// children use in the second after that end, which a stopped run should leave idle.
// Usage: stopbench DPI FILE WAIT_MS [INSTANCES]; prints key=value pairs on one line.
#include "QuietRun.h"
#include "component/GhostScript.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The fields of /proc/PID/stat after the command's name, which may hold spaces and
// brackets itself; the first is the state (field 3).
std::vector<std::string> StatFields(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

long long Field(const std::vector<std::string>& fields, int number) {
    const std::size_t at = std::size_t(number - 3);
    return at < fields.size() ? std::stoll(fields[at]) : 0;
}

// Processor ticks used so far by this process and by its children waited for (utime, stime,
// cutime, cstime).
long long OwnTicks() {
    const auto self = StatFields("/proc/self/stat");
    return Field(self, 14) + Field(self, 15) + Field(self, 16) + Field(self, 17);
}

// Processor ticks used so far by the children still there, running or not yet waited for.
long long ChildTicks() {
    long long ticks = 0;
    const long long pid = getpid();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto child = StatFields(it->path() / "stat");
        if (Field(child, 4) == pid)
            ticks += Field(child, 14) + Field(child, 15);
    }
    return ticks;
}

// What the program and its children use while this thread sleeps for `span`; the search
// for the children is left out of the program's own count.
long long TicksDuring(std::chrono::milliseconds span) {
    const long long childrenBefore = ChildTicks();
    const long long ownBefore = OwnTicks();
    std::this_thread::sleep_for(span);
    const long long own = OwnTicks() - ownBefore;
    return own + ChildTicks() - childrenBefore;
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
        // Nothing of the run may go on after its end: no thread of ours, no child.
        const long long ticksAfter = TicksDuring(std::chrono::seconds(1));
        std::printf("stop_ms=%.1f end=%s pages=%d in_ranges=%d ticks_after=%lld hz=%ld\n", ms,
                    EndName(result->End), result->Pages, ranges ? 1 : 0, ticksAfter,
                    sysconf(_SC_CLK_TCK));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
