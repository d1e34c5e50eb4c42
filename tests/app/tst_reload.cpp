// Reload on change, in the real windows: the open file rewritten in place or replaced by a
// rename, made shorter, deleted and brought back, written in bursts or half-way, and
// changed while a run is in progress. The window's time is a clock the tests move on.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ManualClock.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/Reload.h"
#include "app/View.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds Settle{TReloadWatch::SettleMs};
constexpr milliseconds Patience{TReloadWatch::PatienceMs};

// Pages of the sizes given, each with a square of its own colour.
std::vector<PageSpec> Sized(const std::vector<std::pair<double, double>>& sizes) {
    static const char* const Colours[] = {"1 0 1", "0 1 1", "1 1 0", "0 0 0"};
    std::vector<PageSpec> pages;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        pages.push_back({sizes[i].first, sizes[i].second, {{Colours[i % 4], Rect{5, 5, 20, 20}}}});
    return pages;
}

QByteArray Plain(const std::vector<PageSpec>& pages) {
    return QByteArray::fromStdString(PostScript(pages));
}

// A file of `pages` with the DSC end mark, as document tools write them.
QByteArray Document(const std::vector<PageSpec>& pages) {
    return Plain(pages) + "%%EOF\n";
}

// Four pages, all unlike ThreePages'; page 2 is 300 x 150 pixels at 150 dpi.
std::vector<PageSpec> FourPages() {
    return Sized({{180, 90}, {144, 72}, {90, 180}, {60, 60}});
}

std::vector<PageSpec> TwoPages() {
    return Sized({{120, 60}, {60, 120}});
}

} // namespace

class TestReload : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void changedFileIsShownAgain_data();
    void changedFileIsShownAgain();
    void shorterDocumentEndsOnItsLastPage();
    void deletedFileIsWaitedFor();
    void halfWrittenFileIsNotShown_data();
    void halfWrittenFileIsNotShown();
    void writingInBurstsGivesOneReload();
    void changeDuringARunWaitsForItsEnd_data();
    void changeDuringARunWaitsForItsEnd();
    void reloadErrorsGoToTheLog();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    void Open(const QByteArray& content);
    // Replaces the file by writing a new one beside it and renaming it over the old.
    void ReplaceByRename(const QByteArray& content);
    void GotoPage(int n);
    // Waits until the watch has seen the file change and waits for the clock.
    void Noticed();
    // Moves the window's time on past the settling time of a change: the reload starts.
    void Reloads();
    QString Label() const { return F_View->L_Page->text(); }
    // Starts of runs (page 1 arriving) since the last Open.
    int Runs() const { return int(std::count(FPages.begin(), FPages.end(), 1)); }

    QTemporaryDir FDir;
    ManualClock FClock;
    QString FFile;
    TF_Main* FMain = nullptr;
    DialogWatch* FModals = nullptr;
    std::vector<int> FPages;             // every page event, in order
    std::function<void(int)> FAfterPage; // inside the page handler, after the window's
};

void TestReload::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
}

void TestReload::init() {
    FFile = FDir.filePath(QString("doc-%1.ps").arg(QTest::currentTestFunction()));
    FMain = new TF_Main(FClock);
    FMain->show();
    FModals = new DialogWatch;
    FPages.clear();
    FAfterPage = nullptr;
    const TgsPageGeneratedEvent handler = Gs().OnPageGenerated();
    Gs().SetOnPageGenerated([this, handler](int page) {
        FPages.push_back(page);
        handler(page);
        if (FAfterPage)
            FAfterPage(page);
    });
}

void TestReload::cleanup() {
    // Nothing here ever asks the user anything.
    QVERIFY2(FModals->Unexpected().isEmpty(), qPrintable(FModals->Unexpected().join("; ")));
    delete FModals;
    delete FMain;
    FMain = nullptr;
    QFile::remove(FFile);
}

