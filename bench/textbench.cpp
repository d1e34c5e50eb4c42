// textbench: the page run with and without the text run beside it, as the viewer starts
// them together: a whole text run at its low priority started with the page run, against
// the page run alone, and the text run on its own; and how soon the text run beside the
// page run has handed over its first 50 pages (find answers from them), also with a find
// waiting from the start: the page run held until those pages are read, as the viewer holds
// it for a search typed right after opening.
// Usage: textbench DPI FILE; prints key=value pairs on one line.
#include "component/GhostScript.h"
#include "component/TempDir.h"
#include "component/text/TextRun.h"
#include "platform/Screen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double PageRun(TGhostScript& gs, const std::string& file) {
    const auto start = Clock::now();
    RenderRun(gs, file);
    return Seconds(Clock::now() - start);
}

// The host's thread of a run started with StartRun, as the viewer's window thread is.
class THostLoop {
  public:
    TDispatcher Dispatcher() {
        return [this](std::function<void()> action, int delayMs) {
            std::lock_guard lock(FMutex);
            FActions.push_back(
                {Clock::now() + std::chrono::milliseconds(delayMs), std::move(action)});
            FChanged.notify_all();
        };
    }
    // Any thread: `RunUntil` looks at its condition again.
    void Wake() {
        std::lock_guard lock(FMutex);
        FChanged.notify_all();
    }
    void RunUntil(const std::function<bool()>& done) {
        std::unique_lock lock(FMutex);
        while (!done()) {
            const auto next =
                std::min_element(FActions.begin(), FActions.end(),
                                 [](const TAction& a, const TAction& b) { return a.Due < b.Due; });
            if (next == FActions.end()) {
                FChanged.wait(lock);
                continue;
            }
            if (next->Due > Clock::now()) {
                FChanged.wait_until(lock, next->Due);
                continue;
            }
            std::function<void()> action = std::move(next->Action);
            FActions.erase(next);
            lock.unlock();
            action();
            lock.lock();
        }
    }

  private:
    struct TAction {
        Clock::time_point Due;
        std::function<void()> Action;
    };
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TAction> FActions;
};

// From the start of both runs to the text run's first 50 pages, the page run held meanwhile;
// -1 when the text has fewer pages.
double First50Held(TGhostScript& gs, const std::string& file, const std::string& folder) {
    THostLoop loop;
    gs.SetDispatcher(loop.Dispatcher());
    std::atomic<double> first50 = -1;
    std::atomic<bool> textDone = false;
    bool runEnded = false;
    pstext::TTextReader reader;
    const auto start = Clock::now();
    if (!gs.StartRun(file, [&](const TRunResult&) { runEnded = true; }))
        throw std::runtime_error("the page run did not start");
    reader.Start(
        file, folder,
        [&](pstext::TTextRead) {
            textDone = true;
            loop.Wake();
        },
        [&](std::shared_ptr<const pstext::TTextIndex> soFar) {
            if (soFar->PageCount() >= 50 && first50 < 0) {
                first50 = Seconds(Clock::now() - start);
                loop.Wake();
            }
        });
    gs.HoldPages(true);
    reader.TakeProcessors();
    loop.RunUntil([&] { return first50 >= 0 || textDone; });
    gs.HoldPages(false);
    reader.Cancel();
    gs.Stop();
    loop.RunUntil([&] { return runEnded; });
    return first50;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: textbench DPI FILE\n");
        return 2;
    }
    const int dpi = std::atoi(argv[1]);
    // The page run enters the file's folder: a name relative to the start would not do.
    const std::string file = std::filesystem::absolute(argv[2]).string();
    platform::OverrideScreenColourDepth(24);
    try {
        // Before any thread: TMPDIR names the process's private folder from here on.
        const std::string folder = MakePrivateFolder(ProcessTempDir());
        TGhostScript gs;
        gs.SetOnOutput([](std::string&, int) {});
        gs.SetOnError([](std::string&, int) {});
        gs.SetResolution(dpi);

        auto start = Clock::now();
        const pstext::TDocumentText text = pstext::ReadFileText(file, folder);
        const double textAlone = Seconds(Clock::now() - start);

        const double alone = PageRun(gs, file);

        std::atomic<bool> done = false;
        double textBeside = 0;
        std::atomic<double> first50 = -1;
        pstext::TTextReader reader;
        start = Clock::now();
        reader.Start(
            file, folder,
            [&](pstext::TTextRead) {
                textBeside = Seconds(Clock::now() - start);
                done = true;
            },
            [&](std::shared_ptr<const pstext::TTextIndex> soFar) {
                if (soFar->PageCount() >= 50 && first50 < 0)
                    first50 = Seconds(Clock::now() - start);
            });
        const double beside = PageRun(gs, file);
        const bool textDuring = done;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        const double first50Held = First50Held(gs, file, folder);

        std::printf("pages=%zu text_alone_s=%.3f page_s=%.3f page_with_text_s=%.3f "
                    "text_beside_s=%.3f text_ended_during_run=%d first_50_pages_s=%.3f "
                    "first_50_held_s=%.3f\n",
                    text.Pages.size(), textAlone, alone, beside, textBeside, int(textDuring),
                    first50.load(), first50Held);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
