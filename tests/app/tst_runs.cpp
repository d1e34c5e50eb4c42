// Runs the user can follow and end: "Stop" and Escape, documents that never end, what the
// viewer says after a failed run, the progress bar, and the faults that no longer stop a
// run or move the view.
#include "component/TempDir.h"
#include "support/Compressed.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/View.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "platform/testing/BitmapTesting.h"

using namespace testsupport;

namespace {

// The scheduler's state of each thread of the process ('R' running, 'S' asleep, ...), by
// thread id.
std::map<int, char> ThreadStates() {
    std::map<int, char> states;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the name in brackets.
        const std::size_t name = line.rfind(')');
        if (name != std::string::npos && name + 2 < line.size())
            states[std::stoi(task.path().filename().string())] = line[name + 2];
    }
    return states;
}

// The threads not in `before`, other than this one, that run or wait for a processor: each
// with its name, state and where the kernel holds it. Empty when every thread the run
// started ended or waits (asleep, or in the kernel on a disk or a page).
QString NewThreadsAwake(const std::map<int, char>& before) {
    const int self = int(gettid());
    QString awake;
    for (const auto& [thread, state] : ThreadStates()) {
        if (before.count(thread) || thread == self || state != 'R')
            continue;
        const std::filesystem::path task = "/proc/self/task/" + std::to_string(thread);
        std::string name, wait;
        std::getline(std::ifstream(task / "comm"), name);
        std::getline(std::ifstream(task / "wchan"), wait);
        awake += QString("thread %1 (%2) state %3 in %4; ")
                     .arg(thread)
                     .arg(QString::fromStdString(name))
                     .arg(QChar(state))
                     .arg(QString::fromStdString(wait));
    }
    return awake;
}

// A run of `pages` pages, each taking the interpreter a while to draw.

QByteArray SlowPages(int pages) {
    QByteArray ps = "%!PS\n";
    for (int n = 0; n < pages; ++n)
        ps += "0 1 300 { pop 0.5 setgray 10 10 moveto 200 300 lineto stroke } for showpage\n";
    return ps;
}

QByteArray Pages(const std::vector<PageSpec>& pages, std::string_view prolog = {}) {
    return QByteArray::fromStdString(PostScript(pages, prolog));
}

} // namespace

class TestRuns : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stopEndsTheRun_data();
    void stopEndsTheRun();
    void neverEndingDocumentIsStopped();
    void documentThatOnlyWritesIsStopped_data();
    void documentThatOnlyWritesIsStopped();
    void stoppedRerenderKeepsWhatItGot();
    void pageTurnedDuringRerenderCountsAllPages();
    void stopEndsTheUnpacking();
    void openStartsEmpty();
    void failedRunIsToldInTheViewer_data();
    void failedRunIsToldInTheViewer();
    void progress();
    void pageThatCannotBeShownDoesNotEndTheRun();
    void failedNextMovesNothing();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    // Starts `path`, presses "Stop" (or Escape) once `pages` pages have arrived, and waits
    // for the run's end; answers whether it ended.
    bool StopAfter(const QString& path, int pages, bool escape = false);

    QTemporaryDir FDir;
    QString FThree;
    TF_Main* FMain = nullptr;
    std::function<void(int)> FOnPage;
};

void TestRuns::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FThree = FDir.filePath("three.ps");
    WriteFile(FThree, Pages(ThreePages()));
}

void TestRuns::init() {
    FMain = new TF_Main;
    FMain->show();
    FOnPage = nullptr;
    const TgsPageGeneratedEvent handler = Gs().OnPageGenerated();
    Gs().SetOnPageGenerated([this, handler](int page) {
        handler(page);
        if (FOnPage)
            FOnPage(page);
    });
    CheckHandlerThreads(Gs());
}

void TestRuns::cleanup() {
    platform::SetBitmapAllocationLimit(0);
    QCOMPARE(OffThreadCalls(), 0);
    delete FMain;
    FMain = nullptr;
}

