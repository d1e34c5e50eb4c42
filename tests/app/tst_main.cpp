// The main window: its controls, the open-file dialog, the render run it starts and the
// console text it shows.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ProcessState.h"
#include "support/Sanitizers.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Log.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/View.h"
#include "platform/Dialogs.h"
#include "platform/Exception.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QListView>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

using namespace testsupport;

// Drives the main window through Qt Test: the PostScript files in a temporary folder are written
// once and shared, while each test row gets its own window, built before it and deleted after it.
// Tests start a run by clicking Button1, with the answers to the dialogs queued beforehand in a
// DialogWatch, or by calling OpenFile directly. They then wait for the run to end and compare the
// window, the interpreter and the viewer with what is expected. The tests of single handlers and
// of text formatting skip the run and call the code under test themselves.
class TestMainWindow : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test finds these by name: initTestCase runs once before the tests, init and cleanup run
    // around each data row. A renamed one would become an ordinary test.
    void initTestCase();
    void init();
    void cleanup();

    // A slot ending in _data fills the table for the slot of the same name without the suffix,
    // which then runs once per row. The two names must stay in step.
    void controls_data();
    void controls();
    void captionFontsAndPanes();
    void openDialogSettings();
    void dialogFilters_data();
    void dialogFilters();
    void openThroughButton();
    void cancelDialog_data();
    void cancelDialog();
    void logFills();
    void appendLog_data();
    void appendLog();
    void oneDebugLinePerTransfer_data();
    void oneDebugLinePerTransfer();
    void missingFile_data();
    void missingFile();
    void initFails();
    void errorDisplayText_data();
    void errorDisplayText();
    void errorDisplayBox();

  private:
    // Deletes the folder and its contents when the test object goes, so the paths below are usable
    // for the whole run.
    QTemporaryDir FDir;
    QString FThree;
    QString FChatty;
    QString FChoices;
    // Owned here: init creates it, cleanup deletes it, and it is null in between.
    TF_Main* FMain = nullptr;
};

// A failed check here makes Qt Test skip the tests, since they all count on these files.
void TestMainWindow::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FThree = FDir.filePath("three.ps");
    WriteFile(FThree, PostScript(ThreePages()));
    // Console text on both streams: the log must show it line by line.
    FChatty = FDir.filePath("chatty.ps");
    // The doubled backslash leaves \n for PostScript to turn into a line feed inside its string,
    // while a single one just ends a line of source. flush and flushfile push out text that would
    // otherwise stay in the interpreter's buffers.
    WriteFile(FChatty, PostScript({{100, 100, {{"0 0 0", Rect{5, 5, 40, 30}}}}},
                                  "(from stdout\\nsecond line\\n) print flush\n"
                                  "/e (%stderr) (w) file def e (from stderr\\n) writestring "
                                  "e flushfile\n"));
    // A folder to choose from, for the dialog's filters.
    FChoices = FDir.filePath("choices");
    QVERIFY(QDir().mkpath(FChoices));
    // One name for each case of the filter: matching extension, the same in capitals, another
    // extension, none. The dialog only lists these files, so a header line is enough content.
    for (const char* name : {"a.ps", "UPPER.PS", "notes.txt", "README"})
        WriteFile(FChoices + '/' + name, "%!PS\n");
}

// The process state is reset before the window is built, so that the constructor already runs on
// the reset state.
void TestMainWindow::init() {
    ResetProcessState();
    FMain = new TF_Main;
    FMain->show();
}

void TestMainWindow::cleanup() {
    delete FMain;
    FMain = nullptr;
}

void TestMainWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry"); // null: laid out, not placed

    QTest::newRow("Panel1") << "Panel1" << QByteArray("QWidget") << "" << QRect(0, 0, 696, 41);
    QTest::newRow("Button1") << "Button1" << QByteArray("QPushButton") << "Open File"
                             << QRect(14, 8, 75, 25);
    QTest::newRow("M_Log") << "M_Log" << QByteArray("TPane") << "" << QRect();
    QTest::newRow("Splitter1") << "Splitter1" << QByteArray("QSplitter") << "" << QRect();
    QTest::newRow("M_Debug") << "M_Debug" << QByteArray("TPane") << "" << QRect();
    QTest::newRow("OD") << "OD" << QByteArray("QFileDialog") << "" << QRect();
}

