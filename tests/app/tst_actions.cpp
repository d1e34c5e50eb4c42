// A new action during a run: "Open File" (the button, Ctrl+O in either window) stops the
// run and opens the file; a resolution, Smooth or a zoom step stops it and renders again
// from the page shown, and two quick zoom steps make two steps. The pages shown afterwards
// are the new run's, as the library draws them, and nothing of the stopped run is said.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/TextDocuments.h"
#include "support/Windows.h"

#include "app/FindBar.h"
#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/View.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <utility>

using namespace testsupport;

namespace {

constexpr int Resolutions[] = {50, 75, 150, 300, 600};

// The pages of `path` as the library draws them at `dpi`, smoothed or not.
std::vector<QImage> LibraryPages(const QString& path, int dpi, bool smooth = false) {
    TGhostScript gs;
    platform::TBitmap view;
    gs.SetViewBitmap(&view);
    gs.SetResolution(dpi);
    gs.SetSmooth(smooth);
    RenderRun(gs, Local(path));
    std::vector<QImage> pages;
    for (int n = 1; n <= gs.PageCount(); ++n)
        pages.push_back(gs.GetPage(n)->Image());
    gs.SetViewBitmap(nullptr);
    return pages;
}

// The resolutions of the runs the log names, in order.
QList<int> RunsLogged(const TPane* log) {
    QList<int> runs;
    static const QRegularExpression line("^Rendering .* at (\\d+) dpi$");
    for (const QString& text : Lines(log))
        if (const auto match = line.match(text); match.hasMatch())
            runs << match.captured(1).toInt();
    return runs;
}

} // namespace

class TestActions : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openDuringRun_data();
    void openDuringRun();
    void cancelledOpenLeavesTheRun();
    void settingsDuringRun_data();
    void settingsDuringRun();
    void zoomStepsAddUp_data();
    void zoomStepsAddUp();
    void openDuringRunForgetsTheText();
    void stopDropsTheNextAction_data();
    void stopDropsTheNextAction();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    void Open(const QString& path) {
        FMain->OpenFile(Local(path));
        QVERIFY(WaitForRunEnd(*FMain));
    }
    // The view shows page n: the image has its size and the view bitmap its picture.
    bool Shows(int n) {
        const auto page = Gs().GetPage(n);
        return Gs().CurrentPage == n && page &&
               F_View->Image->size() == QSize(page->Width(), page->Height()) &&
               F_View->Image->Picture()->Image() == page->Image();
    }
    // The store holds `pages`, pixel for pixel.
    void HoldsPages(const std::vector<QImage>& pages) {
        QCOMPARE(Gs().PageCount(), int(pages.size()));
        for (int n = 1; n <= Gs().PageCount(); ++n)
            QVERIFY2(Gs().GetPage(n)->Image() == pages[std::size_t(n - 1)],
                     qPrintable(QString("page %1").arg(n)));
    }
    // Ctrl+ `key` to `window`, made the active one as a user's click makes it.
    static void CtrlKey(QWidget* window, Qt::Key key) {
        QApplication::setActiveWindow(window);
        QTest::keyClick(window, key, Qt::ControlModifier);
    }
    // Once, in the handler of page `page` of run `run` (from 1).
    void OnPage(int run, int page, std::function<void()> action) {
        FAction = [this, run, page, action = std::move(action)](int p) {
            if (p == page && FRuns == run) {
                FAction = nullptr;
                action();
            }
        };
    }

    QTemporaryDir FDir;
    QString FThree, FBars;
    TF_Main* FMain = nullptr;
    int FRuns = 0;        // the runs that drew a page 1 so far
    int FEventsInRun = 0; // page events of the latest of them
    std::function<void(int)> FAction;
};

void TestActions::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FThree = FDir.filePath("three.ps");
    WriteFile(FThree, PostScript(ThreePages()));
    FBars = FDir.filePath("bars.ps");
    WriteFile(FBars, PostScript(BarPages(6)));
}

