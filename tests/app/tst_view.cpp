// The viewer window: its controls, the page shown during and after a run, browsing, and
// rendering again at another resolution.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ProcessState.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/StatusLine.h"
#include "app/View.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>

#include <cmath>

using namespace testsupport;

namespace {

// Stops at the first pixel that is not pure white. The mask drops the alpha byte, so opaque white
// (0xffffffff) counts as blank, and an image of no size gives false. pixelsDrawn calls it so that
// two blank pictures cannot pass as a match.
bool HasInk(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != 0xffffff)
                return true;
    return false;
}

// The colours strictly between black and white: the levels at ink edges.
int EdgeLevels(const QImage& image) {
    // A set, so the result is the number of distinct colours and not of pixels: a picture with a
    // thousand pixels of one grey gives 1. Alpha is masked off before the test for black and
    // white, and an unsmoothed black and white page therefore gives 0.
    QSet<QRgb> levels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QRgb v = image.pixel(x, y) & 0xffffff; v != 0 && v != 0xffffff)
                levels.insert(v);
    return int(levels.size());
}

// Three pages of different sizes, each with a glyph and a slanted line.
QByteArray GlyphPages() {
    // The curves of the letters and the slanted line cross the pixel grid at many offsets, so a
    // smoothed rendering has partly covered pixels to show in EdgeLevels.
    return "%!PS\n/page {\n<< /PageSize [ 4 2 roll ] >> setpagedevice\n"
           "/Times-Roman findfont 24 scalefont setfont 6 8 moveto (Ag) show\n"
           "1 setlinewidth 50 4 moveto 90 30 lineto stroke showpage\n} def\n"
           "200 100 page 180 36 page 151 97 page\n";
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
  public:
    // Qt drops a destroyed QObject from the filters it was installed as, so a counter on a test's
    // stack may go before the widget it watches.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int Paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++Paints;
        // The event goes on to the widget. Returning true would swallow it, and the paint being
        // counted would not take place.
        return false;
    }
};

} // namespace

// Qt Test calls init before and cleanup after each test function, and for each data row of one, so
// every row starts with a new main window and viewer at 75dpi. A test opens a file, waits for its
// run to end, works the controls as a user would, and compares what the viewer shows with the
// pages that Gs() holds.
class TestViewer : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void creation();
    void maximizedWhenFirstShown();
    void focusOrder();
    void threePageFile();
    void browse_data();
    void browse();
    void repaintsOnPageChange();
    void labelCountsUpDuringRun_data();
    void labelCountsUpDuringRun();
    void controlsDuringRun_data();
    void controlsDuringRun();
    void smoothToggle_data();
    void smoothToggle();
    void resolutionChange_data();
    void resolutionChange();
    void fewerPagesKeepView_data();
    void fewerPagesKeepView();
    void noPagesThenResolution_data();
    void noPagesThenResolution();
    void failedRerender();
    void pageTooLarge();
    void pixelsDrawn_data();
    void pixelsDrawn();
    void scrollsLargePage();
    void statusLineNeverCut_data();
    void statusLineNeverCut();

  private:
    // Belongs to the window made in init, so the reference is good only until cleanup deletes
    // FMain.
    TGhostScript& Gs() { return *FMain->GhostScript; }
    // Opens the file and waits for its run to end.
    void Open(const QString& path) {
        FMain->OpenFile(Local(path));
        // QVERIFY in a helper returns from the helper only. The failure is recorded, but the
        // calling test goes on with its next line.
        QVERIFY(WaitForRunEnd(*FMain));
    }
    // Picks item `index` of CB_Res from its drop-down list, as the user does.
    void PickResolution(int index);
    // Clicks CB_Smooth and waits for the run it starts.
    void ClickSmooth();
    void ClickNext(int times);
    QSize PageSize(int n) {
        const auto page = Gs().GetPage(n);
        // Without page n this is an invalid size, which equals no real page's size. Two missing
        // pages do compare equal, so a test should also check the page count.
        return page ? QSize(page->Width(), page->Height()) : QSize();
    }
    // The view shows page n: the image has its size and the view bitmap its picture.
    bool Shows(int n) {
        const auto page = Gs().GetPage(n);
        // A missing page gives false before anything is dereferenced. The pictures are compared by
        // their pixels, so a picture left over from another page of the same size still fails.
        return page && F_View->Image->size() == QSize(page->Width(), page->Height()) &&
               F_View->Image->Picture()->Image() == page->Image();
    }

    QTemporaryDir FDir;
    // Written once in initTestCase and shared by the tests, so no test may change or delete it.
    // Those that rewrite or remove their input make a file of their own.
    QString FThree;
    // Owned here: made in init, deleted in cleanup. F_View is its child widget, so it goes along
    // with it.
    TF_Main* FMain = nullptr;
    // Pages reported since init, over all runs of the test. A test that cares about one run takes
    // the value before it and compares the difference.
    int FPageEvents = 0;
    int FResizes = 0;
    // Both hooks may capture a test's locals by reference. They outlive the test function, so init
    // empties them before the next window can start a run.
    std::function<void(int)> FBeforePage; // inside the page handler, before the window's
    std::function<void(int)> FAfterPage;  // and after it
};

