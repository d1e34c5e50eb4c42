// The viewer's find bar over the real interpreter's text: its keys, what it says while the
// text is read and after, the way from match to match in document order and round again,
// the highlights on the page at any resolution, a new file throwing the text away, and
// finding in the pages read while a run draws a document without end, after Stop and
// after a run again.
#include "support/FileSizeLimit.h"
#include "support/Files.h"
#include "support/TextDocuments.h"
#include "support/Windows.h"

#include "app/FindBar.h"
#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/MatchOverlay.h"
#include "app/View.h"
#include "app/Zoom.h"
#include "component/Signals.h"

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTemporaryDir>

using namespace testsupport;
using namespace textfixture;

class TestFind : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void barUnderThePanel();
    void keysOpenAndClose();
    void escapeClosesTheBarFirst();
    void textsBeforeTheText();
    void stepsInDocumentOrder_data();
    void stepsInDocumentOrder();
    void fromTheCurrentPage();
    void askedWhileReading();
    void highlightsOverTheWord_data();
    void highlightsOverTheWord();
    void highlightsFollowZoomAndTurn_data();
    void highlightsFollowZoomAndTurn();
    void currentMatchScrolledIntoView();
    void unusablePositions();
    void newFileThrowsTheTextAway();
    void resolutionKeepsTheText();
    void textCutShortByTheFileSizeLimit();
    void findWhileThePagesAreDrawn_data();
    void findWhileThePagesAreDrawn();
    void findAfterStop();
    void newFileThrowsTheReadingAway();
    void runAgainReadsOn();
    void aWaitingFindHoldsThePages();
    void holdEnds_data();
    void holdEnds();
    void anAskAfterANewFileHoldsAgain();

  private:
    TFindBar* Bar() { return F_View->FindBar; }
    void OpenAndRead(const QString& path);
    void Type(const QString& text);
    void Enter(Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    QString Status() { return Bar()->L_Find->text(); }
    void ShowViewerActive() {
        F_View->show();
        F_View->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_View));
    }
    QString Note() { return Bar()->L_FindNote->text(); }
    int Page() { return FMain->GhostScript->CurrentPage; }
    // Stops the run and waits for its end; answers the pages drawn.
    int StopRun() {
        FMain->B_StopClick();
        if (!WaitForRunEnd(*FMain))
            return -1;
        return FMain->GhostScript->PageCount();
    }
    QString Reading() { return Bar()->L_FindRead->text(); }
    // What the bar told the page run, in order.
    void RecordHolds() {
        FHolds.clear();
        Bar()->HoldPages = [this, hold = Bar()->HoldPages](bool held) {
            FHolds.push_back(held);
            hold(held);
        };
    }
    // Opens `path` and asks for `query` at once, as a user who types right after opening.
    void OpenAndAsk(const QString& path, const QString& query) {
        RecordHolds();
        Bar()->Open();
        FMain->OpenFile(Local(path));
        QVERIFY(FMain->Running());
        Type(query);
        QVERIFY(Bar()->HoldsPages());
    }

    QTemporaryDir FDir;
    QString FHaystack, FOther, FSpread, FConverted, FSlow, FEndless, FFar, FFinite;
    std::vector<bool> FHolds;
    TF_Main* FMain = nullptr;
};

