// The viewer's zoom on Qt's offscreen platform: the ladder of zoom steps, the fit of a page
// into the view, the list's text for the zoom in force, the page scaled at once before the
// sharp page, a resize in a fit mode fitted again once it has settled (on the test's clock),
// the quarter turns, full screen and Escape, and the menu on the page.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ManualClock.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/PageMenu.h"
#include "app/Pane.h"
#include "app/View.h"
#include "app/Zoom.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace testsupport;
using zoom::TFit;

namespace {

// The library's page edge at `dpi` for an edge of `points`.
int Edge(double points, int dpi) {
    return int(std::floor(points * dpi / 72 + 0.5));
}

QStringList Entries(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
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

class TestZoom : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void ladder_data();
    void ladder();
    void fitDpi_data();
    void fitDpi();
    void listShowsZoomInForce();
    void scaledAtOnce();
    void wheelWithCtrl();
    void fitsAgainOnceSettled();
    void fitsFileOpened();
    void turns();
    void fullScreenAndEscape();
    void pageMenu_data();
    void pageMenu();
    void rightClickOpensMenu();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    void Open(const QString& name) {
        FMain->OpenFile(Local(FDir.filePath(name)));
        QVERIFY(WaitForRunEnd(*FMain));
    }
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QApplication::setActiveWindow(F_View);
        QTest::keyClick(F_View, Qt::Key(key), modifiers);
    }
    // The view's room for the page in screen pixels, with the scroll bars as they are.
    QSize Room() const { return F_View->ScrollBox1->viewport()->size() - QSize(20, 20); }
    // The view shows page n as the store holds it, unscaled.
    bool Shows(int n) {
        const auto page = Gs().GetPage(n);
        return Gs().CurrentPage == n && page && F_View->Image->Scale() == 1 &&
               F_View->Image->size() == page->Image().size() &&
               F_View->Image->Picture()->Image() == page->Image();
    }

    QTemporaryDir FDir;
    testsupport::ManualClock FClock;
    std::unique_ptr<TF_Main> FMain;
};

void TestZoom::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    WriteFile(FDir.filePath("three.ps"), PostScript(ThreePages()));
    // Letter paper, and a wide page of another shape.
    WriteFile(FDir.filePath("letter.ps"),
              PostScript({{612, 792, {{"1 1 1"}, {"0 0 1", Rect{100, 100, 200, 300}}}},
                          {612, 792, {{"1 1 1"}, {"1 0 0", Rect{100, 100, 200, 300}}}}}));
    WriteFile(FDir.filePath("wide.ps"),
              PostScript({{800, 300, {{"1 1 1"}, {"0 1 0", Rect{10, 10, 50, 50}}}}}));
}

void TestZoom::init() {
    FMain = std::make_unique<TF_Main>(FClock);
    FMain->show();
    F_View->showNormal();
    F_View->resize(700, 500);
    F_View->show();
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
}

void TestZoom::cleanup() {
    FMain.reset();
}

void TestZoom::ladder_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("to");
    QTest::newRow("up from an entry") << 75 << 1 << 100;
    QTest::newRow("down from an entry") << 75 << -1 << 60;
    QTest::newRow("up to the next entry") << 100 << 2 << 150;
    QTest::newRow("up from a fitted resolution") << 113 << 1 << 125;
    QTest::newRow("down from a fitted resolution") << 113 << -1 << 100;
    QTest::newRow("the bottom stays") << 20 << -1 << 20;
    QTest::newRow("the top stays") << 1200 << 1 << 1200;
    QTest::newRow("all the way down") << 600 << -30 << 20;
}

void TestZoom::ladder() {
    QFETCH(int, from);
    QFETCH(int, step);
    QFETCH(int, to);
    QCOMPARE(zoom::Stepped(from, step), to);
    // The list's entries are steps of the ladder, and its ends are the range's.
    const auto steps = zoom::Ladder();
    for (const int entry : {50, 75, 150, 300, 600})
        QVERIFY(std::find(steps.begin(), steps.end(), entry) != steps.end());
    QCOMPARE(steps.front(), zoom::MinDpi);
    QCOMPARE(steps.back(), zoom::MaxDpi);
    QVERIFY(std::is_sorted(steps.begin(), steps.end()));
}

