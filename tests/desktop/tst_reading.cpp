// Reading in the viewer: the wheel and the keys scroll the page and turn pages at its ends,
// going to a page by number or by the document's own label, the resolution keys, the keys
// that open and quit from either window, the open dialog's completion list, and log panes
// that follow their text.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Windows.h"

#include "app/FindBar.h"
#include "app/GotoPage.h"
#include "app/ImageControl.h"
#include "app/Log.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/View.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <cmath>
#include <memory>
#include <utility>

using namespace testsupport;

namespace {

// Where the vertical scroll bar stands, or should stand.
enum Position { Top, Middle, Bottom, LineDown, LineUp, ScreenDown, ScreenUp };
// What Act() sends. The wheel actions go to the scroll area, the key actions to whichever widget a
// row names as focused.
enum Action { WheelDown, WheelUp, KeyDown, KeyUp, KeySpace, KeyShiftSpace };

// Three pages much taller than the viewer, each with a colour of its own.
std::vector<PageSpec> TallPages() {
    // Sizes are in points, so at 75 dpi a height of 2200 becomes about 2292 pixels (2200 * 75 /
    // 72). The mark's rectangle is the same on each page; only its colour and the page size
    // differ.
    const auto page = [](double width, double height, const char* colour) {
        return PageSpec{width, height, {Mark{colour, Rect{5, 5, 40, 30}}}};
    };
    return {page(300, 2200, "1 0 0"), page(280, 2100, "0 0.6 0"), page(260, 2000, "0 0 1")};
}

// The completion list, when it came up while the name was typed, would take the click on
// Open, as it does for a person; here the name is what counts.
void CloseCompletionList() {
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->hide();
}

// The labels of the valgrind manual's first pages, as its %%Page: marks write them.
const std::vector<std::string> LabelFields = {"(i)", "2", "(iii)", "(iv)", "1", "2", "(iv)"};

// Positive notches turn the wheel up, negative ones down. One notch is 120 units of angle delta,
// so -1 arrives as -120. sendEvent() delivers before it returns, so a caller can check the result
// on the next line.
void Wheel(QWidget* target, int notches) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

} // namespace

// Each test, and each row of its data table, runs against a main window of its own: init() builds
// it, cleanup() destroys it. The files are written once and shared by all rows, so a test must not
// change them. Most tests then go through Open(), act on the viewer with sent events, and compare
// page, scroll position and resolution.
class TestReading : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scrollAcrossPages_data();
    void scrollAcrossPages();
    void shortPagesTurnAtOnce();
    void findBarKeepsItsKeys();
    void resolutionListKeepsStill_data();
    void resolutionListKeepsStill();
    void pickingGivesKeysToPage();
    void resolutionKeys_data();
    void resolutionKeys();
    void resolutionKeysDuringRun();
    void pageNamed_data();
    void pageNamed();
    void gotoPage_data();
    void gotoPage();
    void pageLabels_data();
    void pageLabels();
    void pageLabelText_data();
    void pageLabelText();
    void openAndQuitFromEitherWindow_data();
    void openAndQuitFromEitherWindow();
    void completionGoesWithDialog();
    void logsFollow_data();
    void logsFollow();

  private:
    // Valid only between init() and cleanup(), as it reaches through FMain.
    TGhostScript& Gs() { return *FMain->GhostScript; }
    QScrollBar* Bar() { return F_View->ScrollBox1->verticalScrollBar(); }
    void Open(const QString& file);
    void ShowViewerActive();
    // True when the current page number, the picture on screen and the page label all stand for
    // page `n`. It expects the plain "n of count" label, so it does not suit a page whose own
    // label differs from its number.
    bool ShowsPage(int n);
    void SetPosition(Position position);
    // `focus` receives the key actions; the wheel actions ignore it.
    void Act(Action action, QWidget* focus);
    // Types `text` into the dialog (a null text cancels it); `shown` gets the text the
    // dialog came with and `prompt` its question.
    DialogWatch::Handler AnswerGotoPage(const QString& text, QString* shown = nullptr,
                                        QString* prompt = nullptr);

    // Holds the PostScript files that initTestCase() writes. It goes with the test object, after
    // the last test.
    QTemporaryDir FDir;
    std::unique_ptr<TF_Main> FMain;
    // Pages delivered since init(). Tests note it before an action and compare afterwards: an
    // unchanged count means that nothing was rendered again.
    int FPageEvents = 0;
};

void TestReading::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    WriteFile(FDir.filePath("tall.ps"), PostScript(TallPages()));
    WriteFile(FDir.filePath("three.ps"), PostScript(ThreePages()));
    // The labels keep their parentheses here as the file writes them; the viewer shows them
    // without, so "(iv)" reads as "iv" in pageLabels().
    WriteFile(FDir.filePath("labelled.ps"), MarkedPostScript(BarPages(7), LabelFields));
}