void TestFind::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FHaystack = FDir.filePath("haystack.ps");
    WriteFile(FHaystack, PlacedWords({Lines({{"hay", "needle", "hay"}, {"Needle", "straw"}}),
                                      Lines({{"only", "hay", "and", "a", "unique", "word"}}),
                                      Lines({{"the", "quick", "brown"}, {"fox", "needle"}})}));
    FOther = FDir.filePath("other.ps");
    WriteFile(FOther, PlacedWords({Lines({{"something", "else"}}), {{72, 20, "bottom"}}}));
    // 200 pages that take a while each.
    FSlow = FDir.filePath("slow.ps");
    WriteFile(FSlow, std::string("%!PS\n/Courier findfont 20 scalefont setfont\n"
                                 "1 1 200 { pop 0 1 300000 { pop } for 72 500 moveto (slow) show "
                                 "showpage } for\n"));
    // Pages without end, each with "marker" and its number; "early" on page 2, "later" on 6.
    FEndless = FDir.filePath("endless.ps");
    WriteFile(FEndless, std::string("%!PS\n/Courier findfont 20 scalefont setfont /n 0 def\n"
                                    "{ /n n 1 add def 72 500 moveto (marker page ) show "
                                    "n 9 string cvs show n 2 eq { 72 400 moveto (early) show } if "
                                    "n 6 eq { 72 400 moveto (later) show } if "
                                    "0 1 20000 { pop } for showpage } loop\n"));
    // Pages without end, "distant" on page 40 only.
    FFar = FDir.filePath("far.ps");
    WriteFile(FFar, std::string("%!PS\n/Courier findfont 20 scalefont setfont /n 0 def\n"
                                "{ /n n 1 add def 72 500 moveto (marker page ) show "
                                "n 9 string cvs show n 40 eq { 72 400 moveto (distant) show } if "
                                "0 1 20000 { pop } for showpage } loop\n"));
    // 30 pages that take a while each.
    FFinite = FDir.filePath("finite.ps");
    WriteFile(FFinite, std::string("%!PS\n/Courier findfont 20 scalefont setfont\n"
                                   "1 1 30 { pop 0 1 100000 { pop } for 72 500 moveto (page) show "
                                   "showpage } for\n"));
    FSpread = FDir.filePath("spread.ps");
    WriteFile(FSpread, "%!PS\n" + UnplacedPage("Spread words"));
    FConverted = FDir.filePath("converted.ps");
    WriteFile(FConverted, ConvertedWord(122, 200, "Baggy"));
}

void TestFind::init() {
    FMain = new TF_Main;
    FMain->show();
}

void TestFind::cleanup() {
    delete FMain;
    FMain = nullptr;
}

void TestFind::OpenAndRead(const QString& path) {
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 30000);
}

void TestFind::Type(const QString& text) {
    Bar()->E_Find->clear();
    QTest::keyClicks(Bar()->E_Find, text);
}

void TestFind::Enter(Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(Bar()->E_Find, Qt::Key_Return, modifiers);
}

void TestFind::barUnderThePanel() {
    QVERIFY(!Bar()->isVisible());
    F_View->show();
    Bar()->Open();
    F_View->layout()->activate();
    QVERIFY(Bar()->isVisible());
    QCOMPARE(Bar()->objectName(), QString("FindBar"));
    QCOMPARE(Bar()->geometry().top(), F_View->Panel1->geometry().bottom() + 1);
    QCOMPARE(F_View->ScrollBox1->geometry().top(), Bar()->geometry().bottom() + 1);
    QCOMPARE(Bar()->B_FindNext->text(), QString("Next"));
    QCOMPARE(Bar()->B_FindPrevious->text(), QString("Previous"));
    QCOMPARE(Bar()->B_FindClose->text(), QString("Close"));
}

void TestFind::keysOpenAndClose() {
    ShowViewerActive();
    QTest::keyClick(F_View, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(Bar()->isVisible());
    QVERIFY(Bar()->E_Find->hasFocus());
    QTest::keyClick(Bar()->E_Find, Qt::Key_Escape);
    QVERIFY(!Bar()->isVisible());
    // F3 opens it too.
    QTest::keyClick(F_View, Qt::Key_F3);
    QVERIFY(Bar()->isVisible());
    QTest::mouseClick(Bar()->B_FindClose, Qt::LeftButton);
    QVERIFY(!Bar()->isVisible());
}

// Escape while one types closes the bar; the window's Escape, which stops the run in
// progress, waits for the next press.
void TestFind::escapeClosesTheBarFirst() {
    ShowViewerActive();
    FMain->OpenFile(Local(FSlow));
    QVERIFY(FMain->Running());
    Bar()->Open();
    QTest::keyClick(Bar()->E_Find, Qt::Key_Escape);
    QVERIFY(!Bar()->isVisible());
    QVERIFY(FMain->Running());
    QTest::keyClick(F_View, Qt::Key_Escape);
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(FMain->GhostScript->PageCount() < 200);
}

void TestFind::textsBeforeTheText() {
    Bar()->Open();
    QCOMPARE(Status(), QString("Open a file to search its text"));
    Type("needle");
    Enter();
    QCOMPARE(Status(), QString("Open a file to search its text"));
    FMain->OpenFile(Local(FHaystack));
    // The text run has started: its text comes through the event loop.
    QCOMPARE(Status(), QString("Reading the text..."));
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 30000);
    QCOMPARE(Status(), QString("3 matches"));
    // The text may be there before the first page is shown.
    QVERIFY(WaitForRunEnd(*FMain));
    Type("unique");
    QCOMPARE(Status(), QString("1 match"));
    Type("haystack");
    QCOMPARE(Status(), QString("No match"));
    Enter();
    QCOMPARE(Status(), QString("No match"));
    QCOMPARE(Page(), 1);
    Type("");
    QCOMPARE(Status(), QString());
}