// findChild searches the whole widget tree, so the name may belong to a control at any depth.
// inherits also accepts a class derived from the expected one.
void TestMainWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QByteArray, kind);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);

    auto* control = FMain->findChild<QWidget*>(name);
    QVERIFY2(control, qPrintable(name));
    QVERIFY(control->inherits(kind));
    // The text column counts only for push buttons; a pane is compared with an empty string
    // instead, and other kinds have no text check.
    if (auto* button = qobject_cast<QPushButton*>(control))
        QCOMPARE(button->text(), text);
    if (auto* memo = qobject_cast<TPane*>(control))
        QCOMPARE(memo->Text(), QString());
    // QRect() has zero width and height, so isNull() is true and the row skips the position. Other
    // rectangles are relative to the control's parent.
    if (!geometry.isNull())
        QCOMPARE(control->geometry(), geometry);
}

void TestMainWindow::captionFontsAndPanes() {
    QCOMPARE(FMain->windowTitle(), QString("GhostScript Quorix  example"));
    QCOMPARE(FMain->objectName(), QString("F_Main"));
    QCOMPARE(FMain->size(), QSize(696, 480));
    QCOMPARE(FMain->font().pixelSize(), 11);
    QCOMPARE(FMain->M_Log->font().pixelSize(), 13);
    QCOMPARE(FMain->M_Debug->font().pixelSize(), 11);
    // focusWidget() names the child that holds the focus within this window even while the window
    // is not the active one, so the check does not depend on the desktop activating it.
    QCOMPARE(FMain->focusWidget(), FMain->M_Log);
    for (TPane* memo : {FMain->M_Log, FMain->M_Debug}) {
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QVERIFY(!memo->ReadOnly());
    }
    // The splitter sits between the two memos; the debug pane keeps its height.
    QCOMPARE(FMain->Splitter1->orientation(), Qt::Vertical);
    QCOMPARE(FMain->Splitter1->widget(0), FMain->M_Log);
    QCOMPARE(FMain->Splitter1->widget(1), FMain->M_Debug);
    QCOMPARE(FMain->Splitter1->handleWidth(), 3);
    // Handle 1 is the bar between widgets 0 and 1. Handle 0 exists too, but QSplitter keeps it
    // hidden.
    QCOMPARE(FMain->Splitter1->handle(1)->cursor().shape(), Qt::SizeVerCursor);
    QCOMPARE(FMain->M_Debug->height(), 105);
    // Growing from 480 to 600 adds 120 pixels, none of which may go to the debug pane. The
    // retrying compare handles events while it waits, which lets a pending layout finish.
    FMain->resize(696, 600);
    QTRY_COMPARE(FMain->M_Debug->height(), 105);
    // The viewer exists from the start, hidden.
    QVERIFY(F_View);
    QVERIFY(!F_View->isVisible());
}

void TestMainWindow::openDialogSettings() {
    QFileDialog* od = FMain->OD;
    QCOMPARE(od->nameFilters(), QStringList({"PostScript (*.ps)", "All Files (*.*)"}));
    QCOMPARE(od->selectedNameFilter(), QString("PostScript (*.ps)"));
    // Other tests look up Qt's own child widgets in this dialog by name, and a native dialog would
    // not have them.
    QVERIFY(od->testOption(QFileDialog::DontUseNativeDialog));
    // AnyFile lets the user enter a name that does not exist. missingFile depends on this: the
    // name must get past the dialog for the window to report it.
    QCOMPARE(od->fileMode(), QFileDialog::AnyFile);
    QCOMPARE(od->acceptMode(), QFileDialog::AcceptOpen);
    QCOMPARE(od->windowTitle(), QString());
    QVERIFY(od->defaultSuffix().isEmpty());
    QVERIFY(od->isSizeGripEnabled());
    QVERIFY(od->maximumSize().width() > od->minimumSize().width()); // it can be resized
}

void TestMainWindow::dialogFilters_data() {
    QTest::addColumn<QList<int>>("picks"); // filter entries the user picks, in order
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("listed");

    // Picks are indexes into the filter list, 0 for PostScript and 1 for All Files. An empty list
    // keeps the filter the dialog opens with; {1, 0} switches away and back.
    const QList<int> postScript, allFiles = {1}, backAgain = {1, 0};
    QTest::newRow("PostScript: .ps") << postScript << "a.ps" << true;
    QTest::newRow("PostScript: .PS") << postScript << "UPPER.PS" << true;
    QTest::newRow("PostScript: other extension") << postScript << "notes.txt" << false;
    QTest::newRow("PostScript: no extension") << postScript << "README" << false;
    QTest::newRow("All Files: other extension") << allFiles << "notes.txt" << true;
    QTest::newRow("All Files: no extension") << allFiles << "README" << true;
    QTest::newRow("back to PostScript: no extension") << backAgain << "README" << false;
}