void TestReload::Open(const QByteArray& content) {
    WriteFile(FFile, content);
    FMain->OpenFile(Local(FFile));
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(FMain->Finished());
    FPages.clear();
}

void TestReload::ReplaceByRename(const QByteArray& content) {
    const QString fresh = FFile + ".new";
    WriteFile(fresh, content);
    QVERIFY(std::rename(Local(fresh).c_str(), Local(FFile).c_str()) == 0);
}

void TestReload::GotoPage(int n) {
    Gs().GotoPage(n);
    F_View->UpdatePageLabel();
}

void TestReload::Noticed() {
    QTRY_VERIFY_WITH_TIMEOUT(FClock.Waiting(), 20000);
}

void TestReload::Reloads() {
    Noticed();
    FClock.Advance(2 * Settle);
    QVERIFY(FMain->Running());
    QVERIFY(WaitForRunEnd(*FMain));
}

void TestReload::changedFileIsShownAgain_data() {
    QTest::addColumn<bool>("rename");
    QTest::newRow("in place") << false;
    QTest::newRow("by rename") << true;
}

// Back on the page the user was reading, at the resolution chosen.
void TestReload::changedFileIsShownAgain() {
    QFETCH(bool, rename);
    Open(Document(ThreePages()));
    F_View->CB_Res->setCurrentIndex(2);
    F_View->CB_ResChange();
    QVERIFY(WaitForRunEnd(*FMain));
    GotoPage(2);
    QCOMPARE(Label(), QString("2 of 3"));
    FPages.clear();

    if (rename)
        ReplaceByRename(Document(FourPages()));
    else
        WriteFile(FFile, Document(FourPages()));
    Reloads();
    QCOMPARE(Gs().PageCount(), 4);
    QCOMPARE(Gs().CurrentPage, 2);
    QCOMPARE(Label(), QString("2 of 4"));
    QCOMPARE(F_View->Image->size(), QSize(300, 150));
    QCOMPARE(Runs(), 1);

    // The watch goes on after a replacement: a second change is seen too.
    FPages.clear();
    WriteFile(FFile, Document(ThreePages()));
    Reloads();
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(Label(), QString("2 of 3"));
}

void TestReload::shorterDocumentEndsOnItsLastPage() {
    Open(Document(ThreePages()));
    GotoPage(3);
    WriteFile(FFile, Document(TwoPages()));
    Reloads();
    QCOMPARE(Gs().PageCount(), 2);
    QCOMPARE(Gs().CurrentPage, 2);
    QCOMPARE(Label(), QString("2 of 2"));
    QCOMPARE(F_View->Image->size(), QSize(63, 125));
}

// A file that goes away leaves the pages shown and is picked up when it comes back.
void TestReload::deletedFileIsWaitedFor() {
    Open(Document(ThreePages()));
    GotoPage(2);
    QVERIFY(QFile::remove(FFile));
    Noticed();
    FClock.Advance(2 * Patience);
    QVERIFY(!FMain->Running());
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(Label(), QString("2 of 3"));
    QCOMPARE(Runs(), 0);

    // Still looked for: the file is seen when it comes back.
    WriteFile(FFile, Document(FourPages()));
    Reloads();
    QCOMPARE(Gs().PageCount(), 4);
    QCOMPARE(Label(), QString("2 of 4"));
}

void TestReload::halfWrittenFileIsNotShown_data() {
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("pages");
    QTest::newRow("then finished") << true << 4;
    QTest::newRow("left so") << false << 1;
}