void TestFind::stepsInDocumentOrder_data() {
    QTest::addColumn<QString>("keys"); // n: Enter, p: Shift+Enter, f: F3, b: Shift+F3
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("note");

    const QString end = "Passed the end: on from the first page";
    const QString start = "Passed the start: back from the last page";
    QTest::newRow("first") << "n"
                           << "match 1 of 3" << 1 << "";
    QTest::newRow("second on the same page") << "nn"
                                             << "match 2 of 3" << 1 << "";
    QTest::newRow("third on page 3") << "nnn"
                                     << "match 3 of 3" << 3 << "";
    QTest::newRow("round to the first") << "nnnn"
                                        << "match 1 of 3" << 1 << end;
    QTest::newRow("and on") << "nnnnn"
                            << "match 2 of 3" << 1 << "";
    QTest::newRow("back round to the last") << "np"
                                            << "match 3 of 3" << 3 << start;
    QTest::newRow("back") << "nnnp"
                          << "match 2 of 3" << 1 << "";
    QTest::newRow("F3") << "ff"
                        << "match 2 of 3" << 1 << "";
    QTest::newRow("Shift+F3") << "fb"
                              << "match 3 of 3" << 3 << start;
    QTest::newRow("Shift+Enter first") << "p"
                                       << "match 2 of 3" << 1 << "";
}

void TestFind::stepsInDocumentOrder() {
    QFETCH(QString, keys);
    QFETCH(QString, status);
    QFETCH(int, page);
    QFETCH(QString, note);

    OpenAndRead(FHaystack);
    ShowViewerActive();
    Bar()->Open();
    Type("NEEDLE");
    for (const QChar k : keys) {
        if (k == 'n')
            Enter();
        else if (k == 'p')
            Enter(Qt::ShiftModifier);
        else
            QTest::keyClick(F_View, Qt::Key_F3, k == 'b' ? Qt::ShiftModifier : Qt::NoModifier);
    }
    // What was searched for, and in what, should the status be off.
    const QString searched = QString("typed \"%1\", %2 matches, text %3")
                                 .arg(Bar()->E_Find->text())
                                 .arg(Bar()->Matches().size())
                                 .arg(Bar()->HasText() ? "read" : "not read");
    QVERIFY2(Status() == status, qPrintable(Status() + "; " + searched));
    QCOMPARE(Page(), page);
    QCOMPARE(Note(), note);
    QCOMPARE(F_View->L_Page->text(), QString("%1 of 3").arg(page));
}

// The first step goes from the page shown, not from the start.
void TestFind::fromTheCurrentPage() {
    OpenAndRead(FHaystack);
    QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
    QCOMPARE(Page(), 2);
    Bar()->Open();
    Type("needle");
    Enter();
    QCOMPARE(Page(), 3);
    QCOMPARE(Status(), QString("match 3 of 3"));
    // Paging away and stepping again starts from the new page.
    QTest::mouseClick(F_View->B_Previous, Qt::LeftButton);
    QTest::mouseClick(F_View->B_Previous, Qt::LeftButton);
    Enter();
    QCOMPARE(Page(), 1);
    QCOMPARE(Status(), QString("match 1 of 3"));
    QCOMPARE(Note(), QString());
}

// Enter while the text is still being read goes to the match once it is there.
void TestFind::askedWhileReading() {
    Bar()->Open();
    Type("unique");
    FMain->OpenFile(Local(FHaystack));
    Enter();
    QCOMPARE(Status(), QString("Reading the text..."));
    QTRY_COMPARE_WITH_TIMEOUT(Status(), QString("match 1 of 1"), 30000);
    // The text may be read before the page is drawn: the page is shown once it is there.
    QTRY_COMPARE_WITH_TIMEOUT(Page(), 2, 30000);
}

void TestFind::highlightsOverTheWord_data() {
    QTest::addColumn<int>("resolution"); // index in CB_Res
    QTest::addColumn<int>("dpi");
    QTest::newRow("75 dpi") << 1 << 75;
    QTest::newRow("150 dpi") << 2 << 150;
}

