// rangebench: a structured document rendered by several interpreter instances at once, one
// thread each, every instance fed the prolog and setup, its page ranges, then the trailer;
// with a display device that keeps nothing. Compares the ways of cutting the ranges.
// Usage: rangebench DPI FORMAT FILE INSTANCES shared|equal; prints key=value pairs.
#include "NullDisplay.h"
#include "component/dsc/DscScanner.h"
#include "component/dsc/RangePlanner.h"

#include <ghostscript/gserrors.h>
#include <ghostscript/iapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using nulldisplay::Clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Hands text to an interpreter between run_string_begin and run_string_end, in pieces of at most
// 64 KB: 150000 bytes go as 65536, 65536 and 18928. Empty text makes no call and succeeds.
bool Feed(void* gs, std::string_view text) {
    int exitCode = 0;
    constexpr std::size_t Chunk = 65536;
    for (std::size_t at = 0; at < text.size(); at += Chunk) {
        const auto piece = text.substr(at, Chunk);
        const int code =
            gsapi_run_string_continue(gs, piece.data(), unsigned(piece.size()), 0, &exitCode);
        // NeedInput is the normal answer while the interpreter waits for more, so only other
        // negative codes stop the feeding.
        if (code < 0 && code != gs_error_NeedInput)
            return false;
    }
    return true;
}

// The plain cut the planner is set against: one range per instance of about equal cost, in
// order.
std::vector<dsc::TPageRange> EqualRanges(std::span<const double> costs, int instances) {
    std::vector<dsc::TPageRange> ranges;
    const int pages = int(costs.size());
    const double total = std::accumulate(costs.begin(), costs.end(), 0.0);
    // Never more ranges than pages, so that none has to be empty.
    instances = std::max(1, std::min(instances, pages));
    double sum = 0;
    int first = 0;
    for (int page = 0; page < pages; ++page) {
        sum += costs[std::size_t(page)];
        const int left = pages - page - 1; // pages after this one
        const int rangesLeft = instances - int(ranges.size()) - 1;
        // Cuts once the running cost reaches this range's share of the total, or when just enough
        // pages are left to give each remaining range one. With costs 1, 1, 1, 5 and two instances
        // the share is 4; the sum is only 3 after the third page, but one page is left for one
        // range, so the cut gives {0, 3} and then {3, 4}.
        if (rangesLeft > 0 &&
            (sum >= total * double(ranges.size() + 1) / instances || left == rangesLeft)) {
            ranges.push_back({first, page + 1});
            first = page + 1;
        }
    }
    // The last range takes what is left, since the loop stops cutting when no further range is
    // due.
    if (first < pages)
        ranges.push_back({first, pages});
    return ranges;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: rangebench DPI FORMAT FILE INSTANCES shared|equal\n");
        return 2;
    }
    // Started before the file is mapped, so the total includes the mapping and the scan.
    const auto start = Clock::now();
    const dsc::TMappedFile file(argv[3]);
    // A view, not a copy: file has to stay alive until the threads are joined.
    const std::string_view text = file.Text();
    const auto scanStart = Clock::now();
    const dsc::TStructure doc = dsc::Scan(text);
    const double scanMs = Seconds(Clock::now() - scanStart) * 1000;
    if (!doc.Splittable()) {
        std::fprintf(stderr, "not splittable: %s\n", doc.problem.c_str());
        return 1;
    }
    // A page's size in bytes stands in for the time it takes to render.
    std::vector<double> costs;
    for (const auto& p : doc.pages)
        costs.push_back(double(p.bytes.Size()));
    const int instances = dsc::InstanceCount(int(doc.pages.size()), std::atoi(argv[4]));
    // Any other word than "shared" selects the equal cut.
    const bool shared = std::string(argv[5]) == "shared";
    dsc::TRangePlanner planner(costs, instances);
    const auto equal = EqualRanges(costs, instances);

    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return 1;
    const std::string format = std::string("-dDisplayFormat=") + argv[2];
    const std::string res = std::string("-r") + argv[1];
    display_callback_v1_s table = nulldisplay::Table();
    // One slot per thread, sized beforehand, so the threads write their times without a lock.
    std::vector<double> busy(std::size_t(instances), 0.0);
    std::atomic<bool> failed{false};
    // The work of thread k: its own interpreter from creation to deletion, fed prolog, pages and
    // trailer in that order. The display table, the text and the planner are shared by all
    // threads.
    auto run = [&](int k) {
        const auto t0 = Clock::now();
        std::string args[] = {self, "-sDEVICE=display", format, res};
        char* gsargv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data()};
        void* gs = nullptr;
        if (gsapi_new_instance(&gs, nullptr) != 0) {
            failed = true;
            return;
        }
        gsapi_set_stdio(gs, nulldisplay::StdIn, nulldisplay::StdOut, nulldisplay::StdOut);
        gsapi_set_display_callback(gs, reinterpret_cast<display_callback*>(&table));
        int exitCode = 0;
        // Each step runs only if the one before succeeded; the prolog needs the string run begun
        // first.
        bool ok = gsapi_init_with_args(gs, 4, gsargv) >= 0 &&
                  gsapi_run_string_begin(gs, 0, &exitCode) >= 0 &&
                  Feed(gs, dsc::Slice(text, doc.prolog));
        // After a failure ok stays false and nothing more is fed.
        auto pages = [&](dsc::TPageRange r) {
            ok = ok && Feed(gs, dsc::Slice(text, dsc::PagesBytes(doc, r.first, r.last)));
        };
        // In shared mode a thread keeps asking the planner for ranges until none is left. In equal
        // mode it has the one range at its own index, which needs as many ranges as threads.
        if (shared)
            while (const auto r = planner.Next())
                pages(*r);
        else
            pages(equal[std::size_t(k)]);
        ok = ok && Feed(gs, dsc::Slice(text, doc.trailer));
        // The string run is ended and the interpreter shut down even after a failure, always
        // before the instance is deleted.
        gsapi_run_string_end(gs, 0, &exitCode);
        gsapi_exit(gs);
        gsapi_delete_instance(gs);
        if (!ok)
            failed = true;
        busy[std::size_t(k)] = Seconds(Clock::now() - t0);
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < instances; ++k)
        threads.emplace_back(run, k);
    // The join must come before busy is read and before the locals the threads refer to go away.
    for (auto& t : threads)
        t.join();
    const double seconds = Seconds(Clock::now() - start);
    // The shortest and longest thread times, each counted from that thread's own start; a wide gap
    // means the work was unevenly shared.
    const auto [lo, hi] = std::minmax_element(busy.begin(), busy.end());
    std::printf("pages=%d instances=%d mode=%s seconds=%.3f scan_ms=%.2f first_done_s=%.3f "
                "last_done_s=%.3f\n",
                nulldisplay::Pages.load(), instances, argv[5], seconds, scanMs, *lo, *hi);
    return failed ? 1 : 0;
}