// A writer that stops half-way for longer than the settling time: the file lacks the end
// mark the shown version had, and is not shown until it has it, or until the watch has
// waited long enough for it.
void TestReload::halfWrittenFileIsNotShown() {
    QFETCH(bool, finished);
    QFETCH(int, pages);
    Open(Document(ThreePages()));
    const QByteArray next = Document(FourPages());
    const qsizetype half = next.indexOf("showpage") + 9; // the first page complete
    QFile file(FFile);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(next.left(half));
    file.flush();
    Noticed();
    FClock.Advance(4 * Settle);
    QVERIFY(!FMain->Running());
    QCOMPARE(Runs(), 0);
    QCOMPARE(Gs().PageCount(), 3);

    if (finished) {
        file.write(next.mid(half));
        file.close();
        FClock.Advance(2 * Settle);
    } else {
        FClock.Advance(Patience - 4 * Settle - milliseconds(1));
        QVERIFY(!FMain->Running());
        FClock.Advance(2 * Settle);
    }
    QVERIFY(FMain->Running());
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().PageCount(), pages);
    QCOMPARE(Runs(), 1);
}

// Pauses shorter than the settling time: one reload, of the whole file.
void TestReload::writingInBurstsGivesOneReload() {
    Open(Plain(ThreePages()));
    const QByteArray next = Plain(FourPages());
    QFile file(FFile);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const qsizetype part = next.size() / 3;
    for (int i = 0; i < 3; ++i) {
        file.write(next.mid(i * part, i == 2 ? -1 : part));
        file.flush();
        Noticed();
        FClock.Advance(Settle - milliseconds(100)); // two looks at the file, both the same
        QVERIFY(!FMain->Running());
    }
    file.close();
    Reloads();
    QCOMPARE(Gs().PageCount(), 4);
    FClock.Advance(4 * Settle);
    QVERIFY(!FMain->Running());
    QCOMPARE(Runs(), 1);
}

void TestReload::changeDuringARunWaitsForItsEnd_data() {
    QTest::addColumn<bool>("restarted"); // the run changed in was started again by 150dpi
    QTest::newRow("the run that opens it") << false;
    QTest::newRow("a run a new resolution started") << true;
}

// The file changes while a run is still drawing: the reload starts when that run has
// ended, never inside it.
void TestReload::changeDuringARunWaitsForItsEnd() {
    QFETCH(bool, restarted);
    const std::vector<PageSpec> many = BarPages(30, 100, 100);
    WriteFile(FFile, Document(many));
    const int changedIn = restarted ? 2 : 1;
    bool settledInRun = false;
    FAfterPage = [&](int page) {
        if (page != 3)
            return;
        if (Runs() < changedIn) {
            F_View->CB_Res->setCurrentIndex(2);
            F_View->CB_ResChange();
        } else if (Runs() == changedIn) {
            WriteFile(FFile, Document(TwoPages()));
            Noticed();
            // Settled long ago, while the run goes on.
            FClock.Advance(4 * Settle);
            settledInRun = FMain->Running();
        }
    };
    FMain->OpenFile(Local(FFile));
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(settledInRun);
    QCOMPARE(Runs(), changedIn);
    // The next look at the file, after the run, starts the reload.
    Reloads();
    QCOMPARE(Gs().PageCount(), 2);
    QCOMPARE(Runs(), changedIn + 1);
    std::vector<int> expected;
    if (restarted)
        expected = {1, 2, 3}; // nothing of the stopped run after the page it was stopped on
    for (int n = 1; n <= 30; ++n)
        expected.push_back(n);
    expected.push_back(1);
    expected.push_back(2);
    QCOMPARE(FPages, expected);
}

// A reload that fails says so in the log; the pages it drew are shown.
void TestReload::reloadErrorsGoToTheLog() {
    Open(Document(ThreePages()));
    WriteFile(FFile, "%!PS\n<< /PageSize [100 100] >> setpagedevice showpage\n"
                     "<< /PageSize [500000 500000] >> setpagedevice showpage\n%%EOF\n");
    Reloads();
    QVERIFY(
        FMain->M_Log->Text().contains("Reloading " + FFile + ": Page 2 is too large to display"));
    QVERIFY(Gs().PageCount() >= 1);
    QCOMPARE(Gs().CurrentPage, 1);
}

PSV_APP_TEST_MAIN(TestReload)
#include "tst_reload.moc"