// The boxes cover the ink of the word, at whatever resolution the page is shown; the
// current match is the marked one.
void TestFind::highlightsOverTheWord() {
    QFETCH(int, resolution);
    QFETCH(int, dpi);
    OpenAndRead(FHaystack);
    if (resolution != 1) {
        F_View->CB_Res->setCurrentIndex(resolution);
        F_View->CB_ResChange();
        QVERIFY(WaitForRunEnd(*FMain));
    }
    Bar()->Open();
    Type("needle");
    Enter();
    Enter();
    QCOMPARE(Page(), 1);
    const TMatchOverlay* overlay = F_View->Highlights;
    QCOMPARE(overlay->Boxes().size(), std::size_t(2));
    QCOMPARE(overlay->Current(), (std::vector<bool>{false, true}));
    QCOMPARE(overlay->geometry(), F_View->Image->rect());
    // "Needle" starts the second line: at 72 points from the left, baseline 130 from the top.
    const double scale = dpi / 72.0;
    const QRectF box = overlay->Boxes()[1];
    QVERIFY2(std::abs(box.left() - 72 * scale) < 2, qPrintable(QString::number(box.left())));
    QVERIFY(std::abs(box.width() - 6 * 12 * scale) < 3);
    QVERIFY(box.top() < 130 * scale && box.bottom() > 130 * scale);
    // Ink inside the box, none in a box of its size just below the line.
    const QImage page = F_View->Image->Picture()->Image();
    const auto ink = [&](const QRectF& r) {
        int dark = 0;
        for (int y = int(r.top()); y < int(r.bottom()); ++y)
            for (int x = int(r.left()); x < int(r.right()); ++x)
                dark += qGray(page.pixel(x, y)) < 128;
        return dark;
    };
    QVERIFY(ink(box) > 20);
    QCOMPARE(ink(box.translated(0, box.height() + 2 * scale)), 0);
    // Closing the bar takes the highlights away.
    Bar()->Close();
    QVERIFY(overlay->Boxes().empty());
}

void TestFind::highlightsFollowZoomAndTurn_data() {
    QTest::addColumn<int>("dpi");
    QTest::addColumn<int>("turns");
    QTest::newRow("137 dpi, a quarter turn") << 137 << 1;
    QTest::newRow("42 dpi, upside down") << 42 << 2;
    QTest::newRow("300 dpi, three quarters") << 300 << 3;
}

// On a page a PDF converter wrote, the box lies over the word's ink as the image control
// shows it, at a resolution of the zoom's and turned with the view.
void TestFind::highlightsFollowZoomAndTurn() {
    QFETCH(int, dpi);
    QFETCH(int, turns);
    OpenAndRead(FConverted);
    F_View->resize(900, 700);
    F_View->Zoom->SetDpi(dpi);
    QVERIFY(WaitForRunEnd(*FMain));
    F_View->Zoom->Turn(turns);
    Bar()->Open();
    Type("baggy");
    Enter();
    const TMatchOverlay* overlay = F_View->Highlights;
    QCOMPARE(overlay->Boxes().size(), std::size_t(1));
    const QRectF box = overlay->OnImage(overlay->Boxes()[0]);
    // The page holds the one word: all its ink is in the box, and fills most of it.
    F_View->Highlights->hide();
    const QImage shown = F_View->Image->grab().toImage();
    QRect ink;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (qGray(shown.pixel(x, y)) < 128)
                ink |= QRect(x, y, 1, 1);
    QVERIFY(!ink.isEmpty());
    const QString where = QString("box %1,%2 %3x%4, ink %5,%6 %7x%8")
                              .arg(box.x())
                              .arg(box.y())
                              .arg(box.width())
                              .arg(box.height())
                              .arg(ink.x())
                              .arg(ink.y())
                              .arg(ink.width())
                              .arg(ink.height());
    const QRectF both = box.adjusted(-1, -1, 1, 1).intersected(QRectF(ink));
    QVERIFY2(both.width() * both.height() > 0.95 * ink.width() * ink.height(), qPrintable(where));
    QVERIFY2(both.width() * both.height() > 0.6 * box.width() * box.height(), qPrintable(where));
}