// Opens the dialog with show(), which returns at once, so the test can work its widgets directly
// without a DialogWatch.
void TestMainWindow::dialogFilters() {
    QFETCH(QList<int>, picks);
    QFETCH(QString, file);
    QFETCH(bool, listed);

    QFileDialog* od = FMain->OD;
    od->setDirectory(FChoices);
    od->show();
    auto* types = od->findChild<QComboBox*>("fileTypeCombo");
    QVERIFY(types);
    QCOMPARE(types->currentIndex(), 0);
    for (const int pick : picks) {
        // One key press moves one entry, so each pick must be next to the current one: {1, 0}
        // sends Down, then Up. Keys are used because QComboBox emits activated() for a user's
        // choice but not for setCurrentIndex().
        QTest::keyClick(types, pick > types->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
        QCOMPARE(types->currentIndex(), pick);
    }

    auto* list = od->findChild<QListView*>("listView");
    QVERIFY(list);
    // Reads the rows below the list's root index, which is the folder on display. It is a function
    // because the model fills in the background, so each attempt has to read the rows afresh.
    const auto names = [list] {
        QStringList shown;
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row)
            shown << list->model()->index(row, 0, root).data().toString();
        return shown;
    };
    // a.ps passes both filters, which makes it a usable sign in every row. Without this wait, a
    // row expecting a file to be absent could pass on a list that is still empty.
    QTRY_VERIFY(names().contains("a.ps")); // the folder has been read
    QCOMPARE(names().contains(file), listed);
    od->hide();
}

void TestMainWindow::openThroughButton() {
    DialogWatch watch;
    bool typed = false;
    // The answer is queued before the click, because the click is what brings up the dialog.
    watch.Expect(PickFile(FThree, &typed));
    QTest::mouseClick(FMain->Button1, Qt::LeftButton);
    QVERIFY(WaitForRunEnd(*FMain));

    QVERIFY(typed);
    QVERIFY(watch.AllHandled());
    QCOMPARE(watch.Unexpected(), QStringList());
    QVERIFY(FMain->Finished());
    QCOMPARE(FMain->PsFile(), Local(FThree));
    QCOMPARE(FMain->GhostScript->PageCount(), 3);
    QVERIFY(!FMain->GhostScript->Active());
    QVERIFY(F_View->isVisible());
    QVERIFY(FMain->Button1->isEnabled());
}

void TestMainWindow::cancelDialog_data() {
    QTest::addColumn<bool>("afterRun");
    QTest::newRow("before any run") << false;
    QTest::newRow("after a run") << true;
}

void TestMainWindow::cancelDialog() {
    QFETCH(bool, afterRun);
    if (afterRun) {
        FMain->OpenFile(Local(FThree));
        QVERIFY(WaitForRunEnd(*FMain));
    }
    // The state is recorded instead of compared with fixed values, because it differs between the
    // rows. After a run, the finished flag, file name, debug lines and visible viewer of that run
    // must all survive the cancel.
    const bool finished = FMain->Finished();
    const std::string file = FMain->PsFile();
    const QStringList debug = Lines(FMain->M_Debug);
    const bool viewerShown = F_View->isVisible();

    DialogWatch watch;
    bool cancelled = false;
    watch.Expect(CancelFileDialog(&cancelled));
    QTest::mouseClick(FMain->Button1, Qt::LeftButton);
    // Has to return true here as well, although cancelling starts no run.
    QVERIFY(WaitForRunEnd(*FMain));

    QVERIFY(cancelled);
    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(FMain->Finished(), finished);
    QCOMPARE(FMain->PsFile(), file);
    QCOMPARE(Lines(FMain->M_Debug), debug); // no console traffic: no run
    QCOMPARE(F_View->isVisible(), viewerShown);
}