void TestZoom::fitDpi_data() {
    QTest::addColumn<int>("fit");
    QTest::addColumn<QSizeF>("points"); // the page
    QTest::addColumn<int>("dpi");       // the page shown is at
    QTest::addColumn<QSize>("room");
    QTest::addColumn<int>("bar");
    QTest::addColumn<bool>("barShown"); // the page fitted is taller than the room
    QTest::newRow("width, letter from 75dpi")
        << int(TFit::Width) << QSizeF(612, 792) << 75 << QSize(1900, 1000) << 15 << true;
    QTest::newRow("width, letter from 20dpi")
        << int(TFit::Width) << QSizeF(612, 792) << 20 << QSize(1900, 1000) << 15 << true;
    QTest::newRow("width, a wide page, no bar")
        << int(TFit::Width) << QSizeF(800, 300) << 75 << QSize(1000, 900) << 15 << false;
    QTest::newRow("page, letter") << int(TFit::Page) << QSizeF(612, 792) << 75 << QSize(1900, 1000)
                                  << 15 << false;
    QTest::newRow("page, a wide page")
        << int(TFit::Page) << QSizeF(800, 300) << 150 << QSize(1000, 900) << 15 << false;
    QTest::newRow("page at scale factor 2")
        << int(TFit::Page) << QSizeF(595, 842) << 192 << QSize(2520, 1900) << 30 << false;
}

// What the library draws at the fitted resolution fits, and a few dpi more would not.
void TestZoom::fitDpi() {
    QFETCH(int, fit);
    QFETCH(QSizeF, points);
    QFETCH(int, dpi);
    QFETCH(QSize, room);
    QFETCH(int, bar);
    QFETCH(bool, barShown);
    const QSize pixels(Edge(points.width(), dpi), Edge(points.height(), dpi));
    const int fitted = zoom::FitDpi(TFit(fit), pixels, dpi, room, bar);
    const int width = room.width() - (barShown ? bar : 0);
    QVERIFY2(Edge(points.width(), fitted) <= width, qPrintable(QString::number(fitted)));
    QCOMPARE(Edge(points.height(), fitted) > room.height(), barShown);
    const int more = fitted + 3;
    if (TFit(fit) == TFit::Width)
        QVERIFY(Edge(points.width(), more) > width);
    else
        QVERIFY(Edge(points.width(), more) > room.width() ||
                Edge(points.height(), more) > room.height());
}

// The entries stay; a resolution that is none of them shows as one of its own, in order,
// until another is in force.
void TestZoom::listShowsZoomInForce() {
    QComboBox* res = F_View->CB_Res;
    const QStringList entries{"50dpi",  "75dpi",     "150dpi",  "300dpi",
                              "600dpi", "Fit width", "Fit page"};
    QCOMPARE(Entries(res), entries);
    Open("three.ps");
    Key(Qt::Key_Plus, Qt::ControlModifier);
    QCOMPARE(res->currentText(), QString("100dpi"));
    QCOMPARE(Entries(res), QStringList({"50dpi", "75dpi", "100dpi", "150dpi", "300dpi", "600dpi",
                                        "Fit width", "Fit page"}));
    QVERIFY(WaitForRunEnd(*FMain));
    Key(Qt::Key_W);
    QCOMPARE(res->currentText(), QString("Fit width"));
    QCOMPARE(Entries(res), entries);
    QVERIFY(WaitForRunEnd(*FMain));
    Key(Qt::Key_0, Qt::ControlModifier);
    const int actual = F_View->Zoom->ActualDpi();
    QCOMPARE(Gs().Resolution(), actual);
    QCOMPARE(res->currentText(), zoom::DpiText(actual));
    QVERIFY(WaitForRunEnd(*FMain));
    // Picked in the list, as a user does.
    res->setCurrentIndex(res->findText("Fit page"));
    emit res->activated(res->currentIndex());
    QCOMPARE(F_View->Zoom->Fit(), TFit::Page);
    QCOMPARE(res->currentText(), QString("Fit page"));
    QVERIFY(WaitForRunEnd(*FMain));
    res->setCurrentIndex(res->findText("300dpi"));
    emit res->activated(res->currentIndex());
    QCOMPARE(F_View->Zoom->Fit(), TFit::None);
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Entries(res), entries);
    QCOMPARE(Gs().Resolution(), 300);
    QVERIFY(Shows(1));
}