void TestReading::init() {
    FMain = std::make_unique<TF_Main>();
    FMain->GhostScript->ClearPages();
    FMain->show();
    FPageEvents = 0;
    // The handler already set is kept and called from the new one, so that counting pages does not
    // cut the program off from them. The main window has to exist before this, since the handler
    // is read from it.
    const TgsPageGeneratedEvent handler = Gs().OnPageGenerated();
    Gs().SetOnPageGenerated([this, handler](int page) {
        ++FPageEvents;
        handler(page);
    });
}

void TestReading::cleanup() {
    // The window goes here and not at the next init(), so the old one is gone before a new one is
    // built.
    FMain.reset();
}

void TestReading::Open(const QString& file) {
    // Runs the file to its end before the viewer is touched: page count, pictures and label are
    // complete when a test goes on from here.
    FMain->OpenFile(Local(FDir.filePath(file)));
    WaitForRunEnd(*FMain);
    QVERIFY(FMain->Finished());
    ShowViewerActive();
}

void TestReading::ShowViewerActive() {
    // A known size whatever the platform makes of a maximized window.
    F_View->setWindowState(Qt::WindowNoState);
    // The size decides what the tests see: tall.ps has to overflow it and three.ps has to fit. The
    // window state is reset first, because a maximized window would not keep this size.
    F_View->resize(625, 541);
    F_View->show();
    F_View->activateWindow();
    // Activation arrives through the event loop, so it is waited for. Without an active window no
    // widget has the focus, and checks such as hasFocus() would fail.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_View));
}

bool TestReading::ShowsPage(int n) {
    // The page can be absent, so it is tested before it is dereferenced below. SharesWith() asks
    // whether the viewer shows this very picture, which an equal number or label alone would not
    // prove.
    const auto page = Gs().GetPage(n);
    return Gs().CurrentPage == n && page && F_View->Image->Picture()->SharesWith(*page) &&
           F_View->L_Page->text() == QStringLiteral("%1 of %2").arg(n).arg(Gs().PageCount());
}

void TestReading::SetPosition(Position position) {
    QScrollBar* bar = Bar();
    // Whatever is neither Top nor Bottom lands in the middle: with a range of 0 to 1750 that is
    // 875.
    bar->setValue(position == Top      ? bar->minimum()
                  : position == Bottom ? bar->maximum()
                                       : (bar->minimum() + bar->maximum()) / 2);
}

void TestReading::Act(Action action, QWidget* focus) {
    switch (action) {
    case WheelDown:
        // Sent to the viewport, the widget that really lies under the pointer in a scroll area.
        Wheel(F_View->ScrollBox1->viewport(), -1);
        break;
    case WheelUp:
        Wheel(F_View->ScrollBox1->viewport(), +1);
        break;
    case KeyDown:
        QTest::keyClick(focus, Qt::Key_Down);
        break;
    case KeyUp:
        QTest::keyClick(focus, Qt::Key_Up);
        break;
    case KeySpace:
        QTest::keyClick(focus, Qt::Key_Space);
        break;
    case KeyShiftSpace:
        QTest::keyClick(focus, Qt::Key_Space, Qt::ShiftModifier);
        break;
    }
}

void TestReading::scrollAcrossPages_data() {
    // The enums travel as int columns and are cast back in the test, so they need no registration
    // as meta types.
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("newPage");
    QTest::addColumn<int>("newPosition");
    QTest::addColumn<QString>("focus");

    // The focus is part of the row's name, as the same description is used once for each focused
    // widget.
    const auto row = [](const char* name, const char* focus, Action action, int page,
                        Position position, int newPage, Position newPosition) {
        QTest::addRow("%s, focus on %s", name, focus)
            << int(action) << page << int(position) << newPage << int(newPosition)
            << QString(focus);
    };
    // The key rows are repeated for three focus widgets, because some would use the keys
    // themselves: a combo box moves its entry on Up and Down, and a button is pressed by Space.
    // Here the page must get them in each case.
    for (const char* focus : {"ScrollBox1", "B_Next", "CB_Res"}) {
        row("down key inside a page", focus, KeyDown, 1, Top, 1, LineDown);
        row("down key at the bottom: next page's top", focus, KeyDown, 1, Bottom, 2, Top);
        row("up key at the top: previous page's bottom", focus, KeyUp, 2, Top, 1, Bottom);
        row("up key inside a page", focus, KeyUp, 2, Middle, 2, LineUp);
        row("space inside a page: a screenful", focus, KeySpace, 1, Top, 1, ScreenDown);
        row("space at the bottom: next page", focus, KeySpace, 2, Bottom, 3, Top);
        row("shift+space inside a page", focus, KeyShiftSpace, 3, Bottom, 3, ScreenUp);
        row("shift+space at the top: previous page", focus, KeyShiftSpace, 3, Top, 2, Bottom);
        row("down key at the end of the last page", focus, KeyDown, 3, Bottom, 3, Bottom);
        row("up key at the top of the first page", focus, KeyUp, 1, Top, 1, Top);
    }
    // The wheel rows need one focus only, since Act() sends the wheel to the viewport whatever has
    // the focus. Together with the key rows this makes 3 * 10 + 6 = 36 rows.
    const char* page = "ScrollBox1";
    row("wheel down inside a page", page, WheelDown, 1, Top, 1, LineDown);
    row("wheel down at the bottom: next page's top", page, WheelDown, 1, Bottom, 2, Top);
    row("wheel up at the top: previous page's bottom", page, WheelUp, 3, Top, 2, Bottom);
    row("wheel up inside a page", page, WheelUp, 2, Bottom, 2, LineUp);
    row("wheel down at the end of the last page", page, WheelDown, 3, Bottom, 3, Bottom);
    row("wheel up at the top of the first page", page, WheelUp, 1, Top, 1, Top);
}

