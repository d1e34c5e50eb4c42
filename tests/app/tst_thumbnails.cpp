// The viewer's side panel of page pictures on Qt's offscreen platform: F9 and the page menu
// show and hide it, a click goes to its page, it follows the page shown, pictures come in
// during a run, each page's label is under its picture, and a long document's pictures are
// made only as they come into view, within the memory bound.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ManualClock.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/PageMenu.h"
#include "app/PageStack.h"
#include "app/Thumbnails.h"
#include "app/View.h"

#include <QAction>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <memory>

using namespace testsupport;

namespace {

// Pages filled with one colour each.
std::vector<PageSpec> ColouredPages(const std::vector<std::string>& colours) {
    std::vector<PageSpec> pages;
    for (const std::string& colour : colours)
        pages.push_back({612, 792, {{colour}}});
    return pages;
}

// The colour in the middle of a picture.
QRgb Middle(const QImage& picture) {
    return picture.pixel(picture.width() / 2, picture.height() / 2) | 0xff000000u;
}

} // namespace

class TestThumbnails : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void toggles_data();
    void toggles();
    void clickGoesToPage_data();
    void clickGoesToPage();
    void followsPageShown();
    void picturesDuringRun();
    void labelUnderEach_data();
    void labelUnderEach();
    void madeAsTheyComeIntoView();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    TThumbnails& Panel() { return *F_View->Thumbnails; }
    void Open(const QString& name) {
        FMain->OpenFile(Local(FDir.filePath(name)));
        QVERIFY(WaitForRunEnd(*FMain));
    }
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QApplication::setActiveWindow(F_View);
        QTest::keyClick(F_View, Qt::Key(key), modifiers);
    }
    void ShowPanel() {
        if (!Panel().isVisible())
            Key(Qt::Key_F9);
        QVERIFY(Panel().isVisible());
    }
    QModelIndex Row(int row) { return Panel().model()->index(row, 0); }
    bool InView(int row) {
        return Panel().viewport()->rect().contains(Panel().visualRect(Row(row)));
    }
    // The rows wholly in view have their pictures.
    bool InViewMade() {
        for (int row = 0; row < Panel().model()->rowCount(); ++row)
            if (InView(row) && !Panel().Picture(row))
                return false;
        return true;
    }

    QTemporaryDir FDir;
    ManualClock FClock;
    std::unique_ptr<TF_Main> FMain;
};

void TestThumbnails::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    WriteFile(FDir.filePath("colours.ps"),
              PostScript(ColouredPages({"1 0 0", "0 0 1", "0 1 0", "1 1 0", "0 1 1"})));
    WriteFile(FDir.filePath("long.ps"), PostScript(BarPages(60)));
    // Two pages, then the run goes on without end.
    WriteFile(FDir.filePath("endless.ps"),
              PostScript(ColouredPages({"1 0 0", "0 0 1"})) + "\n{ } loop\n");
    WriteFile(FDir.filePath("labelled.ps"),
              MarkedPostScript(ColouredPages({"1 0 0", "0 0 1", "0 1 0"}), {"(i)", "(ii)", "1"}));
    std::vector<PageSpec> many(500,
                               PageSpec{612, 792, {{"1 1 1"}, {"0 0 0", Rect{72, 72, 100, 600}}}});
    WriteFile(FDir.filePath("many.ps"), PostScript(many));
}

void TestThumbnails::init() {
    FMain = std::make_unique<TF_Main>(FClock);
    FMain->show();
    F_View->showNormal();
    F_View->resize(800, 600);
    F_View->show();
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
}

void TestThumbnails::cleanup() {
    FMain.reset();
}

void TestThumbnails::toggles_data() {
    QTest::addColumn<bool>("byKey");
    QTest::newRow("F9") << true;
    QTest::newRow("the page menu") << false;
}

// F9 and the menu's entry show the panel beside the page and hide it again; the entry is
// checked while it shows, and the page's room shrinks by the panel's width.
void TestThumbnails::toggles() {
    QFETCH(bool, byKey);
    Open("colours.ps");
    QAction* entry = F_View->PageMenu->Thumbnails;
    QVERIFY(entry->isEnabled());
    QVERIFY(!Panel().isVisible());
    const int room = F_View->ScrollBox1->width();
    const auto toggle = [&] { byKey ? Key(Qt::Key_F9) : entry->trigger(); };
    toggle();
    QVERIFY(Panel().isVisible());
    QVERIFY(entry->isChecked());
    QTRY_COMPARE(F_View->ScrollBox1->width(), room - Panel().width());
    QVERIFY(Panel().geometry().right() < F_View->ScrollBox1->geometry().left());
    QTRY_COMPARE(Panel().model()->rowCount(), 5);
    QTRY_VERIFY(InViewMade());
    toggle();
    QVERIFY(!Panel().isVisible());
    QVERIFY(!entry->isChecked());
    QTRY_COMPARE(F_View->ScrollBox1->width(), room);
}

void TestThumbnails::clickGoesToPage_data() {
    QTest::addColumn<bool>("continuous");
    QTest::newRow("single page") << false;
    QTest::newRow("continuous pages") << true;
}