bool TestRuns::StopAfter(const QString& path, int pages, bool escape) {
    FOnPage = [&](int page) {
        if (page != pages)
            return;
        if (escape)
            QTest::keyClick(F_View, Qt::Key_Escape);
        else
            QTest::mouseClick(FMain->B_Stop, Qt::LeftButton);
    };
    FMain->OpenFile(Local(path));
    const bool ended = WaitForRunEnd(*FMain);
    FOnPage = nullptr;
    return ended;
}

void TestRuns::stopEndsTheRun_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("escape");
    QTest::newRow("endless pages, Stop") << QByteArray("%!PS\n{ showpage } loop\n") << false;
    QTest::newRow("endless pages, Escape") << QByteArray("%!PS\n{ showpage } loop\n") << true;
    QTest::newRow("slow pages, Stop") << SlowPages(200) << false;
}

// The run ends before the half second after which a run is let go, the pages so far stay
// viewable, no box comes up, and the label and the debug pane say how many pages were kept.
// The next file opens as usual.
void TestRuns::stopEndsTheRun() {
    QFETCH(QByteArray, document);
    QFETCH(bool, escape);
    const QString path = FDir.filePath("stop.ps");
    WriteFile(path, document);
    DialogWatch watch;

    QVERIFY(StopAfter(path, 3, escape));

    QCOMPARE(watch.Unexpected(), QStringList());
    QVERIFY(!FMain->Running());
    QVERIFY(!Gs().Active());
    const int kept = Gs().PageCount();
    QCOMPARE(kept, 3); // nothing of the run arrives after Stop
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
    QCOMPARE(Lines(FMain->M_Debug).filter("stopped").last(), QString("stopped: 3 pages kept"));
    QCOMPARE(F_View->L_Status->text(), QString("Stopped: 3 pages kept."));
    QVERIFY(Gs().GetPage(3));
    QVERIFY(FMain->Button1->isEnabled());
    QVERIFY(!FMain->B_Stop->isEnabled());
    QCOMPARE(F_View->pb->value(), 0);

    FMain->OpenFile(Local(FThree));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
    QVERIFY(F_View->L_Status->isHidden());
}

// A compressed file that takes long to unpack (a gigabyte of nothing, in a megabyte) is
// stopped while it unpacks, and its copy goes.
void TestRuns::stopEndsTheUnpacking() {
    const std::string member = Gzip(std::string(std::size_t(16) << 20, '\0'));
    std::string bomb;
    for (int i = 0; i < 64; ++i)
        bomb += member;
    const QString path = FDir.filePath("big.ps.gz");
    WriteFile(path, QByteArray::fromStdString(bomb));
    const auto entriesBefore = ProcessTempEntries();
    DialogWatch watch;

    FMain->OpenFile(Local(path));
    // Stopped once its copy is being written.
    QTRY_VERIFY_WITH_TIMEOUT(ProcessTempEntries() != entriesBefore, 20000);
    QVERIFY(FMain->Running());
    QTest::mouseClick(FMain->B_Stop, Qt::LeftButton);
    QVERIFY(WaitForRunEnd(*FMain, 2000));

    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(F_View->L_Status->text(), QString("Stopped: 0 pages kept."));
    QCOMPARE(Gs().PageCount(), 0);
    QVERIFY(ProcessTempEntries() == entriesBefore);
}

// A document that neither draws nor writes is stopped as any other: its process is killed,
// and the next file runs on a new one.
void TestRuns::neverEndingDocumentIsStopped() {
    const QString path = FDir.filePath("loop.ps");
    WriteFile(path, "%!PS\n(looping) = flush { } loop\n");
    DialogWatch watch;
    FMain->OpenFile(Local(path));
    QTRY_VERIFY_WITH_TIMEOUT(FMain->M_Log->Text().contains("looping"), 30000);
    QVERIFY(FMain->Running());
    QTest::mouseClick(FMain->B_Stop, Qt::LeftButton);
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(F_View->L_Status->text(), QString("Stopped: 0 pages kept."));
    QVERIFY(!Gs().Active());

    FMain->OpenFile(Local(FThree));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
}