void TestReading::scrollAcrossPages() {
    QFETCH(int, action);
    QFETCH(int, page);
    QFETCH(int, position);
    QFETCH(int, newPage);
    QFETCH(int, newPosition);
    QFETCH(QString, focus);

    Open("tall.ps");
    // The page is changed below the viewer's own controls, so the label is brought up to date by
    // hand; ShowsPage() reads it.
    Gs().GotoPage(page);
    F_View->UpdatePageLabel();
    // The range has to leave room for a whole screenful from either end, or ScreenDown would be
    // clamped and look like Bottom. The lowest page, 2000 points, is about 2083 pixels high; less
    // a viewport of at most 541 that leaves over 1500, more than twice 541. Waited for, as the
    // range follows the layout.
    QTRY_VERIFY(Bar()->maximum() > 2 * Bar()->pageStep());
    SetPosition(Position(position));
    // Read after the bar is placed: the line and screen cases below measure from here.
    const int before = Bar()->value();
    QWidget* focused = focus == "ScrollBox1" ? static_cast<QWidget*>(F_View->ScrollBox1)
                                             : F_View->findChild<QWidget*>(focus);
    focused->setFocus();
    // Taken after Open(), so the pages of the file's first run are not counted against the action.
    const int runs = FPageEvents;

    Act(Action(action), focused);
    QVERIFY(ShowsPage(newPage));
    const int value = Bar()->value();
    switch (Position(newPosition)) {
    case Top:
        QCOMPARE(value, Bar()->minimum());
        break;
    case Bottom:
        QCOMPARE(value, Bar()->maximum());
        // With an empty range top and bottom would be the same value, and the comparison above
        // would prove nothing.
        QVERIFY(Bar()->maximum() > 0);
        break;
    case LineDown:
    case LineUp:
        // The wheel scrolls some lines a notch, the keys one.
        QVERIFY2(newPosition == LineDown ? value > before : value < before,
                 qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(value)));
        // Less than a screenful, which tells a line's step from the step of the Space key.
        QVERIFY(qAbs(value - before) < Bar()->pageStep());
        break;
    case ScreenDown:
    case ScreenUp:
        // The distance alone is enough: the ScreenDown rows start at the top and the ScreenUp rows
        // at the bottom, so the bar can move in one direction only.
        QCOMPARE(qAbs(value - before), Bar()->pageStep());
        break;
    // No row expects the middle as its result; it is only a starting place.
    case Middle:
        break;
    }
    // Nothing was rendered again, the resolution list stayed where it was.
    QCOMPARE(FPageEvents, runs);
    // Entry 1 is the 75 dpi one that a new window starts with. A key that leaked into the list
    // would have moved it to a neighbour.
    QCOMPARE(F_View->CB_Res->currentIndex(), 1);
    QCOMPARE(Gs().Resolution(), 75);
}

void TestReading::shortPagesTurnAtOnce() {
    // Pages that fit the view have no scrolling to do: each notch, each key turns a page.
    Open("three.ps");
    // With no range the bar is at its top and its bottom at once, so the end-of-page rule applies
    // to the first event in either direction. The steps below go through pages 1, 2, 3, 2, 1.
    QCOMPARE(Bar()->maximum(), 0);
    Wheel(F_View->ScrollBox1->viewport(), -1);
    QVERIFY(ShowsPage(2));
    QTest::keyClick(F_View, Qt::Key_Down);
    QVERIFY(ShowsPage(3));
    Wheel(F_View->ScrollBox1->viewport(), +1);
    QVERIFY(ShowsPage(2));
    QTest::keyClick(F_View, Qt::Key_Space, Qt::ShiftModifier);
    QVERIFY(ShowsPage(1));
}