void TestFind::currentMatchScrolledIntoView() {
    OpenAndRead(FOther);
    F_View->resize(500, 300);
    F_View->CB_Res->setCurrentIndex(3);
    F_View->CB_ResChange();
    QVERIFY(WaitForRunEnd(*FMain));
    Bar()->Open();
    Type("bottom");
    Enter();
    QCOMPARE(Page(), 2);
    QScrollBar* bar = F_View->ScrollBox1->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QVERIFY(bar->value() > 0);
    const QRectF box = F_View->Highlights->OnImage(F_View->Highlights->Boxes().at(0));
    const QPoint inViewport =
        F_View->Image->mapTo(F_View->ScrollBox1->viewport(), box.center().toPoint());
    QVERIFY(F_View->ScrollBox1->viewport()->rect().contains(inViewport));
}

// A page whose positions are wrong is still found and shown, without a box, and the bar
// says so once for the document.
void TestFind::unusablePositions() {
    OpenAndRead(FSpread);
    Bar()->Open();
    Type("words");
    Enter();
    // Said once beside the count, not as a note on the step.
    const QString unplaced = QString::fromUtf8(" \u00b7 ") + TFindBar::UnplacedText(1, 1);
    QCOMPARE(Status(), "match 1 of 1" + unplaced);
    QCOMPARE(Page(), 1);
    QCOMPARE(Note(), QString());
    QVERIFY(F_View->Highlights->Boxes().empty());
    Enter();
    QCOMPARE(Status(), "match 1 of 1" + unplaced);
    QCOMPARE(Note(), QString("Passed the end: on from the first page"));
    QCOMPARE(TFindBar::UnplacedText(1, 1), QString("Matches cannot be marked in this document: "
                                                   "their places on the pages are not known"));
    QCOMPARE(TFindBar::UnplacedText(3, 397),
             QString("Matches cannot be marked on 3 of 397 pages: their places there are not "
                     "known"));
}

void TestFind::newFileThrowsTheTextAway() {
    OpenAndRead(FHaystack);
    Bar()->Open();
    Type("needle");
    QCOMPARE(Status(), QString("3 matches"));
    FMain->OpenFile(Local(FOther));
    QCOMPARE(Status(), QString("Reading the text..."));
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 30000);
    QCOMPARE(Status(), QString("No match"));
    Type("else");
    QCOMPARE(Status(), QString("1 match"));
    // The same file again is read again (the text may be there before the pages are).
    QVERIFY(WaitForRunEnd(*FMain));
    FMain->OpenFile(Local(FOther));
    QCOMPARE(Status(), QString("Reading the text..."));
    QTRY_COMPARE_WITH_TIMEOUT(Status(), QString("1 match"), 30000);
}

// Another resolution draws the pages again; the text stays.
void TestFind::resolutionKeepsTheText() {
    OpenAndRead(FHaystack);
    Bar()->Open();
    Type("unique");
    Enter();
    QCOMPARE(Page(), 2);
    F_View->CB_Res->setCurrentIndex(2);
    F_View->CB_ResChange();
    QVERIFY(WaitForRunEnd(*FMain));
    QVERIFY(Bar()->HasText());
    QCOMPARE(Status(), QString("match 1 of 1"));
    QCOMPARE(Page(), 2);
    QCOMPARE(F_View->Highlights->Boxes().size(), std::size_t(1));
}

// The text device meets the file size limit on a page of much text: find says so, and
// never answers "No match" for a word on the pages it could not read. The pages themselves
// are drawn in memory of their own, each far below the limit.
void TestFind::textCutShortByTheFileSizeLimit() {
    // As the viewer's main() does: a write past the limit fails instead of killing.
    IgnoreFileSizeSignal();
    const QString path = FDir.filePath("long.ps");
    std::string ps = "%!PS\n/Helvetica findfont 8 scalefont setfont\n";
    for (int page = 1; page <= 3; ++page)
        ps += "20 700 moveto (a few words on page " + std::to_string(page) + ") show showpage\n";
    // Some 200,000 glyphs: the device's file for the page goes past the limit.
    ps += "/Helvetica findfont 1 scalefont setfont 0 1 2399 { 0.3 mul 20 exch 800 exch sub "
          "moveto (a line with words enough to make this page's text file long, longer than "
          "that) show } for showpage\n";
    ps += "/Helvetica findfont 8 scalefont setfont 72 72 moveto (lastword) show showpage\n";
    WriteFile(path, ps);
    TFileSizeLimit limit(4 << 20);
    QVERIFY(limit.Set());
    Bar()->Open();
    Type("lastword");
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(FMain->GhostScript->PageCount(), 5);
    QTRY_VERIFY_WITH_TIMEOUT(!Bar()->Reading(), 60000);
    QVERIFY2(
        Status().startsWith("The text could not be read: the file size limit was reached (3 of "),
        qPrintable(Status()));
    QVERIFY(Status().endsWith(" pages were written)."));
    QVERIFY(!Bar()->HasText());
    QCOMPARE(Reading(), QString());
}

