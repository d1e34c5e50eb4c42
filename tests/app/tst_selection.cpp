// Selecting text on the viewer's page on Qt's offscreen platform, with the real interpreter:
// a drag over the text at any zoom and turn, drawn over the ink it selects; a click that
// clears; a drag off the text or with the middle button that moves the view; a double click
// on a word; Ctrl+A on the page or the document, Ctrl+C, and the find bar's line keeping
// its own; across pages and every page in view in continuous pages, find's matches too;
// only the pages read; the pages whose places are not known; a new file.
#include "support/Files.h"
#include "support/TextDocuments.h"
#include "support/Windows.h"

#include "app/FindBar.h"
#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/MatchOverlay.h"
#include "app/PageSelection.h"
#include "app/PageStack.h"
#include "app/View.h"
#include "app/Zoom.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <memory>

using namespace testsupport;
using namespace textfixture;

class TestSelection : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dragSelects_data();
    void dragSelects();
    void drawnOverTheInkAtAnyZoomAndTurn_data();
    void drawnOverTheInkAtAnyZoomAndTurn();
    void clickClears();
    void dragPastTheViewScrollsIt();
    void dragOffTheTextMovesTheView_data();
    void dragOffTheTextMovesTheView();
    void doubleClickSelectsAWord_data();
    void doubleClickSelectsAWord();
    void keys_data();
    void keys();
    void aClickTakesTheKeysFromTheFindBar();
    void acrossPagesInContinuousPages();
    void marksOnEveryPageInView_data();
    void marksOnEveryPageInView();
    void onlyThePagesRead();
    void pagesWithoutPlaces();
    void newFileClearsIt();

  private:
    TPageSelection& Selection() { return *F_View->Selection; }
    QWidget* Viewport() { return F_View->ScrollBox1->viewport(); }
    TFindBar* Bar() { return F_View->FindBar; }
    void OpenAndRead(const QString& path);
    // A word's box on the viewport, from the text as find reads it; the nth match.
    QRectF OnViewport(const char* word, int nth = 0, int* page = nullptr);
    void Drag(QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton);
    void DoubleClick(QPointF at);
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QApplication::setActiveWindow(F_View);
        QTest::keyClick(F_View, Qt::Key(key), modifiers);
    }
    // The share of the pixels of `box` (on the viewport) that `tinted` says are marked.
    double Tinted(const QRectF& box, const std::function<bool(QRgb)>& tinted);

    QTemporaryDir FDir;
    QString FLines, FLong, FPages, FSpread;
    std::unique_ptr<TF_Main> FMain;
};

namespace {

// Below the widget at `at` on the viewport, as X would deliver it.
QWidget* Under(QWidget* viewport, QPoint at) {
    QWidget* child = viewport->childAt(at);
    return child ? child : viewport;
}

} // namespace

void TestSelection::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FLines = FDir.filePath("lines.ps");
    FLong = FDir.filePath("long.ps");
    WriteFile(FLines, PlacedWords({Lines({{"the", "quick", "brown"},
                                          {"fox", "jumps", "over", "infor-"},
                                          {"mation", "and", "more"}})}));
    // A word near the page's foot, out of a small view.
    WriteFile(FLong, PlacedWords({{{72, 500, "top"}, {72, 40, "foot"}}}));
    FPages = FDir.filePath("pages.ps");
    WriteFile(FPages,
              PlacedWords({Lines({{"first", "page", "words"}}),
                           Lines({{"second", "page", "words"}}), Lines({{"third", "page"}})}));
    FSpread = FDir.filePath("spread.ps");
    WriteFile(FSpread, "%!PS\n" + UnplacedPage("Spread words") +
                           "/Courier findfont 20 scalefont setfont 72 500 moveto (Plain words) "
                           "show showpage\n");
}

void TestSelection::init() {
    FMain = std::make_unique<TF_Main>();
    FMain->show();
    F_View->showNormal();
    F_View->resize(700, 500);
    F_View->show();
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
    QGuiApplication::clipboard()->clear();
}

void TestSelection::cleanup() {
    FMain.reset();
}

void TestSelection::OpenAndRead(const QString& path) {
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 30000);
}