void TestReading::findBarKeepsItsKeys() {
    // Space and the sideways arrows are the line's own while the find bar has the focus.
    Open("tall.ps");
    F_View->FindBar->Open();
    QLineEdit* line = F_View->FindBar->E_Find;
    // Opening the bar moves the focus, and the keys below mean something only once the line has
    // it.
    QTRY_VERIFY(line->hasFocus());
    // The text shows where each key went: "ab", Left puts the cursor before the b, Space makes "a
    // b", Right goes behind the b, Shift+Space adds the last blank. Had the arrows been lost, both
    // blanks would stand at the end.
    QTest::keyClicks(line, "ab");
    QTest::keyClick(line, Qt::Key_Left);
    QTest::keyClick(line, Qt::Key_Space);
    QTest::keyClick(line, Qt::Key_Right);
    QTest::keyClick(line, Qt::Key_Space, Qt::ShiftModifier);
    QCOMPARE(line->text(), QString("a b "));
    QVERIFY(ShowsPage(1));
    // Shift+Space and Space would have scrolled or turned the page had they reached it; the bar
    // still at 0 on page 1 shows that they did not.
    QCOMPARE(Bar()->value(), 0);
}

void TestReading::resolutionListKeepsStill_data() {
    // Each row fills one of the two columns; a 0 means that this kind of event is not sent.
    QTest::addColumn<int>("wheel");
    QTest::addColumn<int>("key");
    QTest::newRow("wheel down over the list") << -1 << 0;
    QTest::newRow("wheel up over the list") << +1 << 0;
    QTest::newRow("down key on the list") << 0 << int(Qt::Key_Down);
    QTest::newRow("up key on the list") << 0 << int(Qt::Key_Up);
}

void TestReading::resolutionListKeepsStill() {
    QFETCH(int, wheel);
    QFETCH(int, key);
    Open("three.ps");
    QComboBox* res = F_View->CB_Res;
    // Focused by a click, as after a pick with the mouse.
    res->setFocus(Qt::MouseFocusReason);
    const int runs = FPageEvents;
    if (wheel != 0)
        Wheel(res, wheel);
    if (key != 0)
        QTest::keyClick(res, Qt::Key(key));
    // The index, the resolution and the page count are checked together, so neither a changed
    // entry nor a silent new run gets by.
    QCOMPARE(res->currentIndex(), 1);
    QCOMPARE(Gs().Resolution(), 75);
    QCOMPARE(FPageEvents, runs);
    // The wheel does not take the focus either.
    QCOMPARE(res->focusPolicy() & Qt::WheelFocus, Qt::StrongFocus);
}

void TestReading::pickingGivesKeysToPage() {
    Open("tall.ps");
    // Page 2, not 1: a run that ended on the first page would otherwise look the same as one that
    // came back to the page being read.
    Gs().GotoPage(2);
    F_View->UpdatePageLabel();
    // Picked from its open list with the keys: there they move in the list.
    QComboBox* res = F_View->CB_Res;
    res->setFocus(Qt::MouseFocusReason);
    res->showPopup();
    QAbstractItemView* list = res->view();
    QTRY_VERIFY(list->isVisible());
    // The popup's view takes the keys while it is open, so Down moves from entry 1 (75 dpi) to
    // entry 2 (150 dpi) and Return picks it, which starts a new run.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    WaitForRunEnd(*FMain);
    QCOMPARE(res->currentIndex(), 2);
    QCOMPARE(Gs().Resolution(), 150);
    QVERIFY(ShowsPage(2));
    // The focus has left the list for the page. This is what makes the next Down key scroll
    // instead of moving on to another resolution.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(F_View->ScrollBox1));
    // The next key scrolls the page, the resolution stays.
    const int before = Bar()->value();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QVERIFY(Bar()->value() > before);
    QCOMPARE(res->currentIndex(), 2);
}

void TestReading::resolutionKeys_data() {
    // The keys step more finely than the list does. Plus goes from 75 to 100 and needs three
    // presses to reach 150, the next entry of the list; minus goes to 60 and then 50. Between
    // entries the list shows a text of its own, such as "60dpi".
    QTest::addColumn<QList<int>>("keys"); // key codes, all with Ctrl
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("shown"); // the list's text
    QTest::newRow("plus") << QList<int>{Qt::Key_Plus} << 100 << "100dpi";
    QTest::newRow("equals, the plus key unshifted") << QList<int>{Qt::Key_Equal} << 100 << "100dpi";
    QTest::newRow("minus") << QList<int>{Qt::Key_Minus} << 60 << "60dpi";
    QTest::newRow("minus twice, to an entry")
        << QList<int>{Qt::Key_Minus, Qt::Key_Minus} << 50 << "50dpi";
    QTest::newRow("plus three times, to an entry")
        << QList<int>{Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Plus} << 150 << "150dpi";
    QTest::newRow("plus, minus") << QList<int>{Qt::Key_Plus, Qt::Key_Minus} << 75 << "75dpi";
}

