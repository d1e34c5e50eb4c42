// Continuous pages on Qt's offscreen platform: the switch between the single page and the
// column of pages, the page label following the page most in view as the view scrolls
// across page ends, the keys and buttons that go to a page landing at its top, find
// scrolling to the match, pages taking their places as a run draws them, a zoom step, the
// fit and the turn in the column, and only the pages in view held.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/TextDocuments.h"
#include "support/Windows.h"

#include "app/FindBar.h"
#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/MatchOverlay.h"
#include "app/PageMenu.h"
#include "app/PageStack.h"
#include "app/View.h"

#include <QAction>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <memory>

using namespace testsupport;

namespace {

enum Means { WheelNotch, DownKey, ScrollBar };
enum Going { Next, Previous, PageDown, PageUp, Home, End, GoTo };

const std::vector<std::string> Labels = {"(i)", "(ii)", "1", "2", "3"};

void Wheel(QWidget* target, int notches) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

} // namespace

class TestContinuous : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void switches_data();
    void switches();
    void nextPageBelowWithTheGap();
    void labelFollowsTheView_data();
    void labelFollowsTheView();
    void goingToAPageLandsAtItsTop_data();
    void goingToAPageLandsAtItsTop();
    void findScrollsToTheMatch();
    void pagesTakeTheirPlacesAsDrawn();
    void fitWidthAndTurn();
    void zoomStepKeepsTheView();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    TPageStack& Stack() { return *F_View->Stack; }
    QScrollBar* Bar() { return F_View->ScrollBox1->verticalScrollBar(); }
    QWidget* Viewport() { return F_View->ScrollBox1->viewport(); }
    void Open(const QString& name) {
        FMain->OpenFile(Local(FDir.filePath(name)));
        QVERIFY(WaitForRunEnd(*FMain));
    }
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QApplication::setActiveWindow(F_View);
        QTest::keyClick(F_View, Qt::Key(key), modifiers);
    }
    // The column's height for `pages` pages as the store holds them.
    int ColumnHeight(int pages) {
        int height = 2 * TPageFrame::Margin + (pages - 1) * TPageStack::Gap;
        for (int n = 1; n <= pages; ++n)
            height += Gs().PageHeight(n);
        return height;
    }
    // The image control shows page n in its place, as the store holds it.
    bool ShowsInPlace(int n) {
        const auto page = Gs().GetPage(n);
        return Gs().CurrentPage == n && page &&
               F_View->Image->Picture()->Image() == page->Image() &&
               F_View->Image->geometry() == Stack().Slot(n);
    }
    // The places of pages the view shows.
    int PagesInView() {
        const QRect view(-F_View->ScrollContent->pos(), Viewport()->size());
        int count = 0;
        for (int n = 1; n <= Gs().PageCount(); ++n)
            count += Stack().Slot(n).intersects(view);
        return count;
    }
    // How far below the view's top page n's top is.
    int TopInView(int n) { return Stack().Slot(n).top() - Bar()->value(); }

    QTemporaryDir FDir;
    std::unique_ptr<TF_Main> FMain;
};

void TestContinuous::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    // Pages taller than the view, a bar of their own width along their left edge.
    WriteFile(FDir.filePath("labelled.ps"), MarkedPostScript(BarPages(5, 300, 400), Labels));
    WriteFile(FDir.filePath("words.ps"),
              textfixture::PlacedWords({textfixture::Lines({{"top", "of", "one"}}),
                                        textfixture::Lines({{"two"}}),
                                        {{72, 20, "bottom"}, {72, 500, "three"}},
                                        textfixture::Lines({{"four"}})}));
    // Pages that take a while each, so that a run is seen drawing them.
    WriteFile(FDir.filePath("slow.ps"),
              std::string("%!PS\n<< /PageSize [200 300] >> setpagedevice\n"
                          "1 1 100 { pop 0 1 300000 { pop } for 0 0 100 100 rectfill "
                          "showpage } for\n"));
}

void TestContinuous::init() {
    FMain = std::make_unique<TF_Main>();
    FMain->show();
    F_View->showNormal();
    F_View->resize(700, 400);
    F_View->show();
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
}