void TestViewer::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FThree = FDir.filePath("three.ps");
    WriteFile(FThree, PostScript(ThreePages()));
}

void TestViewer::init() {
    // Comes before the window is made, so that TF_Main is not built on what the row before left
    // behind in the process.
    ResetProcessState();
    FMain = new TF_Main;
    FMain->show();
    FPageEvents = 0;
    FResizes = 0;
    FBeforePage = nullptr;
    FAfterPage = nullptr;
    // Watch the window's own handlers at work without changing what they do.
    const TgsPageGeneratedEvent pageHandler = Gs().OnPageGenerated();
    // The window's handler is fetched first and captured by value. Asking Gs() for it inside the
    // lambda would return the lambda itself, which would then call itself without end.
    Gs().SetOnPageGenerated([this, pageHandler](int page) {
        // Counted before either hook runs, so a hook sees a count that includes its own page.
        ++FPageEvents;
        if (FBeforePage)
            FBeforePage(page);
        pageHandler(page);
        if (FAfterPage)
            FAfterPage(page);
    });
    const TNotifyEvent resizeHandler = Gs().OnResizePage();
    Gs().SetOnResizePage([this, resizeHandler](TGhostScript* sender) {
        ++FResizes;
        resizeHandler(sender);
    });
    // Comes after both handlers are replaced, so it finds the counting ones in place. cleanup then
    // expects that no call was counted off the thread.
    CheckHandlerThreads(Gs());
}

void TestViewer::cleanup() {
    QCOMPARE(OffThreadCalls(), 0);
    delete FMain;
    FMain = nullptr;
}

// Goes through the popup list because a choice made there is reported even when the item is
// already the current one. Setting the combo box's index to the value it has would signal nothing,
// and the "resolution in force" row of resolutionChange needs a run.
void TestViewer::PickResolution(int index) {
    QComboBox* combo = F_View->CB_Res;
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    // Only moves the highlight in the list. The Return key that follows makes the choice, closes
    // the list and starts the run.
    list->setCurrentIndex(combo->model()->index(index, 0));
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(WaitForRunEnd(*FMain));
}

void TestViewer::ClickSmooth() {
    QTest::mouseClick(F_View->CB_Smooth, Qt::LeftButton);
    // The click toggles the box, so the run waited for is drawn with the opposite setting of the
    // one before.
    QVERIFY(WaitForRunEnd(*FMain));
}

void TestViewer::ClickNext(int times) {
    // From page 1, ClickNext(page - 1) arrives at `page`, and for page 1 it clicks nothing. Clicks
    // past the last page leave it shown, as the browse rows check.
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
}

void TestViewer::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QSize>("size"); // -1: laid out, not set

    // In these rows -1 means that the value is not checked. Here the height must be 33 while the
    // width is left to the layout.
    QTest::newRow("Panel1") << "Panel1" << QByteArray("QWidget") << "" << QPoint(0, 0)
                            << QSize(-1, 33);
    QTest::newRow("CB_Smooth") << "CB_Smooth" << QByteArray("QCheckBox") << "Smooth"
                               << QPoint(10, 8) << QSize(-1, -1);
    QTest::newRow("B_Previous") << "B_Previous" << QByteArray("QPushButton") << "<<"
                                << QPoint(142, 3) << QSize(75, 25);
    QTest::newRow("L_Page") << "L_Page" << QByteArray("QLabel") << "" << QPoint(246, 9)
                            << QSize(-1, -1);
    QTest::newRow("B_Next") << "B_Next" << QByteArray("QPushButton") << ">>" << QPoint(324, 3)
                            << QSize(75, 25);
    QTest::newRow("Label1") << "Label1" << QByteArray("QLabel") << "Resolution:" << QPoint(427, 10)
                            << QSize(-1, -1);
    QTest::newRow("CB_Res") << "CB_Res" << QByteArray("QComboBox") << "75dpi" << QPoint(483, 6)
                            << QSize(116, -1);
    QTest::newRow("ScrollBox1") << "ScrollBox1" << QByteArray("QScrollArea") << "" << QPoint(0, 33)
                                << QSize(-1, -1);
    // Centred in the view (centresPage).
    QTest::newRow("Image") << "Image" << QByteArray("TImage") << "" << QPoint(-1, -1)
                           << QSize(597, 465);
    // The bar lies along the bottom edge of the 541 pixel high window: 541 - 16 puts its top at
    // 525, and it spans the full width of 625.
    QTest::newRow("pb") << "pb" << QByteArray("QProgressBar") << "" << QPoint(0, 541 - 16)
                        << QSize(625, 16);
}