void TestReading::resolutionKeys() {
    QFETCH(QList<int>, keys);
    QFETCH(int, dpi);
    QFETCH(QString, shown);
    Open("three.ps");
    Gs().GotoPage(2);
    F_View->UpdatePageLabel();
    const QSize before = F_View->Image->size();
    for (const int key : keys) {
        // Sent to a button inside the viewer, not to the window itself, so the shortcut has to
        // work from a child widget. Each run is waited for before the next key; a key pressed
        // during a run has its own test below.
        QTest::keyClick(F_View->B_Next, Qt::Key(key), Qt::ControlModifier);
        WaitForRunEnd(*FMain);
    }
    QCOMPARE(F_View->CB_Res->currentText(), shown);
    QCOMPARE(Gs().Resolution(), dpi);
    // Rendered again and back on the same page, as a pick in the list does.
    QVERIFY(ShowsPage(2));
    // The row that goes up and down again ends at 75 dpi, where the picture has its old size.
    if (dpi != 75)
        QVERIFY(F_View->Image->size() != before);
}

// During a run the key stops it and renders again at the next resolution, as after one.
void TestReading::resolutionKeysDuringRun() {
    // The viewer is made active before the file is opened, because the key is pressed while the
    // pages are still coming.
    ShowViewerActive();
    // This wraps the handler from init(), which in turn wraps the program's, so all three run for
    // each page.
    const TgsPageGeneratedEvent handler = Gs().OnPageGenerated();
    bool pressed = false;
    Gs().SetOnPageGenerated([handler, &pressed](int page) {
        handler(page);
        // exchange() returns the old value and sets the flag, so the key is pressed once, at the
        // first arrival of page 2. The second run delivers page 2 again and must not start a
        // third.
        if (page == 2 && !std::exchange(pressed, true))
            QTest::keyClick(F_View, Qt::Key_Plus, Qt::ControlModifier);
    });
    FMain->OpenFile(Local(FDir.filePath("three.ps")));
    WaitForRunEnd(*FMain);
    QVERIFY(pressed);
    QVERIFY(FMain->Finished());
    QCOMPARE(F_View->CB_Res->currentText(), QString("100dpi"));
    QCOMPARE(Gs().Resolution(), 100);
    // Page 1 was already drawn at 75 dpi when the key came, so its width shows that it was drawn
    // anew. Points become pixels by 100 / 72: 300 points would give 416.67, rounded to 417.
    QCOMPARE(Gs().GetPage(1)->Width(), int(std::lround(*ThreePages()[0].Width * 100 / 72.0)));
    QVERIFY(ShowsPage(1));
}

void TestReading::pageNamed_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("labels"); // page n's at n - 1; none: the file has none
    QTest::addColumn<int>("page");           // 0: none
    QTest::addColumn<QString>("message");
    const QString twelve = "the document has pages 1 to 12.";
    const QStringList none;
    QTest::newRow("first") << "1" << 12 << none << 1 << "";
    QTest::newRow("last") << "12" << 12 << none << 12 << "";
    QTest::newRow("blanks around") << " 7 " << 12 << none << 7 << "";
    QTest::newRow("zero") << "0" << 12 << none << 0 << "There is no page 0: " + twelve;
    QTest::newRow("past the end") << "13" << 12 << none << 0 << "There is no page 13: " + twelve;
    QTest::newRow("negative") << "-2" << 12 << none << 0 << "There is no page -2: " + twelve;
    QTest::newRow("not a number") << "ten" << 12 << none << 0 << "There is no page ten: " + twelve;
    QTest::newRow("fraction") << "2.5" << 12 << none << 0 << "There is no page 2.5: " + twelve;
    QTest::newRow("one page") << "2" << 1 << none << 0
                              << "There is no page 2: the document has only page 1.";
    QTest::newRow("no pages") << "1" << 0 << none << 0
                              << "There is no page 1: the document has no pages.";
    // By page: 1 "i", 2 "ii", 3 "1", 4 "2", 5 "3", 6 "A-1", 7 "3". A label wins over a number, so
    // "1" means page 3; a label used twice means its first page, so "3" means page 5; "7" is
    // nobody's label and is taken as the number.
    const QStringList labels{"i", "ii", "1", "2", "3", "A-1", "3"};
    QTest::newRow("a label") << "ii" << 7 << labels << 2 << "";
    QTest::newRow("a label with blanks around") << " A-1 " << 7 << labels << 6 << "";
    QTest::newRow("a number that is a label: the label") << "1" << 7 << labels << 3 << "";
    QTest::newRow("a label of two pages: the first") << "3" << 7 << labels << 5 << "";
    QTest::newRow("a number that is no label") << "7" << 7 << labels << 7 << "";
    QTest::newRow("labels differ in case")
        << "II" << 7 << labels << 0 << "There is no page II: the document has pages 1 to 7.";
    // Only 4 pages exist yet, while the label "3" belongs to page 5. That page cannot be shown, so
    // the text counts as a number and gives page 3.
    QTest::newRow("a label of a page not drawn yet") << "3" << 4 << labels << 3 << "";
    QTest::newRow("neither") << "iii" << 7 << labels << 0
                             << "There is no page iii: the document has pages 1 to 7.";
}