// A click on a picture shows its page, labelled, and marks it; in continuous pages the
// page's top is at the view's top.
void TestThumbnails::clickGoesToPage() {
    QFETCH(bool, continuous);
    Open("colours.ps");
    if (continuous)
        Key(Qt::Key_C);
    QCOMPARE(F_View->Stack->On(), continuous);
    ShowPanel();
    QTRY_VERIFY(InView(2));
    QTest::mouseClick(Panel().viewport(), Qt::LeftButton, {}, Panel().visualRect(Row(2)).center());
    QCOMPARE(Gs().CurrentPage, 3);
    QCOMPARE(F_View->L_Page->text(), QString("3 of 5"));
    QCOMPARE(F_View->Image->Picture()->Image(), Gs().GetPage(3)->Image());
    QCOMPARE(Panel().Marked(), 3);
    if (continuous)
        QCOMPARE(F_View->Stack->Slot(3).top() - F_View->ScrollBox1->verticalScrollBar()->value(),
                 TPageStack::Gap);
}

// However the page shown changes, the panel marks it and scrolls it into view.
void TestThumbnails::followsPageShown() {
    Open("long.ps");
    ShowPanel();
    QCOMPARE(Panel().Marked(), 1);
    Key(Qt::Key_PageDown);
    QCOMPARE(Panel().Marked(), 2);
    QVERIFY(!InView(59));
    Key(Qt::Key_End);
    QCOMPARE(Gs().CurrentPage, 60);
    QCOMPARE(Panel().Marked(), 60);
    QVERIFY(InView(59));
    QVERIFY(!InView(0));
    Key(Qt::Key_Home);
    QCOMPARE(Panel().Marked(), 1);
    QVERIFY(InView(0));
    // Opened while hidden, the panel shows the page shown when it comes.
    Key(Qt::Key_F9);
    Key(Qt::Key_End);
    Key(Qt::Key_F9);
    QCOMPARE(Panel().Marked(), 60);
    QVERIFY(InView(59));
}

// With the panel open, the pages' pictures come as the pages are drawn, the run still in
// progress; each shows its page's colour.
void TestThumbnails::picturesDuringRun() {
    ShowPanel();
    FMain->OpenFile(Local(FDir.filePath("endless.ps")));
    QTRY_COMPARE(Panel().model()->rowCount(), 2);
    QTRY_VERIFY(Panel().Picture(0) && Panel().Picture(1));
    QVERIFY(FMain->Running());
    QCOMPARE(Middle(*Panel().Picture(0)), qRgb(255, 0, 0));
    QCOMPARE(Middle(*Panel().Picture(1)), qRgb(0, 0, 255));
    QCOMPARE(Panel().Marked(), 1);
    FMain->B_StopClick();
    QVERIFY(WaitForRunEnd(*FMain));
    // Another file: its pages replace them.
    Open("colours.ps");
    QTRY_COMPARE(Panel().model()->rowCount(), 5);
    QTRY_VERIFY(InViewMade());
    QCOMPARE(Middle(*Panel().Picture(1)), qRgb(0, 0, 255));
    QCOMPARE(Middle(*Panel().Picture(2)), qRgb(0, 255, 0));
}

void TestThumbnails::labelUnderEach_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("the document's labels") << "labelled.ps" << QStringList{"i", "ii", "1"};
    QTest::newRow("page numbers") << "colours.ps" << QStringList{"1", "2", "3", "4", "5"};
}

// Under each picture, the page's label: the document's own, else its number.
void TestThumbnails::labelUnderEach() {
    QFETCH(QString, file);
    QFETCH(QStringList, labels);
    ShowPanel();
    Open(file);
    QTRY_COMPARE(Panel().model()->rowCount(), labels.size());
    QTRY_VERIFY(InViewMade());
    for (int row = 0; row < labels.size(); ++row) {
        QCOMPARE(Row(row).data(Qt::DisplayRole).toString(), labels[row]);
        if (!InView(row))
            continue;
        const QRectF picture = Panel().PictureRect(row, *Panel().Picture(row));
        const QRect cell = Panel().visualRect(Row(row));
        QVERIFY(cell.contains(picture.toAlignedRect()));
        // Below the picture, within the cell, there is room for a line of text.
        QVERIFY(cell.bottom() - picture.bottom() >= Panel().fontMetrics().height());
    }
}

// A long document's pictures are made for the pages in view only; scrolled through, the
// pictures kept stay within the bound, the first ones let go.
void TestThumbnails::madeAsTheyComeIntoView() {
    ShowPanel();
    Open("many.ps");
    QTRY_COMPARE(Panel().model()->rowCount(), 500);
    QTRY_VERIFY(InViewMade());
    QCoreApplication::processEvents();
    const int cell = Panel().visualRect(Row(0)).height();
    const int rowsInView = Panel().viewport()->height() / cell + 2;
    QVERIFY2(Panel().PicturesMade() <= rowsInView,
             qPrintable(QString::number(Panel().PicturesMade())));
    QScrollBar* bar = Panel().verticalScrollBar();
    while (bar->value() < bar->maximum()) {
        bar->setValue(bar->value() + Panel().viewport()->height());
        QTRY_VERIFY(InViewMade());
        QVERIFY(Panel().HeldBytes() <= TThumbnails::MemoryBound);
    }
    QVERIFY(Panel().PicturesMade() >= 450);
    QVERIFY(!Panel().Picture(0));
    QVERIFY(Panel().Picture(499));
}

PSV_APP_TEST_MAIN(TestThumbnails)
#include "tst_thumbnails.moc"