void TestViewer::controls() {
    QFETCH(QString, name);
    QFETCH(QByteArray, kind);
    QFETCH(QString, text);
    QFETCH(QPoint, pos);
    QFETCH(QSize, size);

    // The window has not been shown yet, so its layout may still be waiting to run. Without this
    // the positions read below could be those from before it.
    F_View->layout()->activate();
    auto* control = F_View->findChild<QWidget*>(name);
    QVERIFY2(control, qPrintable(name));
    // inherits() goes by the class names in Qt's meta-objects, while dynamic_cast asks for the C++
    // type itself. TImage is looked up the second way, the Qt classes the first.
    QVERIFY(kind == "TImage" ? dynamic_cast<TImage*>(control) != nullptr : control->inherits(kind));
    // At most one of these casts succeeds for a control, so its text is read by the getter of its
    // own class. For a control of another kind, such as the scroll area, the text column is not
    // checked.
    if (auto* button = qobject_cast<QPushButton*>(control))
        QCOMPARE(button->text(), text);
    if (auto* label = qobject_cast<QLabel*>(control))
        QCOMPARE(label->text(), text);
    if (auto* combo = qobject_cast<QComboBox*>(control))
        QCOMPARE(combo->currentText(), text);
    if (auto* check = qobject_cast<QCheckBox*>(control)) {
        QCOMPARE(check->text(), text);
        QVERIFY(!check->isChecked());
        // The check box has no fixed width, so what matters is that its text, however wide the
        // font makes it, ends before "<<" begins.
        QVERIFY(control->geometry().right() < F_View->B_Previous->x());
    }
    if (pos != QPoint(-1, -1))
        QCOMPARE(control->pos(), pos);
    if (size.width() >= 0)
        QCOMPARE(control->width(), size.width());
    if (size.height() >= 0)
        QCOMPARE(control->height(), size.height());
}

void TestViewer::creation() {
    QVERIFY(F_View);
    QCOMPARE(F_View->objectName(), QString("F_View"));
    QCOMPARE(F_View->windowTitle(), QString("Viewer"));
    QVERIFY(!F_View->isVisible());
    QVERIFY(F_View->isWindow());
    QCOMPARE(F_View->parentWidget(), FMain);
    // The window state is already maximized here, but the window is still hidden, so its geometry
    // is the one it was created with.
    QCOMPARE(F_View->geometry(), QRect(232, 111, 625, 541));
    QVERIFY(F_View->windowState() & Qt::WindowMaximized);
    QCOMPARE(F_View->font().pixelSize(), 11);
    // Each text fits in its place.
    QVERIFY(F_View->Label1->geometry().right() < F_View->CB_Res->x());
    // The label starts at x 427 and the list at 483, which leaves 56 pixels for the text.
    QVERIFY(F_View->Label1->fontMetrics().horizontalAdvance("Resolution:") <= 483 - 427);

    QComboBox* res = F_View->CB_Res;
    QStringList items;
    for (int i = 0; i < res->count(); ++i)
        items << res->itemText(i);
    QCOMPARE(items, QStringList(
                        {"50dpi", "75dpi", "150dpi", "300dpi", "600dpi", "Fit width", "Fit page"}));
    QCOMPARE(res->currentIndex(), 1);
    QVERIFY(!res->isEditable());

    // The scroll box fills the space between the panel and the progress bar.
    F_View->layout()->activate();
    QCOMPARE(F_View->ScrollBox1->geometry().top(), F_View->Panel1->geometry().bottom() + 1);
    QCOMPARE(F_View->ScrollBox1->geometry().bottom(), F_View->pb->geometry().top() - 1);
    QVERIFY(F_View->ScrollBox1->isAncestorOf(F_View->Image));
    QCOMPARE(F_View->pb->minimum(), 0);
    QCOMPARE(F_View->pb->maximum(), 2000);
    QCOMPARE(F_View->pb->value(), 0);
    QVERIFY(F_View->Image->Picture()->Empty());
    // The interpreter object and the image control share one picture object, so what is drawn into
    // the view bitmap is what the window shows.
    QCOMPARE(Gs().ViewBitmap(), F_View->Image->Picture());

    // Selecting 75dpi at creation rendered nothing.
    QCOMPARE(FPageEvents, 0);
    // The debug memo holds a single empty line, so no run has written to it either.
    QCOMPARE(Lines(FMain->M_Debug), QStringList({""}));
    QCOMPARE(Gs().Resolution(), 75);
    QVERIFY(!Gs().Active());
}

void TestViewer::maximizedWhenFirstShown() {
    Open(FThree);
    QVERIFY(F_View->isVisible());
    QVERIFY(F_View->windowState() & Qt::WindowMaximized);
    QTRY_VERIFY(F_View->isActiveWindow());

    // The user restores and closes it: the next run shows it again as the user left it.
    F_View->setWindowState(Qt::WindowNoState);
    // Closing hides the window and does not destroy it, so F_View can still be used below and
    // keeps its state.
    F_View->close();
    QVERIFY(!F_View->isVisible());
    FMain->activateWindow();
    // The main window has to be in front first. Otherwise the last check could pass without the
    // second run having raised the viewer.
    QTRY_VERIFY(FMain->isActiveWindow());
    Open(FThree);
    QVERIFY(F_View->isVisible());
    QCOMPARE(F_View->windowState(), Qt::WindowNoState);
    QTRY_VERIFY(F_View->isActiveWindow()); // brought to the front again
}