QRectF TestSelection::OnViewport(const char* word, int nth, int* page) {
    const auto matches = Bar()->Text()->FindAll(word);
    if (int(matches.size()) <= nth || matches[std::size_t(nth)].Boxes.empty())
        return {};
    const pstext::TMatch& match = matches[std::size_t(nth)];
    if (page)
        *page = match.Page;
    const auto onFrame = F_View->TextOnFrame(match.Page);
    if (!onFrame)
        return {};
    return onFrame->mapRect(match.Boxes[0]).translated(F_View->ScrollContent->pos());
}

void TestSelection::Drag(QPointF from, QPointF to, Qt::MouseButton button) {
    QWidget* target = Under(Viewport(), from.toPoint());
    const auto at = [&](QPointF p) { return target->mapFrom(Viewport(), p.toPoint()); };
    QTest::mousePress(target, button, {}, at(from));
    QTest::mouseMove(target, at((from + to) / 2));
    QTest::mouseMove(target, at(to));
    QTest::mouseRelease(target, button, {}, at(to));
}

void TestSelection::DoubleClick(QPointF at) {
    QWidget* target = Under(Viewport(), at.toPoint());
    QTest::mouseDClick(target, Qt::LeftButton, {}, target->mapFrom(Viewport(), at.toPoint()));
}

double TestSelection::Tinted(const QRectF& box, const std::function<bool(QRgb)>& tinted) {
    const QImage shown = Drawn(Viewport());
    const QRect area = box.toRect() & shown.rect();
    int marked = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            marked += tinted(shown.pixel(x, y));
    return area.isEmpty() ? 0 : double(marked) / (area.width() * area.height());
}

void TestSelection::dragSelects_data() {
    QTest::addColumn<QString>("from"); // a word, pressed at its left end
    QTest::addColumn<QString>("to");   // a word, released at its right end
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("boxes");
    QTest::newRow("a line") << "the"
                            << "brown"
                            << "the quick brown" << 1;
    QTest::newRow("backwards") << "brown"
                               << "quick"
                               << "quick brown" << 1;
    QTest::newRow("over a line end") << "brown"
                                     << "fox"
                                     << "brown\nfox" << 2;
    QTest::newRow("over a hyphen") << "over"
                                   << "and"
                                   << "over information and" << 2;
}

// From the glyph under the press to the one under the release, in reading order; a box
// per line on the page shown; the X selection has it at once, the clipboard not before
// Ctrl+C.
void TestSelection::dragSelects() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, text);
    QFETCH(int, boxes);
    OpenAndRead(FLines);
    const QRectF a = OnViewport(qPrintable(from)), b = OnViewport(qPrintable(to));
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    const bool backwards = a.top() == b.top() && a.left() > b.left();
    const QPointF press =
        backwards ? QPointF(a.right() - 1, a.center().y()) : QPointF(a.left() + 1, a.center().y());
    const QPointF release =
        backwards ? QPointF(b.left() + 1, b.center().y()) : QPointF(b.right() - 1, b.center().y());
    Drag(press, release);
    QCOMPARE(Selection().Text(), text);
    QCOMPARE(int(F_View->Highlights->Selected().size()), boxes);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection())
        QCOMPARE(clipboard->text(QClipboard::Selection), text);
    QCOMPARE(clipboard->text(), QString());
    Key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), text);
}

void TestSelection::drawnOverTheInkAtAnyZoomAndTurn_data() {
    QTest::addColumn<int>("dpi");
    QTest::addColumn<int>("turns");
    QTest::newRow("75 dpi") << 75 << 0;
    QTest::newRow("137 dpi, a quarter turn") << 137 << 1;
    QTest::newRow("42 dpi, upside down") << 42 << 2;
    QTest::newRow("100 dpi, three quarters") << 100 << 3;
}