// The key shows the page it has at the new size at once; the run's page then takes its place.
void TestZoom::scaledAtOnce() {
    Open("letter.ps");
    Gs().GotoPage(2);
    const QSize before = F_View->Image->size();
    const QImage old = F_View->Image->Picture()->Image();
    Key(Qt::Key_Plus, Qt::ControlModifier);
    QVERIFY(FMain->Running());
    QCOMPARE(F_View->Image->Scale(), 100.0 / 75);
    QCOMPARE(F_View->Image->size(), QSize(int(std::lround(before.width() * 4.0 / 3)),
                                          int(std::lround(before.height() * 4.0 / 3))));
    // The old page, smoothed: not a nearest pixel's copy.
    const QImage drawn = Drawn(F_View->Image);
    QCOMPARE(drawn.size(), F_View->Image->size());
    QCOMPARE(drawn.pixel(drawn.width() / 2, drawn.height() / 2),
             old.pixel(old.width() / 2, old.height() / 2));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().Resolution(), 100);
    QVERIFY(Shows(2));
    QCOMPARE(F_View->Image->size(), QSize(Edge(612, 100), Edge(792, 100)));
}

// A notch of the wheel with Ctrl held is a step; without, the page scrolls.
void TestZoom::wheelWithCtrl() {
    Open("letter.ps");
    QWidget* viewport = F_View->ScrollBox1->viewport();
    const auto wheel = [viewport](int delta, Qt::KeyboardModifiers modifiers) {
        const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    };
    // A touchpad's small deltas add up to a notch.
    wheel(60, Qt::ControlModifier);
    QVERIFY(!FMain->Running());
    wheel(60, Qt::ControlModifier);
    QVERIFY(FMain->Running());
    QCOMPARE(Gs().Resolution(), 100);
    QVERIFY(WaitForRunEnd(*FMain));
    wheel(-240, Qt::ControlModifier);
    QCOMPARE(Gs().Resolution(), 60);
    QVERIFY(WaitForRunEnd(*FMain));
    const QList<int> runs = RunsLogged(FMain->M_Log);
    wheel(-120, Qt::NoModifier);
    QVERIFY(!FMain->Running());
    QCOMPARE(RunsLogged(FMain->M_Log), runs);
}

// In a fit mode a resize fits the page again once the size has held for the delay; a resize
// within it starts the wait again. Without a fit mode a resize renders nothing.
void TestZoom::fitsAgainOnceSettled() {
    Open("letter.ps");
    F_View->resize(700, 500);
    FClock.Advance(std::chrono::seconds(1));
    QVERIFY(!FMain->Running());
    QCOMPARE(RunsLogged(FMain->M_Log), QList<int>({75}));

    Key(Qt::Key_W);
    QVERIFY(WaitForRunEnd(*FMain));
    const int first = Gs().Resolution();
    QVERIFY(Gs().PageWidth() <= Room().width());
    F_View->resize(900, 500);
    FClock.Advance(std::chrono::milliseconds(150));
    F_View->resize(1000, 500);
    FClock.Advance(std::chrono::milliseconds(150));
    QVERIFY(!FMain->Running());
    QCOMPARE(Gs().Resolution(), first);
    FClock.Advance(std::chrono::milliseconds(50));
    QVERIFY(FMain->Running());
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(Gs().Resolution() > first);
    QCOMPARE(RunsLogged(FMain->M_Log), QList<int>({75, first, Gs().Resolution()}));
    QVERIFY(Shows(1));
    QVERIFY(Gs().PageWidth() <= Room().width());
    QVERIFY(Edge(612, Gs().Resolution() + 3) > Room().width());
    QCOMPARE(F_View->ScrollBox1->horizontalScrollBar()->maximum(), 0);
    QVERIFY(!FClock.Waiting());
}

// A file opened in a fit mode is fitted once its first page is shown.
void TestZoom::fitsFileOpened() {
    Open("letter.ps");
    Key(Qt::Key_F);
    QVERIFY(WaitForRunEnd(*FMain));
    const int letter = Gs().Resolution();
    QVERIFY(Gs().PageHeight() <= Room().height());
    FMain->OpenFile(Local(FDir.filePath("wide.ps")));
    QTRY_VERIFY(RunsLogged(FMain->M_Log).size() == 3);
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(Gs().Resolution() != letter);
    QVERIFY(Shows(1));
    QVERIFY(Gs().PageWidth() <= Room().width() && Gs().PageHeight() <= Room().height());
    QCOMPARE(F_View->CB_Res->currentText(), QString("Fit page"));
}