void TestContinuous::cleanup() {
    FMain.reset();
}

void TestContinuous::switches_data() {
    QTest::addColumn<bool>("byKey");
    QTest::newRow("key C") << true;
    QTest::newRow("the page menu's entry") << false;
}

void TestContinuous::switches() {
    QFETCH(bool, byKey);
    QAction* entry = F_View->PageMenu->Continuous;
    // The single page at start.
    QVERIFY(entry->isEnabled());
    QVERIFY(!entry->isChecked());
    QVERIFY(!Stack().On());
    Open("labelled.ps");
    const QSize single = F_View->ScrollContent->minimumSize();
    QCOMPARE(single.height(), Gs().PageHeight(1) + 2 * TPageFrame::Margin);
    Gs().GotoPage(3);
    F_View->UpdatePageLabel();
    const auto toggle = [&] {
        if (byKey)
            Key(Qt::Key_C);
        else
            entry->trigger();
    };
    toggle();
    QVERIFY(Stack().On());
    QVERIFY(entry->isChecked());
    QCOMPARE(F_View->ScrollContent->minimumHeight(), ColumnHeight(5));
    // The page shown stays, in its place, from its top.
    QVERIFY(ShowsInPlace(3));
    QCOMPARE(TopInView(3), TPageStack::Gap);
    for (int n = 2; n <= 5; ++n)
        QCOMPARE(Stack().Slot(n).top(), Stack().Slot(n - 1).bottom() + 1 + TPageStack::Gap);

    toggle();
    QVERIFY(!Stack().On());
    QVERIFY(!entry->isChecked());
    QCOMPARE(F_View->ScrollContent->minimumSize(), single);
    QCOMPARE(Gs().CurrentPage, 3);
    QCOMPARE(Bar()->value(), 0);
    QCOMPARE(F_View->Image->pos().y(), TPageFrame::Margin);
}

void TestContinuous::nextPageBelowWithTheGap() {
    // A window taller than a page.
    F_View->resize(700, 900);
    Open("labelled.ps");
    Key(Qt::Key_C);
    const QRect first = Stack().Slot(1), second = Stack().Slot(2);
    QVERIFY(second.top() < Viewport()->height());
    const auto pixel = [&](int x, int y) { return Drawn(Viewport()).pixel(x, y); };
    const QRgb margin = pixel(first.left() - 5, first.top() + 5);
    QCOMPARE(pixel(first.left() + 50, first.bottom() + TPageStack::Gap / 2), margin);
    // Page 2 comes from the store after the paint that showed its place; its bar is 20
    // points wide, page 1's 10.
    const int bar2 = 20 * 75 / 72;
    QTRY_COMPARE(pixel(second.left() + bar2 - 3, second.top() + 5), QRgb(0xff000000));
    QCOMPARE(pixel(second.left() + bar2 + 3, second.top() + 5), QRgb(0xffffffff));
    QCOMPARE(pixel(first.left() + bar2 - 3, first.bottom() - 5), QRgb(0xffffffff));
}

void TestContinuous::labelFollowsTheView_data() {
    QTest::addColumn<int>("means");
    QTest::newRow("the wheel") << int(WheelNotch);
    QTest::newRow("the Down key") << int(DownKey);
    QTest::newRow("the scroll bar") << int(ScrollBar);
}