void TestActions::init() {
    FMain = new TF_Main;
    FMain->show();
    FRuns = 0;
    FEventsInRun = 0;
    FAction = nullptr;
    const TgsPageGeneratedEvent handler = Gs().OnPageGenerated();
    Gs().SetOnPageGenerated([this, handler](int page) {
        if (page == 1) {
            ++FRuns;
            FEventsInRun = 0;
        }
        ++FEventsInRun;
        handler(page);
        // A copy: the action may set the next one.
        if (const auto action = FAction)
            action(page);
    });
    CheckHandlerThreads(Gs());
}

void TestActions::cleanup() {
    QCOMPARE(OffThreadCalls(), 0);
    delete FMain;
    FMain = nullptr;
}

void TestActions::openDuringRun_data() {
    QTest::addColumn<QByteArray>("document"); // the one running when the file is opened
    QTest::addColumn<int>("page");            // the file is opened while this page is handled
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("rerender"); // during a re-render at 150 dpi that comes back to page 5

    const QByteArray endless = "%!PS\n{ showpage } loop\n";
    QTest::newRow("pages for ever, Open File") << endless << 3 << "button" << false;
    QTest::newRow("pages for ever, Ctrl+O in the main window") << endless << 3 << "main" << false;
    QTest::newRow("pages for ever, Ctrl+O in the viewer") << endless << 3 << "viewer" << false;
    QTest::newRow("a page, then a loop that draws nothing")
        << QByteArray("%!PS\nshowpage { } loop\n") << 1 << "button" << false;
    // Its end, an error the user would be shown in a box, is no longer his concern.
    QTest::newRow("a run about to fail")
        << QByteArray("%!PS\nshowpage << /PageSize [500000 500000] >> setpagedevice showpage\n")
        << 1 << "button" << false;
    QTest::newRow("a re-render") << QByteArray::fromStdString(PostScript(BarPages(8))) << 2
                                 << "viewer" << true;
}

// The run stops and the file opens at once: its pages, its page 1 in view, no box, no word
// of the stopped run in the viewer, and no come-back of a stopped re-render.
void TestActions::openDuringRun() {
    QFETCH(QByteArray, document);
    QFETCH(int, page);
    QFETCH(QString, how);
    QFETCH(bool, rerender);
    const QString running = FDir.filePath("running.ps");
    WriteFile(running, document);
    const int dpi = rerender ? 150 : 75;
    const std::vector<QImage> library = LibraryPages(FThree, dpi);
    int run = 1;
    if (rerender) {
        Open(running);
        Gs().GotoPage(5);
        F_View->CB_Res->setCurrentIndex(2);
        run = 2;
    }

    DialogWatch watch;
    bool picked = false;
    watch.Expect(PickFile(FThree, &picked));
    OnPage(run, page, [&] {
        QVERIFY(FMain->Button1->isEnabled());
        if (how == "button")
            QTest::mouseClick(FMain->Button1, Qt::LeftButton);
        else
            CtrlKey(how == "main" ? static_cast<QWidget*>(FMain) : F_View, Qt::Key_O);
    });
    if (rerender)
        F_View->CB_ResChange();
    else
        FMain->OpenFile(Local(running));
    QVERIFY(WaitForRunEnd(*FMain));

    QVERIFY(picked);
    QVERIFY(watch.AllHandled());
    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(FMain->PsFile(), Local(FThree));
    QCOMPARE(RunsLogged(FMain->M_Log),
             rerender ? QList<int>({75, 150, 150}) : QList<int>({75, 75}));
    HoldsPages(library);
    QVERIFY(Shows(1));
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
    QVERIFY(F_View->L_Status->isHidden());
    QCOMPARE(Lines(FMain->M_Debug).filter("stopped for the next run").size(), 1);
    QVERIFY(FMain->Finished());
    QVERIFY(!Gs().Active());
    QVERIFY(!FMain->B_Stop->isEnabled());
}

// The dialog comes up during the run; cancelled, it leaves the run going to its end.
void TestActions::cancelledOpenLeavesTheRun() {
    DialogWatch watch;
    bool cancelled = false;
    watch.Expect(CancelFileDialog(&cancelled));
    OnPage(1, 2, [&] { QTest::mouseClick(FMain->Button1, Qt::LeftButton); });
    Open(FBars);

    QVERIFY(cancelled);
    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(RunsLogged(FMain->M_Log), QList<int>({75}));
    QCOMPARE(FEventsInRun, 6);
    HoldsPages(LibraryPages(FBars, 75));
    QVERIFY(Shows(1));
    QVERIFY(F_View->L_Status->isHidden());
}