void TestViewer::focusOrder() {
    // Of the controls the window shows: the find bar's are hidden until it is opened.
    QList<QWidget*> chain;
    // The focus chain is a ring, so the walk ends when it is back at F_View. The chain can also
    // hold widgets of other windows, hence the window() check. isVisibleTo is asked because the
    // viewer itself is still hidden, which would make isVisible false for every control.
    for (QWidget* w = F_View->nextInFocusChain(); w != F_View; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->window() == F_View && w->isVisibleTo(F_View))
            chain << w;
    QCOMPARE(chain, QList<QWidget*>(
                        {F_View->CB_Smooth, F_View->B_Previous, F_View->B_Next, F_View->CB_Res}));

    Open(FThree);
    F_View->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(F_View));
    F_View->B_Previous->setFocus();
    // Starts after "<<" and goes once round: past the last control, CB_Res, Tab comes back to
    // CB_Smooth and ends where it began.
    const QList<QWidget*> expected = {F_View->B_Next, F_View->CB_Res, F_View->CB_Smooth,
                                      F_View->B_Previous};
    for (QWidget* next : expected) {
        // The key goes to whichever widget has the focus now, which changes with each turn of the
        // loop.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void TestViewer::threePageFile() {
    Open(FThree);
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(Gs().CurrentPage, 1);
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
    QVERIFY(Shows(1));
    // Three sizes, so a page change always shows in the image.
    QVERIFY(PageSize(1) != PageSize(2) && PageSize(2) != PageSize(3));
}

void TestViewer::browse_data() {
    QTest::addColumn<QString>("clicks"); // n: ">>", p: "<<"
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("resizes");

    // The last column counts real page changes, not clicks. For "nnp" the pages go 1, 2, 3, 2,
    // which is three changes; for "npp" they go 1, 2, 1 and the last click does nothing, which is
    // two.
    QTest::newRow(">>") << "n" << 2 << "2 of 3" << 1;
    QTest::newRow(">> twice") << "nn" << 3 << "3 of 3" << 2;
    QTest::newRow(">> once more on the last page") << "nnn" << 3 << "3 of 3" << 2;
    QTest::newRow("<< on page 1") << "p" << 1 << "1 of 3" << 0;
    QTest::newRow(">> twice, <<") << "nnp" << 2 << "2 of 3" << 3;
    QTest::newRow("back to page 1, then << again") << "npp" << 1 << "1 of 3" << 2;
}

void TestViewer::browse() {
    QFETCH(QString, clicks);
    QFETCH(int, page);
    QFETCH(QString, label);
    QFETCH(int, resizes);

    Open(FThree);
    // Opening the file may resize the image as well, so counting starts only once page 1 is shown.
    FResizes = 0;
    for (const QChar click : clicks)
        QTest::mouseClick(click == 'n' ? F_View->B_Next : F_View->B_Previous, Qt::LeftButton);

    QCOMPARE(Gs().CurrentPage, page);
    QCOMPARE(F_View->L_Page->text(), label);
    QCOMPARE(FResizes, resizes);
    QVERIFY(Shows(page));
}

void TestViewer::repaintsOnPageChange() {
    Open(FThree);
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
    PaintCounter counter(F_View->Image);
    // Lets paints still pending from showing the window happen now. They would otherwise arrive
    // after the counter is set to zero and be taken for the page change.
    QCoreApplication::processEvents();
    counter.Paints = 0;
    ClickNext(1);
    QTRY_VERIFY(counter.Paints > 0);
}

void TestViewer::labelCountsUpDuringRun_data() {
    QTest::addColumn<int>("clickAfter"); // ">>" clicked while this page is handled; 0: none
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("page");

    // Each label is noted before the click of its page event. With a click at page 2 the second
    // entry is therefore still "1 of 2", and the third is "2 of 3".
    QTest::newRow("no clicks") << 0 << QStringList{"1 of 1", "1 of 2", "1 of 3"} << 1;
    QTest::newRow(">> after page 2 arrived") << 2 << QStringList{"1 of 1", "1 of 2", "2 of 3"} << 2;
    // With one page captured there is no next page to go to, so the click is lost: it is not kept
    // for when page 2 arrives.
    QTest::newRow(">> with only page 1 captured")
        << 1 << QStringList{"1 of 1", "1 of 2", "1 of 3"} << 1;
}