void TestContinuous::labelFollowsTheView() {
    QFETCH(int, means);
    Open("labelled.ps");
    Key(Qt::Key_C);
    QCOMPARE(F_View->L_Page->text(), QString("i (1 of 5)"));
    const QStringList texts = {"i (1 of 5)", "ii (2 of 5)", "1 (3 of 5)", "2 (4 of 5)",
                               "3 (5 of 5)"};
    int step = 0;
    for (int guard = 0; guard < 1000 && Bar()->value() < Bar()->maximum(); ++guard) {
        const int before = Bar()->value();
        if (means == WheelNotch)
            Wheel(Viewport(), -1);
        else if (means == DownKey)
            Key(Qt::Key_Down);
        else
            Bar()->setValue(before + 25);
        // Smoothly, by the same step, across the page ends too.
        if (step == 0)
            step = Bar()->value() - before;
        QVERIFY(step > 0);
        QCOMPARE(Bar()->value(), std::min(before + step, Bar()->maximum()));
        const int n = Stack().PageMostInView();
        QVERIFY(ShowsInPlace(n));
        QCOMPARE(F_View->L_Page->text(), texts.at(n - 1));
        // Only the other pages in view are held.
        QCoreApplication::processEvents();
        QVERIFY(Stack().PicturesHeld() < std::size_t(PagesInView()));
    }
    QCOMPARE(Gs().CurrentPage, 5);
    // Back up, to the first page again.
    while (Bar()->value() > 0)
        Bar()->setValue(Bar()->value() - 100);
    QVERIFY(ShowsInPlace(1));
    QCOMPARE(F_View->L_Page->text(), texts.at(0));
}

void TestContinuous::goingToAPageLandsAtItsTop_data() {
    QTest::addColumn<int>("going");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::newRow(">>") << int(Next) << 2 << 3;
    QTest::newRow("<<") << int(Previous) << 3 << 2;
    QTest::newRow("Page Down") << int(PageDown) << 2 << 3;
    QTest::newRow("Page Up") << int(PageUp) << 2 << 1;
    QTest::newRow("Page Up to the page shown's own top") << int(PageUp) << 1 << 1;
    QTest::newRow("Home") << int(Home) << 4 << 1;
    QTest::newRow("End") << int(End) << 2 << 5;
    QTest::newRow("Go to Page, a label") << int(GoTo) << 1 << 3;
}

void TestContinuous::goingToAPageLandsAtItsTop() {
    QFETCH(int, going);
    QFETCH(int, from);
    QFETCH(int, to);
    Open("labelled.ps");
    Key(Qt::Key_C);
    // Inside page `from`, below its top.
    Bar()->setValue(Stack().Slot(from).top() + 60);
    QVERIFY(ShowsInPlace(from));
    DialogWatch watch;
    switch (going) {
    case Next:
        QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
        break;
    case Previous:
        QTest::mouseClick(F_View->B_Previous, Qt::LeftButton);
        break;
    case PageDown:
        Key(Qt::Key_PageDown);
        break;
    case PageUp:
        Key(Qt::Key_PageUp);
        break;
    case Home:
        Key(Qt::Key_Home);
        break;
    case End:
        Key(Qt::Key_End);
        break;
    case GoTo:
        watch.Expect([](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            QVERIFY(dialog);
            auto* edit = dialog->findChild<QLineEdit*>();
            QVERIFY(edit);
            edit->selectAll();
            QTest::keyClicks(edit, "1");
            QTest::keyClick(edit, Qt::Key_Return);
        });
        Key(Qt::Key_G, Qt::ControlModifier);
        QTRY_VERIFY(watch.AllHandled());
        break;
    }
    QVERIFY2(watch.Unexpected().isEmpty(), qPrintable(watch.Unexpected().join("; ")));
    QVERIFY(ShowsInPlace(to));
    QCOMPARE(TopInView(to), to == 1 ? TPageFrame::Margin : TPageStack::Gap);
    QCOMPARE(Stack().PageMostInView(), to);
}

void TestContinuous::findScrollsToTheMatch() {
    Open("words.ps");
    QTRY_VERIFY_WITH_TIMEOUT(F_View->FindBar->HasText(), 30000);
    Key(Qt::Key_C);
    F_View->FindBar->Open();
    QTest::keyClicks(F_View->FindBar->E_Find, "bottom");
    QTest::keyClick(F_View->FindBar->E_Find, Qt::Key_Return);
    QTRY_COMPARE(Gs().CurrentPage, 3);
    QVERIFY(ShowsInPlace(3));
    QCOMPARE(F_View->Highlights->Boxes().size(), std::size_t(1));
    const QRectF box = F_View->Highlights->OnImage(F_View->Highlights->Boxes().at(0));
    const QRect inView(F_View->Image->mapTo(Viewport(), box.topLeft().toPoint()),
                       box.size().toSize());
    QVERIFY(Viewport()->rect().contains(inView));
    // From there on the page shown follows the view again.
    Bar()->setValue(Stack().Slot(4).top());
    QVERIFY(ShowsInPlace(4));
}

