// Many render runs in one process: whatever one run takes, the next gives back. Measured
// as the resident size after each run; the first runs may still grow caches (fonts, the
// allocator's pools), so the bound is taken over the last 40 of 50.
#include "RobustTest.h"
#include "support/Fixtures.h"
#include "support/Sanitizers.h"

#include "component/GhostScript.h"
#include "platform/Screen.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

class TestMemory : public QObject {
    Q_OBJECT

  private slots:
    void fiftyRunsHoldMemoryFlat() {
        if (testsupport::AddressSanitized())
            QSKIP("AddressSanitizer holds freed memory in quarantine; its leak check covers this "
                  "build");
        if (testsupport::ThreadSanitized())
            QSKIP("ThreadSanitizer's shadow memory grows with the memory the runs touch");
        platform::OverrideScreenColourDepth(24);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Text makes the interpreter load fonts; three pages of different sizes make the
        // page store and the display buffer change size within each run.
        std::vector<testsupport::PageSpec> pages;
        for (const auto& [w, h] : {std::pair{595, 842}, {300, 200}, {842, 595}})
            pages.push_back({w, h, {{"0 0 1", testsupport::Rect{100, 100, 50, 50}}}, "Memory"});
        testsupport::WriteFile(dir.filePath("m.ps"), testsupport::PostScript(pages));

        TGhostScript gs;
        gs.SetOnOutput([](std::string&, int) {});
        std::vector<long> resident;
        for (int run = 0; run < 50; ++run) {
            RenderRun(gs, testsupport::Local(dir.filePath("m.ps")));
            QCOMPARE(gs.PageCount(), 3);
            resident.push_back(ResidentKb());
        }
        const auto last40 = std::vector<long>(resident.end() - 40, resident.end());
        const long low = *std::min_element(last40.begin(), last40.end());
        const long high = *std::max_element(last40.begin(), last40.end());
        qInfo("resident over the last 40 runs: %ld..%ld kB (first run %ld kB)", low, high,
              resident.front());
        // Measured here the resident size varies by well under 1 MB over these runs; keeping
        // a 75 dpi page (2 MB) or a display buffer each run would pass these bounds many
        // times over. Small leaks are the sanitizer build's leak check's to find.
        QVERIFY2(high - low < 8 * 1024, qPrintable(QString("varied by %1 kB").arg(high - low)));
        QVERIFY2(last40.back() - last40.front() < 3 * 1024,
                 qPrintable(QString("grew by %1 kB").arg(last40.back() - last40.front())));
    }
};

QTEST_GUILESS_MAIN(TestMemory)
#include "tst_memory.moc"