void TestViewer::labelCountsUpDuringRun() {
    QFETCH(int, clickAfter);
    QFETCH(QStringList, labels);
    QFETCH(int, page);

    QStringList seen;
    QList<bool> shown;
    // The label itself changes once a batch of page events: what it is to show at its end.
    FAfterPage = [&](int p) {
        // Built from the page and the count that Gs() has at this moment, since L_Page may not
        // have caught up yet. The label's own text is compared once the run is over.
        seen << QString::number(Gs().CurrentPage) + " of " + QString::number(Gs().PageCount());
        shown << Shows(Gs().CurrentPage);
        // The window is free between pages: a click there works on the pages so far.
        if (p == clickAfter)
            QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
    };
    Open(FThree);

    QCOMPARE(seen, labels);
    QCOMPARE(F_View->L_Page->text(), labels.last());
    QCOMPARE(shown, QList<bool>({true, true, true}));
    QCOMPARE(Gs().CurrentPage, page);
    QVERIFY(Shows(page));
}

void TestViewer::controlsDuringRun_data() {
    QTest::addColumn<QString>("start"); // what starts the run watched
    QTest::newRow("Open File run") << "open";
    QTest::newRow("resolution run") << "resolution";
    QTest::newRow("smooth run") << "smooth";
}

void TestViewer::controlsDuringRun() {
    QFETCH(QString, start);
    const bool openFile = start == "open";
    if (!openFile)
        Open(FThree);

    QList<bool> button1, res, smooth, previous, next, stop;
    // Set after the preparing Open, so the lists hold the three pages of the watched run only. It
    // runs ahead of the window's handler, and so records the controls as the run has them when a
    // page arrives.
    FBeforePage = [&](int) {
        button1 << FMain->Button1->isEnabled();
        res << F_View->CB_Res->isEnabled();
        smooth << F_View->CB_Smooth->isEnabled();
        previous << F_View->B_Previous->isEnabled();
        next << F_View->B_Next->isEnabled();
        stop << FMain->B_Stop->isEnabled();
    };
    const int before = FPageEvents;
    DialogWatch watch;
    if (openFile)
        Open(FThree);
    else if (start == "resolution")
        PickResolution(2);
    else
        ClickSmooth();

    // One entry for each page of the file, so a control that changes state halfway through the run
    // fails the comparison too.
    const QList<bool> off = {false, false, false};
    const QList<bool> on = {true, true, true};
    // They stop the run and start their own.
    QCOMPARE(button1, on);
    QCOMPARE(res, on);
    QCOMPARE(smooth, on);
    QCOMPARE(stop, on);
    // During a re-render the pages "<<" and ">>" would show are being replaced.
    QCOMPARE(previous, openFile ? on : off);
    QCOMPARE(next, openFile ? on : off);
    QCOMPARE(FPageEvents - before, 3);
    QCOMPARE(watch.Unexpected(), QStringList());
    // After the run everything is usable again whatever started it, except Stop, which has nothing
    // left to stop.
    QVERIFY(FMain->Button1->isEnabled());
    QVERIFY(F_View->CB_Res->isEnabled());
    QVERIFY(F_View->CB_Smooth->isEnabled());
    QVERIFY(F_View->B_Previous->isEnabled());
    QVERIFY(F_View->B_Next->isEnabled());
    QVERIFY(!FMain->B_Stop->isEnabled());
}

void TestViewer::smoothToggle_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("index");
    QTest::newRow("page 2 at 75dpi") << 2 << 1;
    QTest::newRow("page 3 at 150dpi") << 3 << 2;
    QTest::newRow("page 1 at 300dpi") << 1 << 3;
}

// Checking renders the file again, smoothed, and comes back to the page; unchecking
// brings back the plain pages.
void TestViewer::smoothToggle() {
    QFETCH(int, page);
    QFETCH(int, index);

    const QString path = FDir.filePath("glyphs.ps");
    WriteFile(path, GlyphPages());
    // Opens at 75dpi, item 1 of the list, so the rows for that resolution need no run of their own
    // here.
    Open(path);
    if (index != 1)
        PickResolution(index);
    ClickNext(page - 1);
    // A copy with its own pixels, because the page it comes from is replaced by the two runs
    // below.
    const QImage plain = Gs().GetPage(page)->Image().copy();
    const QString label = F_View->L_Page->text();
    const int dpi = Gs().Resolution();
    // Makes sure the plain page has no levels between black and white. The count of at least 3
    // further down would otherwise say nothing about smoothing.
    QCOMPARE(EdgeLevels(plain), 0);

    DialogWatch watch;
    // The box starts unchecked in a new window, so the first click checks it and the second
    // unchecks it.
    for (const bool on : {true, false}) {
        const int before = FPageEvents;
        ClickSmooth();
        QCOMPARE(F_View->CB_Smooth->isChecked(), on);
        QCOMPARE(Gs().Smooth(), on);
        QCOMPARE(FPageEvents - before, 3);
        QCOMPARE(Gs().CurrentPage, page);
        QVERIFY(Shows(page));
        QCOMPARE(PageSize(page), plain.size());
        QCOMPARE(Gs().Resolution(), dpi);
        QCOMPARE(F_View->L_Page->text(), label);
        QCOMPARE(Drawn(F_View->Image), Gs().GetPage(page)->Image());
        // A pixel averaged from 2 x 2 samples can have one, two or three of the four inked, which
        // are the three levels in between. None or all four give white or black, which EdgeLevels
        // leaves out.
        if (on)
            QVERIFY(EdgeLevels(Gs().GetPage(page)->Image()) >= 3); // a 2 x 2 box gives 3
        else
            QCOMPARE(Gs().GetPage(page)->Image(), plain);
    }
    QCOMPARE(watch.Unexpected(), QStringList());
}