void TestFind::findWhileThePagesAreDrawn_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("page"); // of the match; 0: none
    QTest::addColumn<QString>("status");
    QTest::newRow("on page 2") << "early" << 2 << "match 1 of 1";
    QTest::newRow("on page 6") << "LATER" << 6 << "match 1 of 1";
    QTest::newRow("on every page") << "marker" << 1 << "";
    QTest::newRow("nowhere so far") << "nowhere" << 0 << "No match";
}

// The run never ends: Enter asked before any text is there goes to the match once its page
// is read, and the bar says how far the reading is.
void TestFind::findWhileThePagesAreDrawn() {
    QFETCH(QString, query);
    QFETCH(int, page);
    QFETCH(QString, status);
    Bar()->Open();
    Type(query);
    FMain->OpenFile(Local(FEndless));
    QVERIFY(FMain->Running());
    Enter();
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->PagesRead() >= 8, 60000);
    QVERIFY(FMain->Running());
    QVERIFY(Bar()->Reading());
    QVERIFY(!Bar()->HasText());
    QCOMPARE(Reading(), QString("Reading the text: pages 1-%1 so far").arg(Bar()->PagesRead()));
    if (status.isEmpty()) {
        // A match on every page read: the count grows with the reading.
        QVERIFY2(Status().startsWith("match 1 of "), qPrintable(Status()));
        QCOMPARE(Status(), QString("match 1 of %1").arg(Bar()->PagesRead()));
    } else {
        QCOMPARE(Status(), status);
    }
    if (page > 0)
        QTRY_COMPARE_WITH_TIMEOUT(Page(), page, 30000);
    else
        QCOMPARE(Note(), QString());
}

// Stop: the text of the pages drawn is read, and no more, and found as after a whole run.
void TestFind::findAfterStop() {
    FMain->OpenFile(Local(FEndless));
    QTRY_VERIFY_WITH_TIMEOUT(FMain->GhostScript->PageCount() >= 4, 60000);
    const int drawn = StopRun();
    QVERIFY(drawn >= 4);
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 60000);
    QCOMPARE(Bar()->PagesRead(), drawn);
    Bar()->Open();
    QCOMPARE(Reading(), QString());
    Type("marker");
    QCOMPARE(Status(), QString("%1 matches").arg(drawn));
    Enter();
    QCOMPARE(Page(), 1);
    // Back round to the last page drawn: the end of the text.
    Enter(Qt::ShiftModifier);
    QCOMPARE(Page(), drawn);
    QCOMPARE(Status(), QString("match %1 of %1").arg(drawn));
    Type("early");
    QCOMPARE(Status(), QString("1 match"));
}

// A new file throws away the text being read and its pages so far.
void TestFind::newFileThrowsTheReadingAway() {
    Bar()->Open();
    Type("early");
    FMain->OpenFile(Local(FEndless));
    QTRY_COMPARE_WITH_TIMEOUT(Status(), QString("1 match"), 60000);
    QVERIFY(StopRun() >= 0);
    FMain->OpenFile(Local(FOther));
    QCOMPARE(Bar()->PagesRead(), 0);
    QCOMPARE(Status(), QString("Reading the text..."));
    QCOMPARE(Reading(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 30000);
    QCOMPARE(Bar()->PagesRead(), 2);
    QCOMPARE(Status(), QString("No match"));
    Type("else");
    QCOMPARE(Status(), QString("1 match"));
}

// Another resolution after Stop draws the same file again: the text read stays, and the
// reading goes on past the pages the stopped run drew.
void TestFind::runAgainReadsOn() {
    FMain->OpenFile(Local(FEndless));
    QTRY_VERIFY_WITH_TIMEOUT(FMain->GhostScript->PageCount() >= 3, 60000);
    const int drawn = StopRun();
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 60000);
    QCOMPARE(Bar()->PagesRead(), drawn);
    F_View->CB_Res->setCurrentIndex(2);
    F_View->CB_ResChange();
    QVERIFY(FMain->Running());
    QVERIFY(Bar()->Reading());
    QCOMPARE(Bar()->PagesRead(), drawn);
    QCOMPARE(Reading(), drawn == 1 ? QString("Reading the text: page 1 so far")
                                   : QString("Reading the text: pages 1-%1 so far").arg(drawn));
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->PagesRead() > drawn + 2, 60000);
    QVERIFY(FMain->Running());
}