// The selection's box covers the ink of the line it selects, and no other line's.
void TestSelection::drawnOverTheInkAtAnyZoomAndTurn() {
    QFETCH(int, dpi);
    QFETCH(int, turns);
    OpenAndRead(FLines);
    F_View->resize(900, 900);
    F_View->Zoom->SetDpi(dpi);
    QVERIFY(WaitForRunEnd(*FMain));
    F_View->Zoom->Turn(turns);
    // The drag along the line as the view shows it: across the words' boxes, turned or not.
    const QRectF a = OnViewport("fox"), b = OnViewport("infor");
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    // A share of the way along a box in the direction the line reads, as it is turned.
    const auto along = [turns](const QRectF& r, double share) {
        switch (turns) {
        case 1:
            return QPointF(r.center().x(), r.top() + share * r.height());
        case 2:
            return QPointF(r.right() - share * r.width(), r.center().y());
        case 3:
            return QPointF(r.center().x(), r.bottom() - share * r.height());
        default:
            return QPointF(r.left() + share * r.width(), r.center().y());
        }
    };
    Drag(along(a, 0.1), along(b, 0.9));
    QCOMPARE(Selection().Text(), QString("fox jumps over infor"));
    QCOMPARE(F_View->Highlights->Selected().size(), std::size_t(1));
    const QRectF box = F_View->Highlights->OnImage(F_View->Highlights->Selected()[0]);
    // Its ink: what is dark on the image inside the selection's box, none of it beside.
    F_View->Highlights->hide();
    const QImage shown = F_View->Image->grab().toImage();
    const auto ink = [&](const QRectF& r) {
        int dark = 0;
        const QRect area = r.toRect() & shown.rect();
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                dark += qGray(shown.pixel(x, y)) < 128;
        return dark;
    };
    QVERIFY(ink(box) > 20);
    // A box as large moved across the lines by a line's height finds the next line's ink,
    // not this one's: the box is on this line.
    const bool across = turns % 2 == 0;
    const double line = 30 * dpi / 72.0;
    const QRectF next = box.translated(across ? 0 : (turns == 1 ? -line : line),
                                       across ? (turns == 0 ? line : -line) : 0);
    QVERIFY(ink(next) > 0);
    QVERIFY(ink(box) > ink(box.translated(across ? 0 : (turns == 1 ? -line / 2 : line / 2),
                                          across ? (turns == 0 ? line / 2 : -line / 2) : 0)));
}

// A press and release in place clears the selection, as in a text.
void TestSelection::clickClears() {
    OpenAndRead(FLines);
    const QRectF quick = OnViewport("quick");
    DoubleClick(quick.center());
    QCOMPARE(Selection().Text(), QString("quick"));
    QTest::mouseClick(
        Under(Viewport(), quick.center().toPoint()), Qt::LeftButton, {},
        Under(Viewport(), quick.center().toPoint())->mapFrom(Viewport(), quick.center().toPoint()));
    QVERIFY(Selection().Selection().Empty());
    QVERIFY(F_View->Highlights->Selected().empty());
}

// Held past the view's foot, the pointer takes the view down with it as it moves on, and
// the selection goes on to the text that comes into view.
void TestSelection::dragPastTheViewScrollsIt() {
    OpenAndRead(FLong);
    F_View->resize(500, 400);
    F_View->Zoom->SetDpi(150);
    QVERIFY(WaitForRunEnd(*FMain));
    QScrollBar* bar = F_View->ScrollBox1->verticalScrollBar();
    bar->setValue(0);
    const QRectF top = OnViewport("top");
    QVERIFY(!Viewport()->rect().intersects(OnViewport("foot").toRect()));
    QWidget* target = Under(Viewport(), top.center().toPoint());
    const auto at = [&](QPointF p) { return target->mapFrom(Viewport(), p.toPoint()); };
    QTest::mousePress(target, Qt::LeftButton, {}, at({top.left() + 1, top.center().y()}));
    const QPointF below(top.center().x(), Viewport()->height() + 30.0);
    for (int move = 0; move < 200 && !Viewport()->rect().contains(OnViewport("foot").toRect());
         ++move)
        QTest::mouseMove(target, at(below + QPointF(move % 2, 0)));
    const QRectF foot = OnViewport("foot");
    QVERIFY(Viewport()->rect().contains(foot.toRect()));
    QTest::mouseMove(target, at({foot.right() - 1, foot.center().y()}));
    QTest::mouseRelease(target, Qt::LeftButton, {}, at({foot.right() - 1, foot.center().y()}));
    QCOMPARE(Selection().Text(), QString("top\nfoot"));
}

void TestSelection::dragOffTheTextMovesTheView_data() {
    QTest::addColumn<bool>("middle");
    QTest::newRow("left button below the text") << false;
    QTest::newRow("middle button on the text") << true;
}