void TestActions::settingsDuringRun_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("at");   // the page whose handler acts; 0: before any page arrived
    QTest::addColumn<int>("page"); // the page shown then (">>" during the run)
    QTest::addColumn<int>("dpi");
    QTest::addColumn<bool>("smooth");

    QTest::newRow("150dpi picked in the list, on page 1") << "list" << 3 << 1 << 150 << false;
    QTest::newRow("Smooth, on page 3") << "smooth" << 4 << 3 << 75 << true;
    QTest::newRow("Ctrl+Plus, on page 2") << "plus" << 3 << 2 << 100 << false;
    QTest::newRow("Ctrl+Minus, on page 4") << "minus" << 5 << 4 << 60 << false;
    QTest::newRow("Ctrl+Plus before page 1 was shown") << "plus" << 0 << 1 << 100 << false;
}

// The run starts again from the page shown, at once, with the new setting.
void TestActions::settingsDuringRun() {
    QFETCH(QString, action);
    QFETCH(int, at);
    QFETCH(int, page);
    QFETCH(int, dpi);
    QFETCH(bool, smooth);
    const std::vector<QImage> library = LibraryPages(FBars, dpi, smooth);
    QApplication::setActiveWindow(F_View);

    const auto act = [&] {
        for (int n = Gs().CurrentPage; at > 0 && n < page; ++n)
            QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
        QCOMPARE(Gs().CurrentPage, at == 0 ? 0 : page);
        QVERIFY(F_View->CB_Res->isEnabled());
        QVERIFY(F_View->CB_Smooth->isEnabled());
        if (action == "list") {
            QComboBox* combo = F_View->CB_Res;
            combo->showPopup();
            combo->view()->setCurrentIndex(combo->model()->index(2, 0));
            QTest::keyClick(combo->view(), Qt::Key_Return);
        } else if (action == "smooth") {
            QTest::mouseClick(F_View->CB_Smooth, Qt::LeftButton);
        } else {
            CtrlKey(F_View, action == "plus" ? Qt::Key_Plus : Qt::Key_Minus);
        }
    };
    if (at > 0)
        OnPage(1, at, act);
    FMain->OpenFile(Local(FBars));
    if (at == 0)
        act();
    QVERIFY(WaitForRunEnd(*FMain));

    QCOMPARE(RunsLogged(FMain->M_Log), QList<int>({75, dpi}));
    QCOMPARE(FRuns, at == 0 ? 1 : 2);
    QCOMPARE(FEventsInRun, 6); // the new run went through the whole file
    QCOMPARE(Gs().Resolution(), dpi);
    QCOMPARE(F_View->CB_Res->currentText(), QString("%1dpi").arg(dpi));
    QCOMPARE(Gs().Smooth(), smooth);
    QCOMPARE(F_View->CB_Smooth->isChecked(), smooth);
    HoldsPages(library);
    QVERIFY(Shows(page));
    QCOMPARE(F_View->L_Page->text(), QString("%1 of 6").arg(page));
    QVERIFY(F_View->L_Status->isHidden());
}

void TestActions::zoomStepsAddUp_data() {
    QTest::addColumn<int>("start"); // CB_Res's index when the file is opened
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<bool>("apart"); // the second step during the re-render the first started
    QTest::addColumn<QList<int>>("runs");

    QTest::newRow("two Ctrl+Plus during the run")
        << 1 << QList<int>{+1, +1} << false << QList<int>{75, 125};
    QTest::newRow("the second during the re-render")
        << 1 << QList<int>{+1, +1} << true << QList<int>{75, 100, 125};
    QTest::newRow("from 150dpi to 250dpi")
        << 2 << QList<int>{+1, +1} << false << QList<int>{150, 250};
    QTest::newRow("Ctrl+Plus, Ctrl+Minus")
        << 1 << QList<int>{+1, -1} << false << QList<int>{75, 75};
}