void TestReading::pageNamed() {
    QFETCH(QString, text);
    QFETCH(int, count);
    QFETCH(QStringList, labels);
    QFETCH(int, page);
    QFETCH(QString, message);
    QString said;
    // indexOf() gives -1 for an unknown label, which becomes 0, no page; a hit at index 5 becomes
    // page 6.
    const auto labelled = [&labels](const QString& name) { return int(labels.indexOf(name)) + 1; };
    // An empty function stands for a document without labels, which is a different case from a
    // lookup that finds nothing.
    const std::optional<int> named =
        PageNamed(text, count, said, labels.isEmpty() ? TLabelled() : TLabelled(labelled));
    // 0 is free to mean "no page" because pages count from 1. The message has to stay empty when a
    // page is found and be filled when none is.
    QCOMPARE(named.value_or(0), page);
    QCOMPARE(said, message);
}

DialogWatch::Handler TestReading::AnswerGotoPage(const QString& text, QString* shown,
                                                 QString* prompt) {
    // The text is copied into the handler, but `shown` and `prompt` are pointers written when the
    // dialog appears: what they point to must live until the watch has handled it.
    return [text, shown, prompt](QWidget* modal) {
        auto* dialog = qobject_cast<QInputDialog*>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->objectName(), QString("GotoPage"));
        auto* edit = dialog->findChild<QLineEdit*>();
        QVERIFY(edit);
        // Read before anything is typed, as typing replaces the text.
        if (shown)
            *shown = edit->text();
        if (prompt)
            *prompt = dialog->labelText();
        // Null, not merely empty: an empty string that is not null would be typed and confirmed.
        if (text.isNull()) {
            dialog->reject();
            return;
        }
        // The dialog comes with a text filled in; unless it is selected, the keys would be added
        // to it.
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    };
}

void TestReading::gotoPage_data() {
    QTest::addColumn<bool>("byClick");
    QTest::addColumn<QStringList>("answers"); // typed in turn; a null string cancels
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("page");
    for (const bool click : {false, true}) {
        const char* how = click ? "click on L_Page" : "Ctrl+G";
        QTest::addRow("%s, page 3", how) << click << QStringList{"3"} << "" << 3;
        QTest::addRow("%s, the page shown", how) << click << QStringList{"1"} << "" << 1;
        QTest::addRow("%s, cancelled", how) << click << QStringList{QString()} << "" << 1;
        // A refused answer brings a message box and then the dialog again, so these rows hold a
        // second answer.
        QTest::addRow("%s, page 0, then cancelled", how)
            << click << QStringList{"0", QString()}
            << "There is no page 0: the document has pages 1 to 3." << 1;
        QTest::addRow("%s, page 4, then page 2", how)
            << click << QStringList{"4", "2"}
            << "There is no page 4: the document has pages 1 to 3." << 2;
    }
}

void TestReading::gotoPage() {
    QFETCH(bool, byClick);
    QFETCH(QStringList, answers);
    QFETCH(QString, message);
    QFETCH(int, page);
    Open("tall.ps");
    // Away from both ends, so that staying in place can be told from going to the top of a page.
    SetPosition(Middle);
    const int middle = Bar()->value();

    DialogWatch watch;
    BoxSeen box;
    // Expectations are queued in the order the windows will appear: first answer, message box if
    // one is due, second answer. They must be in place before the dialog is opened.
    for (const QString& answer : answers) {
        watch.Expect(AnswerGotoPage(answer));
        // The first answer is recognised by its address, so the loop variable has to be a
        // reference; a copy would never match.
        if (!message.isEmpty() && &answer == &answers.first())
            watch.Expect(ReadMessageBox(&box));
    }
    if (byClick)
        QTest::mouseClick(F_View->L_Page, Qt::LeftButton);
    else
        QTest::keyClick(F_View, Qt::Key_G, Qt::ControlModifier);
    QTRY_VERIFY(watch.AllHandled());
    QVERIFY2(watch.Unexpected().isEmpty(), qPrintable(watch.Unexpected().join("; ")));
    // With no message expected no box is queued, and the text stays empty like the row's.
    QCOMPARE(box.Text, message);
    QVERIFY(ShowsPage(page));
    // A page gone to is shown from its top; the page the user stays on keeps its place.
    const bool went = answers.last() != QString() && !answers.last().isNull();
    // Answering 1 while on page 1 still counts as going there and scrolls to the top. Only the
    // rows that end in a cancel expect the middle.
    QCOMPARE(Bar()->value(), went ? 0 : middle);
}