void TestMainWindow::logFills() {
    // Every transfer the component passes on, in order, as the window must note it.
    QStringList transfers;
    TGhostScript& gs = *FMain->GhostScript;
    // Wraps a handler so that the transfer is recorded first and then passed on to the window. The
    // handler is captured by value, because the setter is about to replace the one held by the
    // component.
    const auto note = [&transfers](TgsStdioEvent handler, QString text) {
        return [&transfers, handler, text](std::string& value, int len) {
            transfers << text;
            handler(value, len);
        };
    };
    // The argument is evaluated before the setter runs, so OnInput() still returns the window's
    // own handler and the wrapper does not end up calling itself.
    gs.SetOnInput(note(gs.OnInput(), "requested input"));
    gs.SetOnOutput(note(gs.OnOutput(), "called output"));
    gs.SetOnError(note(gs.OnError(), "called Error"));

    FMain->OpenFile(Local(FChatty));
    QVERIFY(WaitForRunEnd(*FMain));

    const QStringList log = Lines(FMain->M_Log);
    // Only a digit is required after the name, so the check holds for any version of the library.
    QVERIFY2(!log.filter(QRegularExpression("^GPL Ghostscript \\d")).isEmpty(),
             qPrintable(log.join('\n')));
    // contains() on a list compares whole entries, so this also proves that the text was split at
    // its line feeds.
    for (const char* line : {"from stdout", "second line", "from stderr"})
        QVERIFY2(log.contains(line), line);
    QVERIFY(transfers.contains("called output"));
    QVERIFY(transfers.contains("called Error"));
    QVERIFY(transfers.contains("requested input")); // the pause after the page
    // Comparing the full lists checks number and order: one debug line per transfer, with none
    // missing, merged or added.
    QCOMPARE(Lines(FMain->M_Debug), transfers);
}

// Text continues the last line, and a line feed opens a new one. "abc\ndef\n" therefore ends on an
// empty line, which "ghi" then fills, giving three lines and not four.
void TestMainWindow::appendLog_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("texts without line feed join")
        << QStringList{"abc", "def"} << QStringList{"abcdef"};
    QTest::newRow("two line feeds leave an empty line")
        << QStringList{"abc\n\ndef"} << QStringList{"abc", "", "def"};
    QTest::newRow("lines, then text")
        << QStringList{"abc\ndef\n", "ghi"} << QStringList{"abc", "def", "ghi"};
    QTest::newRow("ending in a line feed") << QStringList{"abc\n"} << QStringList{"abc", ""};
    QTest::newRow("line feed on its own")
        << QStringList{"abc", "\n", "def"} << QStringList{"abc", "def"};
    // Two line feeds separate three lines, all of them empty.
    QTest::newRow("only line feeds") << QStringList{"\n", "\n"} << QStringList{"", "", ""};
    // An empty memo still counts as one empty line, not as zero lines.
    QTest::newRow("empty text") << QStringList{""} << QStringList{""};
    // A carriage return starts no line; the memo shows the symbol for it in its place.
    QTest::newRow("carriage return starts no line")
        << QStringList{"a\rb\r\n", "c"} << QStringList{"a\u240Db\u240D", "c"};
}

// AppendLog is given no window, yet its text must arrive in the log of the window that init
// created.
void TestMainWindow::appendLog() {
    QFETCH(QStringList, texts);
    QFETCH(QStringList, lines);
    for (const QString& text : texts)
        AppendLog(text.toStdString());
    QCOMPARE(Lines(FMain->M_Log), lines);
}

// The log column holds the text after two identical transfers, because the test sends each one
// twice. "one\ntwo\n" gives one, two, one, two and a last empty line; "abc" gives the single line
// "abcabc".
void TestMainWindow::oneDebugLinePerTransfer_data() {
    QTest::addColumn<int>("handler"); // 0 input, 1 output, 2 error
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QStringList>("log");

    // Long enough to show that a large text still makes one debug line and one unbroken log line
    // per transfer.
    const QString big = QString(5000, 'x');
    QTest::newRow("output of several lines")
        << 1 << "one\ntwo\n"
        << "called output" << QStringList{"one", "two", "one", "two", ""};
    QTest::newRow("output without line feed") << 1 << "abc"
                                              << "called output" << QStringList{"abcabc"};
    QTest::newRow("large error text") << 2 << big + "\n"
                                      << "called Error" << QStringList{big, big, ""};
    // The text handed in must not reach the log, which stays at its single empty line.
    QTest::newRow("input request") << 0 << "pending"
                                   << "requested input" << QStringList{""};
}