void TestViewer::resolutionChange_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("dpi");

    QTest::newRow("150dpi on page 2") << 2 << 2 << 150;
    QTest::newRow("the resolution in force") << 2 << 1 << 75;
    QTest::newRow("50dpi on page 3") << 3 << 0 << 50;
    QTest::newRow("600dpi on page 1") << 1 << 4 << 600;
}

void TestViewer::resolutionChange() {
    QFETCH(int, page);
    QFETCH(int, index);
    QFETCH(int, dpi);

    Open(FThree);
    ClickNext(page - 1);
    const QSize oldSize = PageSize(page);
    const QString label = F_View->L_Page->text();
    const int before = FPageEvents;
    QList<QSize> viewDuringRun;
    // Read after the window's handler has run for the page, so a handler that already put the new
    // page into the view would show here as a changed size.
    FAfterPage = [&](int) { viewDuringRun << F_View->Image->Picture()->Image().size(); };
    DialogWatch watch;
    PickResolution(index);

    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(FPageEvents - before, 3); // the whole file again, also at the same resolution
    // Until the run is over the view keeps the picture it had.
    QCOMPARE(viewDuringRun, QList<QSize>({oldSize, oldSize, oldSize}));
    QCOMPARE(Gs().Resolution(), dpi);
    QCOMPARE(F_View->CB_Res->currentIndex(), index);
    QCOMPARE(Gs().CurrentPage, page);
    QVERIFY(Shows(page));
    const PageSpec shape = ThreePages()[std::size_t(page - 1)];
    // Page sizes are in points, 72 to the inch, and the result is rounded to the nearest pixel:
    // 100 points at 75dpi are 104.17, so 104 pixels.
    QCOMPARE(PageSize(page), QSize(int(std::lround(*shape.Width * dpi / 72.0)),
                                   int(std::lround(*shape.Height * dpi / 72.0))));
    QCOMPARE(Drawn(F_View->Image), Gs().GetPage(page)->Image());
    // The number of pages and the page shown are the same as before the run, so the label reads
    // the same.
    QCOMPARE(F_View->L_Page->text(), label);
    QVERIFY(FMain->Finished());
    QVERIFY(!Gs().Active());
}

void TestViewer::fewerPagesKeepView_data() {
    QTest::addColumn<int>("pages");
    QTest::addColumn<int>("page");
    QTest::newRow("one page left, page 3 shown") << 1 << 3;
    QTest::newRow("no page left, page 2 shown") << 0 << 2;
}

void TestViewer::fewerPagesKeepView() {
    QFETCH(int, pages);
    QFETCH(int, page);

    const QString path = FDir.filePath("shrinking.ps");
    WriteFile(path, PostScript(ThreePages()));
    Open(path);
    ClickNext(page - 1);
    // Copied along with the size and the label before the re-render, to show that none of the
    // three changes when the page has no successor.
    const QImage picture = F_View->Image->Picture()->Image().copy();
    const QSize size = F_View->Image->size();
    const QString label = F_View->L_Page->text();

    auto fewer = ThreePages();
    fewer.resize(std::size_t(pages));
    // The file is rewritten under the same path, so rendering again at another resolution reads
    // the shorter version.
    WriteFile(path, PostScript(fewer));
    const int before = FPageEvents;
    PickResolution(2);

    QCOMPARE(FPageEvents - before, pages);
    QCOMPARE(Gs().PageCount(), pages);
    // Page 3 of a file that now has one page cannot be shown again, and no other page is put in
    // its place. The current page is 0, while the label still reads "3 of 3".
    QCOMPARE(Gs().CurrentPage, 0);
    QCOMPARE(F_View->L_Page->text(), label);
    QCOMPARE(F_View->Image->size(), size);
    QCOMPARE(F_View->Image->Picture()->Image(), picture);
    QCOMPARE(Drawn(F_View->Image), picture);
}

void TestViewer::noPagesThenResolution_data() {
    QTest::addColumn<bool>("pagesBefore"); // a three-page file was open before
    QTest::newRow("first file") << false;
    QTest::newRow("after a three-page file") << true;
}