void TestReading::pageLabels_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<QStringList>("answers"); // typed in turn; a null string cancels
    QTest::addColumn<QString>("shown");       // what the dialog comes with
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("label");
    // The labels by page are i, 2, iii, iv, 1, 2, iv. "iv" stands on pages 4 and 7, and the first
    // one is taken.
    QTest::newRow("a label: its first page") << 1 << QStringList{"iv"} << "i"
                                             << "" << 4 << "iv (4 of 7)";
    QTest::newRow("a number that is a label: the label") << 1 << QStringList{"1"} << "i"
                                                         << "" << 5 << "1 (5 of 7)";
    // Page 2's label equals its number, so the viewer shows the plain form without brackets.
    QTest::newRow("a number that is its own page's label") << 3 << QStringList{"2"} << "iii"
                                                           << "" << 2 << "2 of 7";
    QTest::newRow("a number that is no label") << 1 << QStringList{"7"} << "i"
                                               << "" << 7 << "iv (7 of 7)";
    // Page 7 is labelled "iv", but typing that leads to page 4. The number is offered instead, so
    // that confirming the dialog unchanged stays on the page.
    QTest::newRow("on a label an earlier page has: its number is filled in")
        << 7 << QStringList{QString()} << "7"
        << "" << 7 << "iv (7 of 7)";
    // The parentheses belong to the file's notation and not to the label, so "(iv)" is refused and
    // the dialog asks again.
    QTest::newRow("a label as the file writes it, then a label")
        << 1 << QStringList{"(iv)", "iii"} << "i"
        << "There is no page (iv): the document has pages 1 to 7." << 3 << "iii (3 of 7)";
}

// Where the document's labels are not the page numbers the label shows both, and Ctrl+G
// takes a label or a number.
void TestReading::pageLabels() {
    QFETCH(int, from);
    QFETCH(QStringList, answers);
    QFETCH(QString, shown);
    QFETCH(QString, message);
    QFETCH(int, page);
    QFETCH(QString, label);
    Open("labelled.ps");
    QCOMPARE(F_View->L_Page->text(), QString("i (1 of 7)"));
    Gs().GotoPage(from);
    F_View->UpdatePageLabel();

    DialogWatch watch;
    BoxSeen box;
    QString filledIn, prompt;
    for (const QString& answer : answers) {
        const bool first = &answer == &answers.first();
        // Only the first dialog reports its text and prompt; a second one, after a refused answer,
        // would overwrite them.
        watch.Expect(
            AnswerGotoPage(answer, first ? &filledIn : nullptr, first ? &prompt : nullptr));
        if (!message.isEmpty() && first)
            watch.Expect(ReadMessageBox(&box));
    }
    QTest::keyClick(F_View, Qt::Key_G, Qt::ControlModifier);
    QTRY_VERIFY(watch.AllHandled());
    QVERIFY2(watch.Unexpected().isEmpty(), qPrintable(watch.Unexpected().join("; ")));
    QCOMPARE(prompt, QString("Page (label, or 1 to 7):"));
    QCOMPARE(filledIn, shown);
    QCOMPARE(box.Text, message);
    // Page, picture and label are checked one by one, since ShowsPage() expects the plain label.
    QCOMPARE(Gs().CurrentPage, page);
    QVERIFY(F_View->Image->Picture()->SharesWith(*Gs().GetPage(page)));
    QCOMPARE(F_View->L_Page->text(), label);
    // The label's right edge stays left of the button, so the longer text has not run under it.
    QVERIFY(F_View->L_Page->geometry().right() < F_View->B_Next->x());
}

void TestReading::pageLabelText_data() {
    QTest::addColumn<QByteArray>("label"); // as the scanner keeps it
    QTest::addColumn<int>("width");        // pixels; 0: the room between "<<" and ">>"
    QTest::addColumn<QString>("text");     // empty: the label cut short
    QTest::newRow("no label") << QByteArray() << 0 << "4 of 397";
    QTest::newRow("the page's number") << QByteArray("4") << 0 << "4 of 397";
    QTest::newRow("a label of its own") << QByteArray("iv") << 0 << "iv (4 of 397)";
    // The bytes c3 a4 are a valid UTF-8 sequence and give one letter. In the next row e9 stands
    // alone, which is not valid UTF-8, so the label is read as Latin-1.
    QTest::newRow("UTF-8") << QByteArray("Anh\xc3\xa4ng") << 200
                           << QString::fromUtf8("Anhäng (4 of 397)");
    QTest::newRow("Latin-1") << QByteArray("caf\xe9") << 200
                             << QString::fromUtf8("café (4 of 397)");
    QTest::newRow("too long: cut short") << QByteArray("Appendix A, every option") << 0 << "";
    // 60 pixels leave nothing useful for the label, so it is dropped whole and the numbers stay.
    QTest::newRow("room for the numbers alone")
        << QByteArray("Appendix A, every option") << 60 << "4 of 397";
}

// A label of the document's fits between the buttons, with the page's numbers whole.
void TestReading::pageLabelText() {
    QFETCH(QByteArray, label);
    QFETCH(int, width);
    QFETCH(QString, text);
    const QFontMetrics metrics = F_View->L_Page->fontMetrics();
    // Without a width of its own a row gets the real gap: from the label's left edge to the next
    // button, less 4 pixels.
    const int room = width > 0 ? width : F_View->B_Next->x() - F_View->L_Page->x() - 4;
    const QString shown = PageLabelText(4, 397, label.toStdString(), metrics, room);
    QVERIFY2(metrics.horizontalAdvance(shown) <= room, qPrintable(shown));
    if (!text.isEmpty()) {
        QCOMPARE(shown, text);
        return;
    }
    // How much of the label survives depends on the font, so only the shape is checked: it begins
    // with the label's first letter, keeps at least one character, and ends in an ellipsis
    // (U+2026) and the complete numbers.
    const QString numbers = QChar(0x2026) + QString(" (4 of 397)");
    QVERIFY2(shown.size() > numbers.size() && shown.startsWith("A") && shown.endsWith(numbers),
             qPrintable(shown));
}