void TestRuns::documentThatOnlyWritesIsStopped_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("written");
    QTest::newRow("output") << QByteArray("%!PS\n{ (a line) = } loop\n") << "a line";
    QTest::newRow("output, no line ends")
        << QByteArray("%!PS\n{ (x) print flush } loop\n") << "xxx";
    QTest::newRow("errors") << QByteArray("%!PS\n{ (%stderr) (w) file (e) writestring } loop\n")
                            << "eee";
}

// The library cannot end a document that only writes, whatever the console answers: it is
// stopped as any other (its thread parked for good, taking no processor time), and the
// next file opens as usual.
void TestRuns::documentThatOnlyWritesIsStopped() {
    QFETCH(QByteArray, document);
    QFETCH(QString, written);
    const QString path = FDir.filePath("writes.ps");
    WriteFile(path, document);
    DialogWatch watch;
    const std::map<int, char> before = ThreadStates();
    FMain->OpenFile(Local(path));
    QTRY_VERIFY_WITH_TIMEOUT(FMain->M_Log->Text().contains(written), 30000);
    QVERIFY(FMain->Running());
    QTest::mouseClick(FMain->B_Stop, Qt::LeftButton);
    QVERIFY(WaitForRunEnd(*FMain));

    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(F_View->L_Status->text(), QString("Stopped: 0 pages kept."));
    QCOMPARE(Lines(FMain->M_Debug).filter("did not end").size(), 0);
    QVERIFY(!Gs().Active());
    // Nothing runs on: every thread the run started has ended or waits (one that spun on
    // the console would never be seen waiting).
    QTRY_VERIFY2_WITH_TIMEOUT(NewThreadsAwake(before).isEmpty(),
                              qPrintable(NewThreadsAwake(before)), 20000);

    FMain->OpenFile(Local(FThree));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
}

// A re-render that is stopped shows the remembered page if it got that far, else the last
// page it got; "<<" and ">>" work again on those pages.
void TestRuns::stoppedRerenderKeepsWhatItGot() {
    const QString path = FDir.filePath("slow.ps");
    WriteFile(path, SlowPages(40));
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().PageCount(), 40);
    Gs().GotoPage(30);
    F_View->UpdatePageLabel();

    FOnPage = [&](int page) {
        QCOMPARE(F_View->L_Page->text(), QString("30 of 40")); // kept during the re-render
        if (page == 2)
            QTest::mouseClick(FMain->B_Stop, Qt::LeftButton);
    };
    F_View->CB_Res->setCurrentIndex(2);
    F_View->CB_ResChange();
    QVERIFY(WaitForRunEnd(*FMain));
    FOnPage = nullptr;

    QCOMPARE(Gs().Resolution(), 150);
    QCOMPARE(Gs().PageCount(), 2);
    QCOMPARE(Gs().CurrentPage, 2);
    QCOMPARE(F_View->L_Page->text(), QString("2 of 2"));
    QCOMPARE(F_View->Image->Picture()->Image(), Gs().GetPage(2)->Image());
    QVERIFY(F_View->B_Previous->isEnabled());
    QTest::mouseClick(F_View->B_Previous, Qt::LeftButton);
    QCOMPARE(Gs().CurrentPage, 1);
}