// Each step goes on from the resolution the last one asked for, and the last run comes
// back to the page shown when the first was made.
void TestActions::zoomStepsAddUp() {
    QFETCH(int, start);
    QFETCH(QList<int>, steps);
    QFETCH(bool, apart);
    QFETCH(QList<int>, runs);
    const int dpi = runs.last();
    const std::vector<QImage> library = LibraryPages(FBars, dpi);
    F_View->CB_Res->setCurrentIndex(start);
    Gs().SetResolution(Resolutions[start]);
    QApplication::setActiveWindow(F_View);

    const auto step = [](int direction) {
        CtrlKey(F_View, direction > 0 ? Qt::Key_Plus : Qt::Key_Minus);
    };
    OnPage(1, 3, [&] {
        QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
        step(steps[0]);
        if (apart)
            OnPage(2, 2, [&] { step(steps[1]); });
        else
            step(steps[1]);
    });
    Open(FBars);

    QCOMPARE(RunsLogged(FMain->M_Log), runs);
    QCOMPARE(Gs().Resolution(), dpi);
    QCOMPARE(F_View->CB_Res->currentText(), QString("%1dpi").arg(dpi));
    QCOMPARE(FEventsInRun, 6);
    HoldsPages(library);
    QVERIFY(Shows(2));
    QCOMPARE(F_View->L_Page->text(), QString("2 of 6"));
}

// A file opened during a re-render of another is searched in its own text only.
void TestActions::openDuringRunForgetsTheText() {
    using namespace textfixture;
    const QString old = FDir.filePath("old.ps");
    std::vector<TPage> pages(8, Lines({{"filler"}}));
    pages[0] = Lines({{"oldword"}});
    WriteFile(old, PlacedWords(pages));
    const QString fresh = FDir.filePath("fresh.ps");
    WriteFile(fresh, PlacedWords({Lines({{"freshword"}}), Lines({{"more"}})}));
    TFindBar* bar = F_View->FindBar;
    const auto find = [bar](const QString& word) {
        bar->E_Find->clear();
        QTest::keyClicks(bar->E_Find, word);
        QTest::keyClick(bar->E_Find, Qt::Key_Return);
        return bar->L_Find->text();
    };
    Open(old);
    QTRY_VERIFY_WITH_TIMEOUT(bar->HasText(), 30000);
    bar->Open();
    QCOMPARE(find("oldword"), QString("match 1 of 1"));

    OnPage(2, 2, [&] { FMain->OpenFile(Local(fresh)); });
    F_View->CB_Res->setCurrentIndex(2);
    F_View->CB_ResChange();
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(FMain->PsFile(), Local(fresh));
    QCOMPARE(Gs().PageCount(), 2);

    QTRY_VERIFY_WITH_TIMEOUT(bar->HasText(), 30000);
    QCOMPARE(find("oldword"), QString("No match"));
    QCOMPARE(find("freshword"), QString("match 1 of 1"));
    QCOMPARE(Gs().CurrentPage, 1);
}

void TestActions::stopDropsTheNextAction_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("Open File") << "open";
    QTest::newRow("Ctrl+Plus") << "plus";
}

// "Stop" before the run stopped for an action has ended: the run ends as stopped, with
// what it got, and the action is not made.
void TestActions::stopDropsTheNextAction() {
    QFETCH(QString, action);
    const QString endless = FDir.filePath("endless.ps");
    WriteFile(endless, "%!PS\n{ showpage } loop\n");
    DialogWatch watch;
    OnPage(1, 2, [&] {
        if (action == "open")
            FMain->OpenFile(Local(FThree));
        else
            CtrlKey(F_View, Qt::Key_Plus);
        QTest::mouseClick(FMain->B_Stop, Qt::LeftButton);
    });
    Open(endless);

    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(RunsLogged(FMain->M_Log), QList<int>({75}));
    QCOMPARE(FMain->PsFile(), Local(endless));
    QCOMPARE(Gs().PageCount(), 2);
    QCOMPARE(F_View->L_Status->text(), QString("Stopped: 2 pages kept."));
    QVERIFY(Shows(1));
}

PSV_APP_TEST_MAIN(TestActions)
#include "tst_actions.moc"