void TestContinuous::pagesTakeTheirPlacesAsDrawn() {
    Key(Qt::Key_C);
    FMain->OpenFile(Local(FDir.filePath("slow.ps")));
    QTRY_VERIFY_WITH_TIMEOUT(Gs().PageCount() >= 3, 60000);
    QTRY_COMPARE(F_View->ScrollContent->minimumHeight(), ColumnHeight(Gs().PageCount()));
    QVERIFY(FMain->Running());
    // Read during the run: the page label follows the view there too.
    Bar()->setValue(Stack().Slot(2).top());
    QCOMPARE(Gs().CurrentPage, 2);
    const int drawn = Gs().PageCount();
    QTRY_VERIFY_WITH_TIMEOUT(Gs().PageCount() > drawn, 60000);
    QTRY_COMPARE(F_View->ScrollContent->minimumHeight(), ColumnHeight(Gs().PageCount()));
    QCOMPARE(Gs().CurrentPage, 2);
    QCOMPARE(TopInView(2), 0);
    FMain->B_StopClick();
    QVERIFY(WaitForRunEnd(*FMain));
}

void TestContinuous::fitWidthAndTurn() {
    Open("labelled.ps");
    Key(Qt::Key_C);
    Bar()->setValue(Stack().Slot(2).top() + 30);
    QVERIFY(ShowsInPlace(2));
    Key(Qt::Key_W);
    QVERIFY(WaitForRunEnd(*FMain));
    QTRY_VERIFY(ShowsInPlace(2));
    // Fitted beside the scroll bar, every page as wide; the view stays in page 2.
    QCOMPARE(F_View->ScrollBox1->horizontalScrollBar()->maximum(), 0);
    QVERIFY(F_View->Image->width() > Viewport()->width() - 2 * TPageFrame::Margin - 8);
    for (int n = 1; n <= 5; ++n)
        QCOMPARE(Stack().Slot(n).width(), F_View->Image->width());
    QCOMPARE(F_View->ScrollContent->minimumHeight(), ColumnHeight(5));
    QCOMPARE(Stack().PageMostInView(), 2);

    Key(Qt::Key_Right, Qt::ControlModifier);
    QVERIFY(WaitForRunEnd(*FMain));
    QTRY_VERIFY(ShowsInPlace(2));
    // Turned, each page lies on its side in its place.
    for (int n = 1; n <= 5; ++n)
        QCOMPARE(Stack().Slot(n).size(), QSize(Gs().PageHeight(n), Gs().PageWidth(n)));
    QCOMPARE(Stack().PageMostInView(), 2);
}

// Every page is scaled to its new size at once, the view staying on the part of the page it
// showed, until the run draws the pages at the new resolution.
void TestContinuous::zoomStepKeepsTheView() {
    Open("labelled.ps");
    Key(Qt::Key_C);
    Bar()->setValue(Stack().Slot(3).top() + 100);
    QVERIFY(ShowsInPlace(3));
    const int height = Stack().Slot(1).height();
    Key(Qt::Key_Plus, Qt::ControlModifier); // 75 to 100 dpi
    QVERIFY(F_View->Image->Scale() != 1);
    for (int n = 1; n <= 5; ++n)
        QVERIFY(std::abs(Stack().Slot(n).height() - height * 100 / 75) <= 1);
    QCOMPARE(Stack().PageMostInView(), 3);
    QVERIFY(std::abs(TopInView(3) + 100 * 100 / 75) <= 2);
    QVERIFY(WaitForRunEnd(*FMain));
    QTRY_VERIFY(ShowsInPlace(3));
    QCOMPARE(F_View->ScrollContent->minimumHeight(), ColumnHeight(5));
    QCOMPARE(Stack().PageMostInView(), 3);
}

PSV_APP_TEST_MAIN(TestContinuous)
#include "tst_continuous.moc"