// Ctrl+Right and Ctrl+Left turn every page a quarter turn, without a run; a new file is
// shown upright.
void TestZoom::turns() {
    Open("three.ps");
    const QImage page1 = Gs().GetPage(1)->Image();
    const QList<int> runs = RunsLogged(FMain->M_Log);
    Key(Qt::Key_Right, Qt::ControlModifier);
    QVERIFY(!FMain->Running());
    QCOMPARE(F_View->Image->Turns(), 1);
    QCOMPARE(Drawn(F_View->Image), TurnedRight(page1));
    // The next page comes turned too.
    QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
    QCOMPARE(Drawn(F_View->Image), TurnedRight(Gs().GetPage(2)->Image()));
    Key(Qt::Key_Left, Qt::ControlModifier);
    Key(Qt::Key_Left, Qt::ControlModifier);
    QCOMPARE(F_View->Image->Turns(), 3);
    QCOMPARE(Drawn(F_View->Image), TurnedRight(TurnedRight(TurnedRight(Gs().GetPage(2)->Image()))));
    QCOMPARE(RunsLogged(FMain->M_Log), runs);
    Open("three.ps");
    QCOMPARE(F_View->Image->Turns(), 0);
    QCOMPARE(Drawn(F_View->Image), page1);
}

// F11 switches full screen; Escape stops a run first, and leaves full screen after.
void TestZoom::fullScreenAndEscape() {
    const QString endless = FDir.filePath("endless.ps");
    WriteFile(endless, "%!PS\n{ showpage } loop\n");
    Key(Qt::Key_F11);
    QVERIFY(F_View->isFullScreen());
    QVERIFY(F_View->PageMenu->FullScreen->isChecked());
    FMain->OpenFile(Local(endless));
    QTRY_VERIFY(Gs().PageCount() > 0);
    Key(Qt::Key_Escape);
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(F_View->isFullScreen());
    QCOMPARE(F_View->L_Status->text().left(8), QString("Stopped:"));
    Key(Qt::Key_Escape);
    QVERIFY(!F_View->isFullScreen());
    QVERIFY(!F_View->PageMenu->FullScreen->isChecked());
    Key(Qt::Key_F11);
    Key(Qt::Key_F11);
    QVERIFY(!F_View->isFullScreen());
}

void TestZoom::pageMenu_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QKeySequence>("key");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("Continuous") << "Continuous" << QKeySequence(Qt::Key_C) << true;
    QTest::newRow("Fit width") << "Fit width" << QKeySequence(Qt::Key_W) << true;
    QTest::newRow("Fit page") << "Fit page" << QKeySequence(Qt::Key_F) << true;
    QTest::newRow("Actual size") << "Actual size" << QKeySequence(Qt::CTRL | Qt::Key_0) << true;
    QTest::newRow("Turn left") << "Turn left" << QKeySequence(Qt::CTRL | Qt::Key_Left) << true;
    QTest::newRow("Turn right") << "Turn right" << QKeySequence(Qt::CTRL | Qt::Key_Right) << true;
    QTest::newRow("Thumbnails") << "Thumbnails" << QKeySequence(Qt::Key_F9) << true;
    QTest::newRow("Full screen") << "Full screen" << QKeySequence(Qt::Key_F11) << true;
    QTest::newRow("Save As") << "Save As..." << QKeySequence(Qt::CTRL | Qt::Key_S) << true;
    QTest::newRow("Print") << "Print..." << QKeySequence(Qt::CTRL | Qt::Key_P) << true;
}

// Each entry with its key, in the viewer's menu and among the viewer's own actions.
void TestZoom::pageMenu() {
    QFETCH(QString, text);
    QFETCH(QKeySequence, key);
    QFETCH(bool, enabled);
    QAction* found = nullptr;
    for (QAction* action : F_View->PageMenu->actions())
        if (action->text() == text)
            found = action;
    QVERIFY(found);
    QCOMPARE(found->shortcut(), key);
    QCOMPARE(found->isEnabled(), enabled);
    QVERIFY(F_View->actions().contains(found));
    QStringList order;
    for (QAction* action : F_View->PageMenu->actions())
        if (!action->isSeparator())
            order << action->text();
    QCOMPARE(order,
             QStringList({"Continuous", "Fit width", "Fit page", "Actual size", "Turn left",
                          "Turn right", "Thumbnails", "Full screen", "Save As...", "Print..."}));
}

// A right click on the page, or beside it, opens the menu; its entry acts.
void TestZoom::rightClickOpensMenu() {
    Open("letter.ps");
    for (QWidget* target : {static_cast<QWidget*>(F_View->Image), F_View->ScrollBox1->viewport()}) {
        const QPoint at(5, 5);
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &click);
        QTRY_VERIFY(F_View->PageMenu->isVisible());
        F_View->PageMenu->hide();
    }
    F_View->PageMenu->FitPage->trigger();
    QCOMPARE(F_View->Zoom->Fit(), TFit::Page);
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(Gs().PageHeight() <= Room().height());
}

PSV_APP_TEST_MAIN(TestZoom)
#include "tst_zoom.moc"