// A file that draws no page leaves the view empty, and so does rendering it again at
// another resolution: no page arrives, no page is current, the picture and the label stay.
void TestViewer::noPagesThenResolution() {
    QFETCH(bool, pagesBefore);
    if (pagesBefore)
        Open(FThree);
    const QString path = FDir.filePath("no pages.ps");
    // Draws a line but has no showpage, so the run ends normally without reporting a page.
    WriteFile(path, "%!PS\n0 0 moveto 10 10 lineto stroke\n");
    DialogWatch watch;
    Open(path);
    QVERIFY(FMain->Finished());
    const QImage picture = F_View->Image->Picture()->Image().copy();
    const QSize size = F_View->Image->size();
    const QString label = F_View->L_Page->text();
    // A new file never shows the previous file's page.
    QCOMPARE(label, QString("0 of 0"));
    QVERIFY(picture.isNull());
    // 0 in the first row and 3 in the second, where the earlier file has already reported its
    // pages. Only the difference matters.
    const int before = FPageEvents;

    PickResolution(2);

    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(FPageEvents, before);
    QCOMPARE(Gs().Resolution(), 150);
    QCOMPARE(Gs().PageCount(), 0);
    QCOMPARE(Gs().CurrentPage, 0);
    QCOMPARE(F_View->L_Page->text(), label);
    QCOMPARE(F_View->Image->size(), size);
    QCOMPARE(F_View->Image->Picture()->Image(), picture);
    QVERIFY(FMain->Finished());
    QVERIFY(!Gs().Active());
}

void TestViewer::failedRerender() {
    const QString path = FDir.filePath("deleted later.ps");
    WriteFile(path, PostScript(ThreePages()));
    Open(path);
    ClickNext(1);
    const QImage picture = F_View->Image->Picture()->Image().copy();
    const QString label = F_View->L_Page->text();
    QVERIFY(QFile::remove(path));

    DialogWatch watch;
    BoxSeen box;
    // Has to be in place before the resolution is picked, because the box comes up during that
    // call, while PickResolution is still waiting for the run.
    watch.Expect(ReadMessageBox(&box));
    PickResolution(2);

    QVERIFY(box.Seen);
    QCOMPARE(box.Text, "File " + path + " does not exist.");
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QVERIFY(!Gs().Active());
    QCOMPARE(Gs().Resolution(), 150); // stays in force, and the list still shows it
    QCOMPARE(F_View->CB_Res->currentText(), QString("150dpi"));
    QCOMPARE(F_View->L_Page->text(), label);
    QCOMPARE(F_View->Image->Picture()->Image(), picture);
    QVERIFY(FMain->Button1->isEnabled());
    QVERIFY(F_View->CB_Res->isEnabled());

    // Both windows go on working: the file is back, another resolution renders it, and
    // ">>" starts again from page 1 (the failed run had cleared the pages).
    WriteFile(path, PostScript(ThreePages()));
    PickResolution(1);
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(Gs().Resolution(), 75);
    // The failed run left no page current and the new run does not choose one, so CurrentPage is 0
    // at this point. One click takes it to 1, where after an ordinary Open it would lead to page
    // 2.
    ClickNext(1);
    QCOMPARE(Gs().CurrentPage, 1);
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
    QVERIFY(Shows(1));
    QCOMPARE(watch.Unexpected(), QStringList());
}

void TestViewer::pageTooLarge() {
    // Page 2 asks for far more pixels than any memory holds.
    const QString path = FDir.filePath("huge.ps");
    // 200000 points at 75dpi are 200000 * 75 / 72 = 208333.3, which is the 208333 in the message
    // expected below.
    WriteFile(path, PostScript({ThreePages()[0], {200000, 200000, {Mark{}}}, ThreePages()[2]}));
    DialogWatch watch;
    BoxSeen box;
    watch.Expect(ReadMessageBox(&box));
    Open(path);

    QVERIFY(box.Seen);
    QCOMPARE(box.Text, QString("Page 2 is too large to display (208333 x 208333 pixels)."));
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(watch.Unexpected(), QStringList());
    // The refused page leaves the run not finished in this sense, even though all three pages were
    // reported and the interpreter is no longer active.
    QVERIFY(!FMain->Finished());
    QVERIFY(!Gs().Active());
    // The library draws the refused page at the size of the page before, and goes on.
    QCOMPARE(FPageEvents, 3);
    QCOMPARE(Gs().PageCount(), 3);
    QCOMPARE(PageSize(2), PageSize(1));
    QCOMPARE(PageSize(3), QSize(104, 125));
    QCOMPARE(Gs().CurrentPage, 1); // the first page is in view from the start
    QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
    QVERIFY(Shows(1));
    QVERIFY(FMain->Button1->isEnabled());
    QVERIFY(F_View->CB_Res->isEnabled());

    // A good file opened in the same window then shows its pages as usual, so nothing of the
    // refused page carries over.
    Open(FThree);
    QCOMPARE(Gs().PageCount(), 3);
    QVERIFY(Shows(1));
}

void TestViewer::pixelsDrawn_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("index");
    QTest::newRow("page 1 at 75dpi") << 1 << 1;
    QTest::newRow("page 2 at 75dpi") << 2 << 1;
    QTest::newRow("page 3 at 75dpi") << 3 << 1;
    QTest::newRow("page 1 at 300dpi, larger than the view") << 1 << 3;
}

