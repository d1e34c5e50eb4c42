// reloadsoak: the viewer's memory over many reloads of one file. Opens FILE in the main
// window (offscreen), then reloads it as a change on disk does, RELOADS times, each once
// the run before has ended, and prints the resident memory after the first load, after 10
// reloads and after all of them. Usage: reloadsoak FILE [RELOADS]; prints key=value pairs
// on one line.
#include "app/Main.h"
#include "app/Reload.h"
#include "component/GhostScript.h"
#include "component/Heap.h"
#include "component/TempDir.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The resident memory now, in MB, as the system counts it.
double ResidentMb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return double(kb) / 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

void WaitForRunEnd(const TF_Main& window) {
    while (window.Running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: reloadsoak FILE [RELOADS]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int reloads = argc == 3 ? std::atoi(argv[2]) : 100;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the viewer's main() sets the process up.
    LimitHeapArenas();
    ProcessTempDir();
    QApplication app(argc, argv);
    TF_Main window;
    window.show();
    window.OpenFile(file);
    WaitForRunEnd(window);
    const int pages = window.GhostScript->PageCount();
    const double first = ResidentMb();
    double after10 = first;
    for (int n = 1; n <= reloads; ++n) {
        ReloadInWindow(window);
        WaitForRunEnd(window);
        if (n == 10)
            after10 = ResidentMb();
    }
    const double last = ResidentMb();

    std::printf("pages=%d reloads=%d rss_mb_first=%.1f rss_mb_after_10=%.1f "
                "rss_mb_after_%d=%.1f growth_mb_10_to_%d=%.1f\n",
                pages, reloads, first, after10, reloads, last, reloads, last - after10);
    return 0;
}