void TestMainWindow::oneDebugLinePerTransfer() {
    QFETCH(int, handler);
    QFETCH(QString, text);
    QFETCH(QString, note);
    QFETCH(QStringList, log);

    for (int transfer = 0; transfer < 2; ++transfer) {
        // Built anew in each round, because the handlers take the string by reference and the
        // input handler empties it. The length is taken before the call for the same reason.
        std::string value = text.toStdString();
        const int len = int(value.size());
        if (handler == 0) {
            FMain->GsInput(value, len);
            QCOMPARE(value, std::string()); // nothing is delivered as input
        } else if (handler == 1) {
            FMain->GsOutput(value, len);
        } else {
            FMain->GsError(value, len);
        }
    }
    QCOMPARE(Lines(FMain->M_Debug), QStringList({note, note}));
    QCOMPARE(Lines(FMain->M_Log), log);
}

void TestMainWindow::missingFile_data() {
    QTest::addColumn<bool>("afterRun");
    QTest::newRow("first file") << false;
    QTest::newRow("after a complete run") << true;
}

// The second row shows that a failed open clears the results of the run before it: Finished() goes
// from true to false and the page count from 3 to 0.
void TestMainWindow::missingFile() {
    QFETCH(bool, afterRun);
    if (afterRun) {
        FMain->OpenFile(Local(FThree));
        QVERIFY(WaitForRunEnd(*FMain));
        QVERIFY(FMain->Finished());
    }
    const QString missing = FDir.filePath("no such file.ps");

    DialogWatch watch;
    bool typed = false;
    BoxSeen box;
    // Two answers are queued, first for the file dialog and then for the error box that follows
    // it.
    watch.Expect(PickFile(missing, &typed));
    watch.Expect(ReadMessageBox(&box));
    QTest::mouseClick(FMain->Button1, Qt::LeftButton);
    QVERIFY(WaitForRunEnd(*FMain));

    QVERIFY(typed);
    QVERIFY(box.Seen);
    QCOMPARE(watch.Unexpected(), QStringList());
    QCOMPARE(box.Text, "File " + missing + " does not exist.");
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(box.Title, QCoreApplication::applicationName());
    QVERIFY(!FMain->Finished());
    // The window keeps the name of the file that failed, not that of the last good run.
    QCOMPARE(FMain->PsFile(), Local(missing));
    QVERIFY(!FMain->GhostScript->Active()); // the failed run leaves no interpreter behind
    QCOMPARE(FMain->GhostScript->PageCount(), 0);
    QVERIFY(FMain->Button1->isEnabled());
}

namespace {

// While it lives, the process may map only `headroom` bytes more than it has mapped now, as
// under a tight "ulimit -v".
class AddressSpaceLimit {
  public:
    // The first number in statm is the mapped size in pages. With 50,000 pages of 4,096 bytes and
    // a headroom of 96 MiB, the limit is 204,800,000 + 100,663,296 = 305,463,296 bytes. Only the
    // soft limit is lowered; the hard one keeps its value, so an ordinary process can raise the
    // soft limit again later.
    explicit AddressSpaceLimit(rlim_t headroom) {
        getrlimit(RLIMIT_AS, &FOld);
        std::ifstream statm("/proc/self/statm");
        rlim_t pages = 0;
        statm >> pages;
        rlimit tight = FOld;
        tight.rlim_cur = pages * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
        // If the size could not be read, the && stops before setrlimit and no limit is set. A
        // refused setrlimit likewise leaves FActive false.
        FActive = statm && setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &FOld); }
    // A copy would restore the old limit when it was destroyed, while the original was still meant
    // to hold it down.
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    // Lets the caller tell a limit that took hold from one the system refused; the constructor
    // itself reports nothing.
    bool Active() const { return FActive; }

  private:
    rlimit FOld{};
    bool FActive = false;
};

} // namespace