void TestReading::openAndQuitFromEitherWindow_data() {
    QTest::addColumn<bool>("fromViewer");
    QTest::newRow("main window") << false;
    QTest::newRow("viewer") << true;
}

void TestReading::openAndQuitFromEitherWindow() {
    QFETCH(bool, fromViewer);
    Open("three.ps");
    QWidget* window = fromViewer ? static_cast<QWidget*>(F_View) : static_cast<QWidget*>(F_Main);
    window->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), window);

    // Ctrl+O brings up the main window's dialog, wherever it is pressed.
    DialogWatch watch;
    bool typed = false;
    // The answer is queued before the key is pressed, as the dialog is modal. The file differs
    // from the one already open, so PsFile() shows that the pick took effect.
    watch.Expect(PickFile(FDir.filePath("tall.ps"), &typed, CloseCompletionList));
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    QTRY_VERIFY(typed);
    QTRY_VERIFY(FMain->Finished());
    QCOMPARE(QString::fromStdString(FMain->PsFile()), FDir.filePath("tall.ps"));
    QVERIFY(watch.Unexpected().isEmpty());

    // Ctrl+Q closes the main window, which ends the program.
    window->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), window);
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    // The main window has to be gone even when the key was pressed in the viewer.
    QVERIFY(!FMain->isVisible());
}

void TestReading::completionGoesWithDialog() {
    QFileDialog* dialog = FMain->OD;
    // This is the object name Qt gives the name field of its own, non-native file dialog; the test
    // depends on that dialog being used.
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(edit && edit->completer());
    QAbstractItemView* list = edit->completer()->popup();

    // The list is up when the dialog closes.
    bool shown = false;
    // exec() blocks, so the steps are scheduled to run inside its event loop. The captures by
    // reference hold because this function is still waiting in exec() meanwhile.
    QTimer::singleShot(0, dialog, [&] {
        QTRY_VERIFY(dialog->isVisible());
        edit->setText(FDir.path() + "/t");
        // setText() does not start a completion as typing does, so the prefix is set and the list
        // called up by hand. "/t" matches both tall.ps and three.ps in the folder.
        edit->completer()->setCompletionPrefix(FDir.path() + "/t");
        edit->completer()->complete();
        QTRY_VERIFY(list->isVisible());
        shown = true;
        dialog->reject();
    });
    dialog->exec();
    // Proves that the list really was up when the dialog closed; without it the next check could
    // pass with no list ever shown.
    QVERIFY(shown);
    QVERIFY(!list->isVisible());

    // The list comes up after the dialog has gone, as when a folder was read late.
    edit->completer()->complete();
    // The list may appear for a moment, so its going is waited for. No popup may be left, as it
    // would take the next click.
    QTRY_VERIFY(!list->isVisible());
    QVERIFY(!QApplication::activePopupWidget());
}

void TestReading::logsFollow_data() {
    QTest::addColumn<QString>("memo");
    QTest::newRow("M_Log") << "M_Log";
    QTest::newRow("M_Debug") << "M_Debug";
}

void TestReading::logsFollow() {
    QFETCH(QString, memo);
    // The pane needs its final layout first: the scroll range depends on its size.
    QVERIFY(QTest::qWaitForWindowExposed(FMain.get()));
    TPane* pane = memo == "M_Log" ? FMain->M_Log : FMain->M_Debug;
    // The log pane is filled through the program's own AppendLog(), which takes no pane, and the
    // other one directly. Both ways have to keep the same scrolling rule.
    const auto append = [&](int lines) {
        for (int i = 0; i < lines; ++i) {
            if (pane == FMain->M_Log)
                AppendLog("a line of console text\n");
            else
                pane->AppendLine(u"called output");
        }
    };
    QScrollBar* bar = pane->verticalScrollBar();
    append(200);
    // 200 lines must overflow the pane, or being at the bottom would be true of any position.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up to read: new text leaves the view where it is.
    bar->setValue(bar->maximum() / 2);
    // The value is compared, not its share of the range: the 50 new lines raise the maximum while
    // the lines being read stay put.
    const int reading = bar->value();
    append(50);
    QCOMPARE(bar->value(), reading);

    // Back at the bottom: the pane follows again.
    bar->setValue(bar->maximum());
    append(50);
    QCOMPARE(bar->value(), bar->maximum());
}

// Supplies main(): it creates the QApplication the windows need and runs the private slots of the
// class.
QTEST_MAIN(TestReading)
#include "tst_reading.moc"