void TestViewer::pixelsDrawn() {
    QFETCH(int, page);
    QFETCH(int, index);

    Open(FThree);
    ClickNext(page - 1);
    if (index != 1)
        PickResolution(index);
    const QImage drawn = Drawn(F_View->Image);
    // Compares what the control paints with the stored page, where Shows() compares only the
    // picture the control holds.
    QCOMPARE(drawn, Gs().GetPage(page)->Image());
    QVERIFY(HasInk(drawn));
}

void TestViewer::scrollsLargePage() {
    Open(FThree);
    PickResolution(4);
    QScrollArea* box = F_View->ScrollBox1;
    // Larger than the view: a margin of 10 all round, scrolled.
    QCOMPARE(F_View->Image->pos(), QPoint(10, 10));
    // The margin of 10 on each side adds 20 to the width and 20 to the height of the scrolled
    // widget.
    QCOMPARE(box->widget()->size(), F_View->Image->size() + QSize(20, 20));
    QVERIFY(box->horizontalScrollBar()->maximum() > 0);
    QVERIFY(box->verticalScrollBar()->maximum() > 0);

    // Smaller: in the middle of the view, nothing to scroll.
    PickResolution(0);
    QCOMPARE(box->widget()->size(), box->viewport()->size());
    const QPoint off = F_View->Image->geometry().center() - box->viewport()->rect().center();
    // Centres are whole pixels, so an odd difference between the page and the viewport can put
    // them one apart.
    QVERIFY2(std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1, "not in the middle");
    QCOMPARE(box->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(box->verticalScrollBar()->maximum(), 0);
}

void TestViewer::statusLineNeverCut_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ownLine");
    QTest::addColumn<bool>("shortened");
    const QString stopped = "Stopped: 3 pages kept.";
    const QString long_ = "The interpreter stopped unexpectedly (signal 9, killed) while drawing "
                          "page 4; pages 1 to 3 are kept.";
    QTest::newRow("short, wide window") << 1400 << stopped << false << false;
    // At a width of 625 the list ends at 483 + 116 = 599. The 26 pixels right of it are too few
    // even for the short text, so that goes on a line of its own as well.
    QTest::newRow("short, the window's first size") << 625 << stopped << true << false;
    QTest::newRow("long, wide window") << 1400 << long_ << false << false;
    QTest::newRow("long, the window's first size") << 625 << long_ << true << false;
    QTest::newRow("longer, the window's first size") << 625 << long_ + " " + long_ << true << true;
    QTest::newRow("long, a narrow window") << 300 << long_ << true << true;
}

// The whole status is there to read at any width: on its line right of the controls, or on
// a line of its own below them, shortened in the middle with the whole text in its
// tooltip. The pages move down with the panel and come back up once it is empty.
void TestViewer::statusLineNeverCut() {
    QFETCH(int, width);
    QFETCH(QString, text);
    QFETCH(bool, ownLine);
    QFETCH(bool, shortened);
    F_View->show();
    // The viewer is created maximized. It has to leave that state for the width set next to be the
    // one in force.
    F_View->setWindowState(Qt::WindowNoState);
    F_View->resize(width, 541);
    F_View->ShowStatus(text);
    // Runs the layout now, so that the geometry read below already belongs to the new text and
    // width.
    F_View->layout()->activate();
    auto* status = static_cast<TStatusLabel*>(F_View->L_Status);
    QCOMPARE(status->text(), text);
    QVERIFY(status->isVisible());
    const QRect line = status->geometry();
    QVERIFY(line.right() < F_View->Panel1->width());
    QVERIFY(line.bottom() < F_View->Panel1->height());
    // Right of the controls the status can only begin beyond "<<", so a left edge before that
    // button means it has a line of its own.
    QCOMPARE(line.left() < F_View->B_Previous->x(), ownLine);
    // 33 is the panel's height with one row of controls. It grows only when the status needs the
    // second row.
    QCOMPARE(F_View->Panel1->height() > 33, ownLine);
    QCOMPARE(F_View->ScrollBox1->geometry().top(), F_View->Panel1->geometry().bottom() + 1);
    const QString shown = status->ShownText();
    QVERIFY(status->fontMetrics().horizontalAdvance(shown) <= line.width());
    if (shortened) {
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        // 0x2026 is the ellipsis character. The cut is in the middle, so the start, here "The
        // inte", and the end, "re kept.", must both survive.
        QVERIFY(shown.startsWith(text.left(8)) && shown.endsWith(text.right(8)));
        QCOMPARE(status->toolTip(), text);
    } else {
        QCOMPARE(shown, text);
        QCOMPARE(status->toolTip(), QString());
    }

    // An empty status hides the label and gives its row back, so the panel returns to 33 from
    // either layout.
    F_View->ShowStatus(QString());
    F_View->layout()->activate();
    QVERIFY(status->isHidden());
    QCOMPARE(F_View->Panel1->height(), 33);
}

PSV_APP_TEST_MAIN(TestViewer)
#include "tst_view.moc"