// Ctrl+G goes to a page during a re-render with one instance, while the label counts only
// the pages drawn so far; once the run is done it counts all of them.
void TestRuns::pageTurnedDuringRerenderCountsAllPages() {
    const QString path = FDir.filePath("slow.ps");
    WriteFile(path, SlowPages(12));
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(F_View->L_Page->text(), QString("1 of 12"));

    DialogWatch dialogs;
    dialogs.Expect([](QWidget* modal) {
        auto* edit = modal->findChild<QLineEdit*>();
        QVERIFY(edit);
        edit->selectAll();
        QTest::keyClicks(edit, "2");
        QTest::keyClick(edit, Qt::Key_Return);
    });
    bool asked = false;
    FOnPage = [&](int page) {
        if (page < 3 || std::exchange(asked, true))
            return;
        QTest::keyClick(F_View, Qt::Key_G, Qt::ControlModifier);
    };
    F_View->CB_Res->setCurrentIndex(2);
    F_View->CB_ResChange();
    QVERIFY(WaitForRunEnd(*FMain));
    FOnPage = nullptr;

    QVERIFY(dialogs.AllHandled());
    QCOMPARE(dialogs.Unexpected(), QStringList());
    QCOMPARE(Gs().PageCount(), 12);
    QCOMPARE(Gs().CurrentPage, 2);
    QCOMPARE(F_View->L_Page->text(), QString("2 of 12"));
}

// A new file never shows the previous file's page.
void TestRuns::openStartsEmpty() {
    FMain->OpenFile(Local(FThree));
    QVERIFY(WaitForRunEnd(*FMain));
    const QString path = FDir.filePath("slow-start.ps");
    WriteFile(path, SlowPages(2));
    FMain->OpenFile(Local(path));
    QVERIFY(FMain->Running());
    QVERIFY(F_View->Image->Picture()->Empty());
    QCOMPARE(F_View->L_Page->text(), QString("0 of 0"));
    QCOMPARE(Gs().PageCount(), 0);
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().PageCount(), 2);
}

void TestRuns::failedRunIsToldInTheViewer_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("pages");
    QTest::newRow("error after a page")
        << Pages({ThreePages()[0]}, {}) + "nosuchoperator\n"
        << "The document stopped with an error on page 2: Error: /undefined in nosuchoperator (the "
           "log in the main window holds the rest)"
        << 1;
    // "%1" stands for the file's name. What is no document is not run at all.
    const QString notADocument = "%1 is not a PostScript, EPS or PDF file";
    QTest::newRow("PNG bytes") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x01\x02\x03\x89", 20)
                               << notADocument << 0;
    QTest::newRow("zip archive") << QByteArray("PK\x03\x04\x14\0\0\0\x08\0", 10) << notADocument
                                 << 0;
    QTest::newRow("bytes that are not text")
        << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f", 10) << notADocument << 0;
    QTest::newRow("a letter") << QByteArray("This is a letter.\nRegards\n")
                              << notADocument + ": Error: /undefined in This" << 0;
    QTest::newRow("PostScript without its header")
        << QByteArray("0 0 moveto 100 100 lineto stroke showpage\n") << QString() << 1;
    QTest::newRow("no page") << QByteArray("%!PS\n0 0 moveto\n")
                             << "This file has no page to show (the log in the main window holds "
                                "the rest)"
                             << 0;
}

// No box: the viewer says what happened in words, with the interpreter's first error line,
// and the pages drawn before the error stay viewable; a file that is no document is not run.
void TestRuns::failedRunIsToldInTheViewer() {
    QFETCH(QByteArray, document);
    QFETCH(QString, status);
    QFETCH(int, pages);
    const QString path = FDir.filePath("failing.ps");
    WriteFile(path, document);
    FMain->OpenFile(Local(FThree));
    QVERIFY(WaitForRunEnd(*FMain));
    DialogWatch watch;
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));

    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(F_View->L_Status->text(), status.contains("%1") ? status.arg(path) : status);
    if (status.contains("%1")) {
        QVERIFY2(FMain->M_Log->Text().contains(status.arg(path).section(':', 0, 0)),
                 qPrintable(FMain->M_Log->Text()));
    }
    if (!status.isEmpty()) {
        QVERIFY(F_View->L_Status->isVisible());
        QVERIFY(F_View->L_Status->geometry().bottom() < F_View->Panel1->height());
    }
    QCOMPARE(Gs().PageCount(), pages);
    QCOMPARE(F_View->L_Page->text(), QString("%1 of %1").arg(pages));
    QCOMPARE(F_View->Image->Picture()->Empty(), pages == 0);
}

