// textbench: the page run with and without the text run beside it, as the viewer starts
// them together: a whole text run at its low priority started with the page run, against
// the page run alone, and the text run on its own; and how soon the text run beside the
// page run has handed over its first 50 pages (find answers from them).
// Usage: textbench DPI FILE; prints key=value pairs on one line.
#include "component/GhostScript.h"
#include "component/TempDir.h"
#include "component/text/TextRun.h"
#include "platform/Screen.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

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

        std::printf("pages=%zu text_alone_s=%.3f page_s=%.3f page_with_text_s=%.3f "
                    "text_beside_s=%.3f text_ended_during_run=%d first_50_pages_s=%.3f\n",
                    text.Pages.size(), textAlone, alone, beside, textBeside, int(textDuring),
                    first50.load());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