// The page larger than the view: a drag that does not select moves it with the pointer.
void TestSelection::dragOffTheTextMovesTheView() {
    QFETCH(bool, middle);
    OpenAndRead(FLines);
    F_View->resize(500, 400);
    F_View->Zoom->SetDpi(150);
    QVERIFY(WaitForRunEnd(*FMain));
    QScrollBar* bar = F_View->ScrollBox1->verticalScrollBar();
    QVERIFY(bar->maximum() > 100);
    bar->setValue(bar->maximum() / 2);
    const int before = bar->value();
    const QRectF fox = OnViewport("fox");
    // Half a page below the last line the page is empty.
    const QPointF from =
        middle ? fox.center() : QPointF(Viewport()->width() / 2.0, Viewport()->height() - 20.0);
    QVERIFY(middle || from.y() > OnViewport("more").bottom() + 100);
    Drag(from, from - QPointF(0, 60), middle ? Qt::MiddleButton : Qt::LeftButton);
    QCOMPARE(bar->value(), before + 60);
    QVERIFY(Selection().Selection().Empty());
}

void TestSelection::doubleClickSelectsAWord_data() {
    QTest::addColumn<QString>("word"); // where it is clicked
    QTest::addColumn<QString>("selected");
    QTest::newRow("a word") << "jumps"
                            << "jumps";
    QTest::newRow("a hyphenated word's start") << "infor"
                                               << "information";
    QTest::newRow("a hyphenated word's end") << "mation"
                                             << "information";
}

void TestSelection::doubleClickSelectsAWord() {
    QFETCH(QString, word);
    QFETCH(QString, selected);
    OpenAndRead(FLines);
    DoubleClick(OnViewport(qPrintable(word)).center());
    QCOMPARE(Selection().Text(), selected);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection())
        QCOMPARE(clipboard->text(QClipboard::Selection), selected);
}

void TestSelection::keys_data() {
    QTest::addColumn<bool>("continuous");
    QTest::addColumn<bool>("typing"); // in the find bar's line
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("copied");
    QTest::newRow("the page") << false << false << "second page words"
                              << "second page words";
    QTest::newRow("the document") << true << false
                                  << "first page words\nsecond page words\nthird page"
                                  << "first page words\nsecond page words\nthird page";
    QTest::newRow("typing in the find bar") << false << true << ""
                                            << "needle";
}