// While an ask waits for text not read yet, the page run draws nothing: its pages stay as
// they are while the text run reads on, and come again once the ask is gone.
void TestFind::aWaitingFindHoldsThePages() {
    OpenAndAsk(FEndless, "nowhere");
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->PagesRead() >= 2, 60000);
    const int held = FMain->GhostScript->PageCount();
    const int read = Bar()->PagesRead();
    QTRY_VERIFY_WITH_TIMEOUT(Bar()->PagesRead() >= read + 3, 60000);
    QCOMPARE(FMain->GhostScript->PageCount(), held);
    QVERIFY(FMain->Running());
    QCOMPARE(Status(), QString("No match"));
    Bar()->E_Find->clear();
    QTRY_VERIFY_WITH_TIMEOUT(FMain->GhostScript->PageCount() > held + 2, 60000);
    QCOMPARE(FHolds, (std::vector<bool>{true, false}));
}

// Whatever ends the wait lets the page run go on.
void TestFind::holdEnds_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("match found") << "match";
    QTest::newRow("term emptied") << "empty";
    QTest::newRow("bar closed") << "close";
    QTest::newRow("Stop") << "stop";
    QTest::newRow("new file") << "file";
    QTest::newRow("a page not drawn yet") << "next";
    QTest::newRow("text read to its end") << "end";
}

void TestFind::holdEnds() {
    QFETCH(QString, how);
    OpenAndAsk(how == "end" ? FFinite : FFar, how == "match" ? "distant" : "nowhere");
    if (QTest::currentTestFailed())
        return;
    // Some text read: the wait is under way.
    if (how != "match") {
        QTRY_VERIFY_WITH_TIMEOUT(Bar()->PagesRead() >= 2, 60000);
        QVERIFY(Bar()->HoldsPages());
    }
    bool goesOn = true; // the same run draws on
    if (how == "match") {
        QTRY_COMPARE_WITH_TIMEOUT(Status(), QString("1 match"), 60000);
    } else if (how == "empty") {
        Bar()->E_Find->clear();
    } else if (how == "close") {
        QTest::mouseClick(Bar()->B_FindClose, Qt::LeftButton);
    } else if (how == "stop") {
        QVERIFY(StopRun() >= 0);
        goesOn = false;
    } else if (how == "file") {
        FMain->OpenFile(Local(FOther));
        QTRY_VERIFY_WITH_TIMEOUT(FMain->GhostScript->PageCount() == 2 && !FMain->Running(), 60000);
        goesOn = false;
    } else if (how == "next") {
        TGhostScript& gs = *FMain->GhostScript;
        gs.GotoPage(gs.PageCount());
        F_View->UpdatePageLabel();
        QTest::mouseClick(F_View->B_Next, Qt::LeftButton);
    } else if (how == "end") {
        QTRY_VERIFY_WITH_TIMEOUT(Bar()->HasText(), 60000);
        QCOMPARE(Status(), QString("No match"));
    }
    QVERIFY(!Bar()->HoldsPages());
    QCOMPARE(FHolds, (std::vector<bool>{true, false}));
    if (goesOn) {
        const int drawn = FMain->GhostScript->PageCount();
        QTRY_VERIFY_WITH_TIMEOUT(FMain->GhostScript->PageCount() > drawn ||
                                     (how == "end" && !FMain->Running() && drawn < 30),
                                 60000);
    }
}

// A new file is the pages' first; a new ask of the same words waits for its text again.
void TestFind::anAskAfterANewFileHoldsAgain() {
    Bar()->Open();
    Type("nowhere");
    RecordHolds();
    FMain->OpenFile(Local(FEndless));
    QVERIFY(FMain->Running());
    QVERIFY(!Bar()->HoldsPages());
    Enter();
    QVERIFY(Bar()->HoldsPages());
    QCOMPARE(FHolds, (std::vector<bool>{true}));
}

PSV_APP_TEST_MAIN(TestFind)
#include "tst_find.moc"