// Pages against %%Pages: where the file declares it, else the share of the file read; the
// bar is empty when no run is in progress.
void TestRuns::progress() {
    const QString declared = FDir.filePath("declared.ps");
    WriteFile(declared, "%!PS-Adobe-3.0\n%%Pages: 4\n%%EndComments\n" + SlowPages(4));
    QList<TRunProgress> seen;
    FOnPage = [&](int) { seen << Gs().Progress(); };
    FMain->OpenFile(Local(declared));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(seen.size(), 4);
    for (int n = 0; n < 4; ++n) {
        QCOMPARE(seen[n].PagesDone, n + 1);
        QCOMPARE(seen[n].PagesDeclared, 4);
        QCOMPARE(seen[n].Fraction(), (n + 1) / 4.0);
    }
    QCOMPARE(F_View->pb->value(), 0);

    // Without the comment: the bytes the interpreter has read of the file.
    const QString plain = FDir.filePath("plain.ps");
    QByteArray big = SlowPages(3) + "%" + QByteArray(400000, 'x') + "\n" + SlowPages(1);
    WriteFile(plain, big);
    seen.clear();
    FMain->OpenFile(Local(plain));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(seen.size(), 4);
    QCOMPARE(seen[0].PagesDeclared, 0);
    QCOMPARE(seen[0].FileSize, std::uint64_t(big.size()));
    QVERIFY(seen[0].BytesRead > 0);
    QVERIFY(seen[0].Fraction() < seen[3].Fraction());
    QVERIFY(seen[3].Fraction() > 0.9);
    QCOMPARE(F_View->pb->value(), 0);
    QCOMPARE(Gs().Progress().Fraction(), 0.0);
}

// Page 1 cannot be shown (no memory for its bitmap): the run goes on, the later pages are
// captured, and the user is told once, after the run.
void TestRuns::pageThatCannotBeShownDoesNotEndTheRun() {
    const QString path = FDir.filePath("first-too-big.ps");
    WriteFile(path,
              Pages({{595, 842, {{"1 0 0"}}}, {100, 100, {{"0 1 0"}}}, {100, 120, {{"0 0 1"}}}}));
    platform::SetBitmapAllocationLimit(1 << 20);
    DialogWatch watch;
    BoxSeen box;
    watch.Expect(ReadMessageBox(&box));
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));

    QVERIFY(box.Seen);
    QCOMPARE(box.Text, QString("Not enough memory for a bitmap of 620 x 877 pixels."));
    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(Gs().CurrentPage, 0);
    QCOMPARE(F_View->L_Page->text(), QString("0 of 3"));
    QCOMPARE(Gs().GetPage(2)->Width(), 104);
    QCOMPARE(Gs().GetPage(3)->Height(), 125);
}

// ">>" to a page that cannot be read moves nothing: the current page, the image's size, the
// view and the label stay.
void TestRuns::failedNextMovesNothing() {
    const QString path = FDir.filePath("second-too-big.ps");
    WriteFile(path, Pages({{100, 100, {{"1 0 0"}}}, {595, 842, {{"0 1 0"}}}}));
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().CurrentPage, 1);
    const QSize size = F_View->Image->size();
    const QImage picture = F_View->Image->Picture()->Image();
    const QString label = F_View->L_Page->text();

    platform::SetBitmapAllocationLimit(1 << 20);
    DialogWatch watch;
    BoxSeen box;
    watch.Expect(ReadMessageBox(&box));
    QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
    QTRY_VERIFY(box.Seen);

    QCOMPARE(box.Text, QString("Not enough memory for a bitmap of 620 x 877 pixels."));
    QCOMPARE(Gs().CurrentPage, 1);
    QCOMPARE(F_View->Image->size(), size);
    QCOMPARE(F_View->Image->Picture()->Image(), picture);
    QCOMPARE(F_View->L_Page->text(), label);
}

PSV_APP_TEST_MAIN(TestRuns)
#include "tst_runs.moc"