// The library opens its first page at init, at the resolution in force: with too little
// address space for a page at 600 dpi the page is refused and init fails. The user is told
// which page could not be held, the run stops there and leaves no instance, and "Open File"
// stays unfinished.
void TestMainWindow::initFails() {
    if (AddressSanitized() || ThreadSanitized())
        QSKIP("the sanitizer needs more address space for itself than the limit leaves");
    FMain->GhostScript->SetResolution(600);
    DialogWatch watch;
    bool typed = false;
    BoxSeen box;
    // Declared outside the callback so that the limit outlives it and covers the run, yet can be
    // lifted before the checks.
    std::unique_ptr<AddressSpaceLimit> limit;
    // The limit is created in the callback given to PickFile, not before the click, so it is
    // measured from what the process has mapped by then. 96 << 20 is 100,663,296 bytes.
    watch.Expect(PickFile(FThree, &typed,
                          [&] { limit = std::make_unique<AddressSpaceLimit>(rlim_t(96) << 20); }));
    watch.Expect(ReadMessageBox(&box));
    QTest::mouseClick(FMain->Button1, Qt::LeftButton);
    WaitForRunEnd(*FMain);
    // Active() must be read before reset() destroys the object, and the pointer is still null if
    // the callback was never called. Lifting the limit at this point gives the checks and their
    // messages normal address space again.
    const bool limited = limit && limit->Active();
    limit.reset();
    if (!limited)
        QSKIP("the address space cannot be limited here");

    QVERIFY(typed);
    QVERIFY(box.Seen);
    QCOMPARE(watch.Unexpected(), QStringList());
    // The pixel sizes are matched as any digits; only the page number and the wording are fixed.
    QVERIFY2(QRegularExpression("^Page 1 is too large to display \\(\\d+ x \\d+ pixels\\)\\.$")
                 .match(box.Text)
                 .hasMatch(),
             qPrintable(box.Text));
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QVERIFY(Lines(FMain->M_Log).contains("**** Unable to open the initial device, quitting."));
    QVERIFY(!FMain->Finished());
    QCOMPARE(FMain->PsFile(), Local(FThree));
    QVERIFY(!FMain->GhostScript->Active());
    QCOMPARE(FMain->GhostScript->PageCount(), 0);
    // The viewer must hold no picture of the refused page.
    QVERIFY(F_View->Image->Picture()->Empty());
    QVERIFY(FMain->Button1->isEnabled());

    // With the address space back, the same file opens at the same resolution.
    FMain->OpenFile(Local(FThree));
    WaitForRunEnd(*FMain);
    QVERIFY(FMain->Finished());
    QCOMPARE(FMain->GhostScript->PageCount(), 3);
    // 1667 pixels at 600 dpi fits a page 200 points wide: 200 x 600 / 72 = 1666.7, rounded up. It
    // shows that the resolution set before the failure is still in force.
    QCOMPARE(FMain->GhostScript->GetPage(1)->Width(), 1667);
}

// The rows follow one rule: a full stop is added when the last character sorts after '.', which is
// 0x2E. The '0' of -100 (0x30) and '/' (0x2F) get one; ')' (0x29), '!' (0x21) and '.' itself do
// not. An empty message has no last character and stays empty.
void TestMainWindow::errorDisplayText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("result code") << "ERROR: init_args: -100"
                                 << "ERROR: init_args: -100.";
    QTest::newRow("already a full stop") << "File a.ps does not exist."
                                         << "File a.ps does not exist.";
    QTest::newRow("letter") << "Out of memory"
                            << "Out of memory.";
    QTest::newRow("slash sorts after") << "in /tmp/"
                                       << "in /tmp/.";
    QTest::newRow("bracket sorts before") << "code (5)"
                                          << "code (5)";
    QTest::newRow("exclamation sorts before") << "stop!"
                                              << "stop!";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMainWindow::errorDisplayText() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(platform::ErrorDisplayText(message.toStdString())), shown);
}

void TestMainWindow::errorDisplayBox() {
    DialogWatch watch;
    BoxSeen box;
    // Queued first, because the box appears while RunGuarded is still running.
    watch.Expect(ReadMessageBox(&box));
    // RunGuarded must catch the exception, show its message and report the failure by returning
    // false. The message ends in '1', which sorts after '.', so the box shows it with a full stop
    // added.
    const bool completed = platform::RunGuarded(
        [] { throw platform::Exception("Impossible to assign callback poll function: -1"); });

    QVERIFY(!completed);
    QVERIFY(box.Seen);
    QCOMPARE(box.Text, QString("Impossible to assign callback poll function: -1."));
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(box.Title, QCoreApplication::applicationName());
}

// The .moc include that follows is needed because the Q_OBJECT class is declared in a .cpp file:
// its generated code has to be compiled in here, after the class definition.
PSV_APP_TEST_MAIN(TestMainWindow)
#include "tst_main.moc"