// Ctrl+A selects the page shown, or every page in continuous pages; Ctrl+C copies it. In the
// find bar's line both keys are the line's.
void TestSelection::keys() {
    QFETCH(bool, continuous);
    QFETCH(bool, typing);
    QFETCH(QString, selected);
    QFETCH(QString, copied);
    OpenAndRead(FPages);
    F_View->Stack->SetOn(continuous);
    F_View->B_NextClick();
    QCOMPARE(FMain->GhostScript->CurrentPage, 2);
    if (typing) {
        QApplication::setActiveWindow(F_View);
        Bar()->Open();
        QTest::keyClicks(Bar()->E_Find, "needle");
        QTest::keyClick(Bar()->E_Find, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(Bar()->E_Find, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(Bar()->E_Find->selectedText(), QString("needle"));
    } else {
        Key(Qt::Key_A, Qt::ControlModifier);
        Key(Qt::Key_C, Qt::ControlModifier);
    }
    QCOMPARE(Selection().Text(), selected);
    QCOMPARE(QGuiApplication::clipboard()->text(), copied);
}

// After typing in the find bar, a word selected on the page is what Ctrl+C copies.
void TestSelection::aClickTakesTheKeysFromTheFindBar() {
    OpenAndRead(FLines);
    QApplication::setActiveWindow(F_View);
    Bar()->Open();
    QTest::keyClicks(Bar()->E_Find, "fox");
    QVERIFY(Bar()->E_Find->hasFocus());
    DoubleClick(OnViewport("quick").center());
    QCOMPARE(Selection().Text(), QString("quick"));
    QVERIFY(!Bar()->E_Find->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("quick"));
}

// In continuous pages a drag goes on over the next page, drawn on both; the page the image
// control does not show is marked by the frame.
void TestSelection::acrossPagesInContinuousPages() {
    OpenAndRead(FPages);
    F_View->resize(700, 900);
    F_View->Zoom->SetDpi(50);
    QVERIFY(WaitForRunEnd(*FMain));
    F_View->Stack->SetOn(true);
    int first = 0, second = 0;
    const QRectF from = OnViewport("words", 0, &first), to = OnViewport("second", 0, &second);
    QCOMPARE(first, 1);
    QCOMPARE(second, 2);
    QVERIFY(Viewport()->rect().contains(to.toRect()));
    Drag(QPointF(from.left() + 1, from.center().y()), QPointF(to.right() - 1, to.center().y()));
    QCOMPARE(Selection().Text(), QString("words\nsecond"));
    QCOMPARE(FMain->GhostScript->CurrentPage, 1);
    QCOMPARE(F_View->Highlights->Selected().size(), std::size_t(1));
    const auto blue = [](QRgb c) { return qBlue(c) > qRed(c) + 20; };
    QVERIFY(Tinted(to.adjusted(2, 2, -2, -2), blue) > 0.5);
    QCOMPARE(Tinted(OnViewport("page", 1).adjusted(2, 2, -2, -2), blue), 0.0);
}

void TestSelection::marksOnEveryPageInView_data() {
    QTest::addColumn<int>("turns");
    QTest::newRow("upright") << 0;
    QTest::newRow("a quarter turn") << 1;
}

// Find's matches are marked on every page in view, not only the page shown.
void TestSelection::marksOnEveryPageInView() {
    QFETCH(int, turns);
    OpenAndRead(FPages);
    F_View->resize(900, 900);
    F_View->Zoom->SetDpi(50);
    QVERIFY(WaitForRunEnd(*FMain));
    F_View->Zoom->Turn(turns);
    F_View->Stack->SetOn(true);
    Bar()->Open();
    QTest::keyClicks(Bar()->E_Find, "words");
    QCOMPARE(Bar()->Matches().size(), std::size_t(2));
    int page = 0;
    const QRectF other = OnViewport("words", 1, &page);
    QCOMPARE(page, 2);
    QCOMPARE(FMain->GhostScript->CurrentPage, 1);
    QVERIFY(Viewport()->rect().contains(other.toRect()));
    const auto yellow = [](QRgb c) { return qBlue(c) + 40 < qGreen(c); };
    QVERIFY(Tinted(other.adjusted(2, 2, -2, -2), yellow) > 0.5);
    QCOMPARE(Tinted(OnViewport("second").adjusted(2, 2, -2, -2), yellow), 0.0);
    Bar()->Close();
    QCOMPARE(Tinted(other.adjusted(2, 2, -2, -2), yellow), 0.0);
}

// While the text is read page by page only the pages read can be selected: elsewhere a drag
// moves the view, and Ctrl+A takes what is read.
void TestSelection::onlyThePagesRead() {
    OpenAndRead(FPages);
    F_View->resize(700, 900);
    F_View->Zoom->SetDpi(50);
    QVERIFY(WaitForRunEnd(*FMain));
    F_View->Stack->SetOn(true);
    const QRectF second = OnViewport("second");
    const auto whole = Bar()->Text();
    Bar()->SetReading();
    Bar()->SetPartText(whole->First(1));
    QVERIFY(Bar()->Reading());
    Drag(QPointF(second.left() + 1, second.center().y()),
         QPointF(second.right() - 1, second.center().y()));
    QVERIFY(Selection().Selection().Empty());
    Key(Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(Selection().Text(), QString("first page words"));
}

// A page whose glyphs are out of place cannot be selected on, and says so once for the
// document; Ctrl+A still takes its text.
void TestSelection::pagesWithoutPlaces() {
    OpenAndRead(FSpread);
    const QPointF middle(Viewport()->width() / 2.0, 100);
    Drag(middle, middle + QPointF(80, 0));
    QVERIFY(Selection().Selection().Empty());
    QCOMPARE(F_View->L_Status->text(), TPageSelection::UnplacedText(1, 2));
    QCOMPARE(F_View->L_Status->text(),
             QString("Text cannot be selected on 1 of 2 pages: its places there are not known"));
    F_View->ShowStatus(QString());
    Drag(middle, middle + QPointF(80, 0));
    QCOMPARE(F_View->L_Status->text(), QString());
    Key(Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(Selection().Text(), QString("Spread words"));
    QCOMPARE(F_View->L_Status->text(), QString());
    // The next page is placed.
    F_View->B_NextClick();
    DoubleClick(OnViewport("plain").center());
    QCOMPARE(Selection().Text(), QString("Plain"));
}

void TestSelection::newFileClearsIt() {
    OpenAndRead(FLines);
    DoubleClick(OnViewport("quick").center());
    QCOMPARE(Selection().Text(), QString("quick"));
    OpenAndRead(FPages);
    QVERIFY(Selection().Selection().Empty());
    QVERIFY(F_View->Highlights->Selected().empty());
}

PSV_APP_TEST_MAIN(TestSelection)
#include "tst_selection.moc"
