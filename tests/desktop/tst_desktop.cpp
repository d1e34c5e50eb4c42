// The desktop conveniences: the command line, file drops on both windows and the keys.
#include "app/CommandLine.h"
#include "app/Conveniences.h"
#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/View.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ProcessState.h"
#include "support/Windows.h"

#include "XServer.h"

#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

using TKind = TCommandLine::TKind;

// Every page is filled with one colour, so the view shows which page it holds.
const QRgb PageColours[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};

// Returns the folder the cases write their files to. It is made before its path is resolved,
// because canonicalFilePath() gives an empty string for a path that does not exist. The canonical
// form matters: cases compare PsFile() with names built from this folder as plain strings.
QString DataDir() {
    const QString dir = qEnvironmentVariable("PSV_TEST_DATA", QDir::tempPath()) + "/desktop";
    QDir().mkpath(dir);
    return QFileInfo(dir).canonicalFilePath();
}

// Gives back the full path, which cases pass on to be opened and then compare with PsFile().
QString Write(const QString& name, const std::string& text) {
    const QString path = DataDir() + "/" + name;
    testsupport::WriteFile(path, text);
    return path;
}

// Pages of the machine's default paper, each filled with one colour.
QString ThreePages() {
    // The fills follow PageColours in order: "1 0 0" on page 1 must show as qRgb(255, 0, 0), and
    // viewerKeys looks up the colour of page n at index n - 1. Change both together.
    return Write("three.ps",
                 testsupport::PostScript(
                     {{{}, {}, {{"1 0 0"}}}, {{}, {}, {{"0 1 0"}}}, {{}, {}, {{"0 0 1"}}}}));
}

// Differs from ThreePages() in page count, so "1 of 2" on the label proves that this file has
// replaced the earlier one.
QString TwoPages() {
    return Write("two.ps", testsupport::PostScript(
                               {{{}, {}, {{"0.5 0.5 0.5"}}}, {{}, {}, {{"0.25 0.25 0.25"}}}}));
}

// Samples the middle pixel of the view's picture, which is enough because a page has one colour
// throughout. An empty picture gives 0, which matches no entry of PageColours, since qRgb sets
// alpha to 255.
QRgb ShownColour() {
    const platform::TBitmap& shown = *F_View->Image->Picture();
    if (shown.Empty())
        return 0;
    // Alpha is forced to opaque so that the comparison with qRgb values rests on the colour alone:
    // 0x00ff0000 and 0xffff0000 both count as red.
    return shown.Image().pixel(shown.Width() / 2, shown.Height() / 2) | 0xff000000u;
}

// The caller owns the result and must keep it alive while DropOn runs, since the drag events carry
// just the pointer.
QMimeData* UrlData(const QList<QUrl>& urls) {
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

// Both flags start false, so a drop that was never sent reads as refused.
struct TDropResult {
    bool enterAccepted = false;
    bool dropAccepted = false;
};

// The event sequence a drag from a file manager ends with, sent straight to `target`.
TDropResult DropOn(QWidget* target, const QMimeData* data) {
    // In the target's own coordinates, near its top left corner.
    const QPoint at(5, 5);
    TDropResult result;
    // The enter event has to come first. QApplication offers it to the target and then to its
    // parents until one accepts, and sends the later move and drop to the widget that did. This is
    // how a drop on a button can be taken by its window.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    // Cleared before sending, so that an accepted event afterwards is the work of a handler and
    // not a state the event started with.
    enter.ignore();
    // sendEvent delivers before it returns, so the answer can be read on the next line without
    // running the event loop.
    QApplication::sendEvent(target, &enter);
    result.enterAccepted = enter.isAccepted();
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                    Qt::NoModifier);
    drop.ignore();
    QApplication::sendEvent(target, &drop);
    result.dropAccepted = drop.isAccepted();
    return result;
}

// Finds the widget a data row names. For the two logs and the scroll box it is the viewport, the
// child widget that lies under the pointer and receives the drops there.
QWidget* WidgetNamed(const QString& name) {
    if (name == "M_Log")
        return F_Main->M_Log->viewport();
    if (name == "M_Debug")
        return F_Main->M_Debug->viewport();
    if (name == "ScrollBox1")
        return F_View->ScrollBox1->viewport();
    for (QWidget* top : {static_cast<QWidget*>(F_Main), static_cast<QWidget*>(F_View)}) {
        // findChild searches below a widget and not the widget itself, so the window's own name is
        // compared first; "F_Main" and "F_View" are found here.
        if (top->objectName() == name)
            return top;
        if (auto* child = top->findChild<QWidget*>(name))
            return child;
    }
    // Ends the whole test program: a name not found is a mistake in a data row. As qFatal does not
    // return, no value is needed after it.
    qFatal("no widget %s", qPrintable(name));
}

// An exit code of -1 means the program failed to start, ran out of time or crashed. It equals
// neither 0 nor 2, the codes the rows expect, so such a run fails the comparison.
struct TProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the built program to its end and collects both output streams. It blocks for up to 30
// seconds, without turning this process's event loop.
TProcessResult RunViewer(const QStringList& args, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(PSV_VIEWER_EXE, args);
    TProcessResult result;
    if (!process.waitForFinished(30000)) {
        // The second wait lets the killed process be reaped before the QProcess goes out of scope.
        // The result keeps its -1 and empty output.
        process.kill();
        process.waitForFinished();
        return result;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned into -1
    // here.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace

// Drives the two windows in this process with synthetic drops and keys, and the built program as a
// child process for what concerns its start, output and exit. Qt Test calls init() and cleanup()
// around each case and each data row, so a row begins with a fresh main window and no file open.
// The cases reach the windows through F_Main and F_View. Work that the windows queue needs the
// event loop, so results of an open are awaited with QTRY macros or WaitForRunEnd and not read
// straight after the call.
class TestDesktop : public QObject {
    Q_OBJECT

    std::unique_ptr<TF_Main> FMain;

    // Shows the viewer and waits until Qt reports it as the active window, because activation
    // arrives later as an event and the key cases depend on it.
    void ShowViewerActive() {
        F_View->show();
        F_View->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_View));
    }

    // Window activation arrives as an event; the earlier active window may not have heard yet.
    void ActivateMain() {
        F_Main->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_Main));
    }

    // Runs what the windows queued before now: a drop opens its file in a call queued for
    // the next turn of the event loop, and the marker queued here comes after it.
    static void RunQueued() {
        bool ran = false;
        QTimer::singleShot(0, [&ran] { ran = true; });
        QTRY_VERIFY(ran);
    }

    // Opens the three page file and waits for its run to end, leaving page 1 current. The key
    // cases count their moves from there.
    void OpenThreePages() {
        F_Main->OpenFile(testsupport::Local(ThreePages()));
        QVERIFY(testsupport::WaitForRunEnd(*F_Main));
        QVERIFY(F_Main->Finished());
        QCOMPARE(F_Main->GhostScript->PageCount(), 3);
    }

  private slots:
    // The order counts: the process-wide state is reset before the window is built on it, and the
    // window is exposed before a case sends it events.
    void init() {
        // The page store is process-wide; each case starts as the program does, without pages.
        testsupport::ResetProcessState();
        FMain = std::make_unique<TF_Main>();
        FMain->show();
        QVERIFY(QTest::qWaitForWindowExposed(FMain.get()));
    }

    void cleanup() {
        // Pending deferred opens die with the window.
        FMain.reset();
        // A run can leave another folder current, so it is put back for the next case.
        QDir::setCurrent(DataDir());
    }

    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("message");
        // File and message default to empty, and parse() compares them in every row. So the row
        // "help wins over a file" also demands that doc.ps, though read first, is not left in the
        // result.
        const auto row = [](const char* name, QStringList args, TKind kind, QString file = {},
                            QString message = {}) {
            QTest::newRow(name) << args << int(kind) << file << message;
        };
        row("nothing", {}, TKind::None);
        row("a file", {"doc.ps"}, TKind::Open, "doc.ps");
        row("a name with spaces", {"my doc (1).ps"}, TKind::Open, "my doc (1).ps");
        row("a lone dash is a name", {"-"}, TKind::Open, "-");
        row("help", {"--help"}, TKind::Help);
        row("version", {"--version"}, TKind::Version);
        row("help wins over a file", {"doc.ps", "--help"}, TKind::Help);
        row("help wins over a bad option", {"-x", "--help"}, TKind::Help);
        row("first of help and version wins", {"--version", "--help"}, TKind::Version);
        row("after -- a dash name is a file", {"--", "-odd.ps"}, TKind::Open, "-odd.ps");
        row("after -- help is a file", {"--", "--help"}, TKind::Open, "--help");
        row("unknown long option", {"--bogus"}, TKind::Error, {}, "unknown option --bogus");
        // "150" and "doc.ps" would make two files, yet the expected message names -r: the unknown
        // option is what gets reported.
        row("unknown short option", {"-r", "150", "doc.ps"}, TKind::Error, {}, "unknown option -r");
        row("two files", {"a.ps", "b.ps"}, TKind::Error, {}, "only one file can be opened");
    }

    // Checks the parser alone, without starting the program. The list holds just the arguments,
    // with no program name in front.
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(int, kind);
        QFETCH(QString, file);
        QFETCH(QString, message);
        std::vector<std::string> list;
        for (const QString& arg : args)
            list.push_back(arg.toStdString());
        const TCommandLine result = ParseCommandLine(list);
        QCOMPARE(int(result.Kind), kind);
        QCOMPARE(QString::fromStdString(result.File), file);
        QCOMPARE(QString::fromStdString(result.Message), message);
    }

    void programCommandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("withDisplay");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        // The expected texts come from the functions in CommandLine.h, so these rows check which
        // stream gets the text and that nothing is added to it, not its wording.
        const QByteArray usage = QByteArray::fromStdString(UsageText());
        const QByteArray version = QByteArray::fromStdString(VersionText());
        // Without a display, Qt would abort on start: help and version must not need one.
        QTest::newRow("help") << QStringList{"--help"} << false << 0 << usage << QByteArray();
        QTest::newRow("version") << QStringList{"--version"} << false << 0 << version
                                 << QByteArray();
        // Here "-platform xcb" must not be reported as an unknown option, unlike "-r" in
        // parse_data().
        QTest::newRow("version among Qt options") << QStringList{"-platform", "xcb", "--version"}
                                                  << false << 0 << version << QByteArray();
        QTest::newRow("unknown option") << QStringList{"--bogus"} << true << 2 << QByteArray()
                                        << "psviewer: unknown option --bogus\n" + usage;
        QTest::newRow("two files") << QStringList{"a.ps", "b.ps"} << true << 2 << QByteArray()
                                   << "psviewer: only one file can be opened\n" + usage;
    }

    void programCommandLine() {
        QFETCH(QStringList, args);
        QFETCH(bool, withDisplay);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        // With DISPLAY removed, xcb cannot start, so a program that set up its windows before
        // answering --version would fail the row. The offscreen platform needs no display at all.
        env.insert("QT_QPA_PLATFORM", withDisplay ? "offscreen" : "xcb");
        // Qt can print a warning to standard error when this variable is missing, which would
        // disturb the comparison of the error output.
        env.insert("XDG_RUNTIME_DIR", QDir::tempPath());
        const TProcessResult result = RunViewer(args, env);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out, out);
        // Any text ends with an empty one, so endsWith would prove nothing for a row that expects
        // silence; that case is compared exactly. Otherwise lines printed ahead of the program's
        // message are allowed.
        if (err.isEmpty())
            QCOMPARE(result.err, QByteArray());
        else
            QVERIFY2(result.err.endsWith(err), result.err.constData());
    }

    void closingMainWindowEndsProgram_data() {
        QTest::addColumn<bool>("withFile"); // started with a file: the viewer is open too
        QTest::newRow("nothing open") << false;
        QTest::newRow("a file open in the viewer") << true;
    }

    // The real program on an X server of its own, its main window closed as a window
    // manager closes it: the program ends, the viewer with it, and exits with 0.
    void closingMainWindowEndsProgram() {
        QFETCH(bool, withFile);
        // Locals are destroyed in reverse order, so the declarations keep this sequence: the
        // viewer process goes first, then its runtime folder, then the client, and last the server
        // they were connected to.
        const TXServer server;
        if (server.Display().isEmpty())
            QSKIP("no X server (Xvfb) to run the program on");
        const TXClient client(server.Display());
        QVERIFY(client.Connected());

        const QTemporaryDir runtime;
        const QProcessEnvironment env = server.ProgramEnvironment(runtime.path());
        QProcess viewer;
        viewer.setProcessEnvironment(env);
        viewer.start(PSV_VIEWER_EXE, withFile ? QStringList{ThreePages()} : QStringList{});
        QVERIFY(viewer.waitForStarted());

        // The two spaces are part of the title; the window is looked up by this text.
        const QByteArray main = "GhostScript Quorix  example";
        QTRY_VERIFY_WITH_TIMEOUT(client.Shows(main), 20000);
        if (withFile)
            QTRY_VERIFY_WITH_TIMEOUT(client.Shows("Viewer"), 20000);
        // Shows that the program was still alive before the request, so that its end below can be
        // put down to the close.
        QCOMPARE(viewer.state(), QProcess::Running);
        QVERIFY(client.RequestClose(main));

        // The outcome is kept instead of checked at once, so that a program that hangs is killed
        // first and its error output can go into the failure message.
        const bool ended = viewer.waitForFinished(10000);
        if (!ended) {
            viewer.kill();
            viewer.waitForFinished();
        }
        const QByteArray errors = viewer.readAllStandardError();
        QVERIFY2(ended, errors.constData());
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        QVERIFY2(viewer.exitCode() == 0, errors.constData());
    }

    void version() {
        QVERIFY(QString::fromStdString(VersionText()).startsWith("psviewer " PSV_VERSION "\n"));
        // Exactly three numbers parted by dots: "1.2.3" passes, "1.2" and "1.2.3-rc1" do not.
        QVERIFY(QString(PSV_VERSION).contains(QRegularExpression("^\\d+\\.\\d+\\.\\d+$")));
    }

    // Three spellings of one file; openAtStart() expects the same absolute path for each.
    void openAtStart_data() {
        QTest::addColumn<QString>("given");
        // Called to write the file; the rows spell its path themselves.
        ThreePages();
        // The folder must exist for "./sub/../three.ps" to resolve, since the system looks up
        // "sub" before it steps back out.
        QDir().mkpath(DataDir() + "/sub");
        QTest::newRow("relative") << "three.ps";
        QTest::newRow("dotted") << "./sub/../three.ps";
        QTest::newRow("absolute") << DataDir() + "/three.ps";
    }

    void openAtStart() {
        QFETCH(QString, given);
        // A relative name means the folder the program was started in, not the one the
        // previous run left current.
        QVERIFY(QDir::setCurrent(DataDir()));
        OpenAtStart(*F_Main, testsupport::Local(given));
        // Nothing happens before the event loop runs.
        QVERIFY(!F_Main->Running());
        QCOMPARE(F_Main->PsFile(), std::string());
        QTRY_VERIFY(F_Main->Finished());
        // Whatever the spelling, the stored name is absolute and free of dots: "./sub/../three.ps"
        // becomes DataDir() + "/three.ps".
        QCOMPARE(QString::fromStdString(F_Main->PsFile()), DataDir() + "/three.ps");
        QCOMPARE(F_Main->GhostScript->PageCount(), 3);
        QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
        QVERIFY(F_View->isVisible());
        QCOMPARE(ShownColour(), PageColours[0]);
    }

    void openAtStartMissingFile() {
        // As with a name typed into the dialog: the run starts and stops with an error box.
        const QString missing = DataDir() + "/no such file.ps";
        // The data folder outlives a test run, so a file of this name left there would be opened
        // and no box would appear.
        QFile::remove(missing);
        // Set up before the event loop turns, so that it is there when the error box comes up.
        testsupport::DialogWatch watch;
        OpenAtStart(*F_Main, testsupport::Local(missing));
        QTRY_VERIFY(!watch.Boxes().isEmpty());
        QCOMPARE(watch.Boxes().front().Name, QString("ErrorBox"));
        QCOMPARE(watch.Texts(), QStringList{"File " + missing + " does not exist."});
        QVERIFY(!F_Main->Finished());
        // The name is kept even though the run failed.
        QCOMPARE(QString::fromStdString(F_Main->PsFile()), missing);
    }

    void dropOpens_data() {
        QTest::addColumn<QString>("target");
        for (const char* name : {"F_Main", "M_Log", "M_Debug", "Button1", "Panel1", "F_View",
                                 "ScrollBox1", "Image", "B_Next", "CB_Res", "L_Page"})
            QTest::newRow(name) << name;
    }

    void dropOpens() {
        QFETCH(QString, target);
        const QString file = ThreePages();
        // The remote address comes first on purpose: the drop must pass over it and take the first
        // local file.
        const std::unique_ptr<QMimeData> data(
            UrlData({QUrl("https://example.invalid/skipped.ps"), QUrl::fromLocalFile(file)}));
        // The same address is added as text, which the log panes would insert if they handled the
        // drop themselves. The last two checks look for that.
        data->setText(QUrl::fromLocalFile(file).toString());
        const TDropResult result = DropOn(WidgetNamed(target), data.get());
        QVERIFY(result.enterAccepted);
        QVERIFY(result.dropAccepted);
        QTRY_VERIFY(F_Main->Finished());
        QCOMPARE(QString::fromStdString(F_Main->PsFile()), file);
        QCOMPARE(F_Main->GhostScript->PageCount(), 3);
        QCOMPARE(F_View->L_Page->text(), QString("1 of 3"));
        // The log panes take text drops themselves; a file must not end up in them as text.
        QVERIFY(!F_Main->M_Log->Text().contains("file:"));
        QVERIFY(!F_Main->M_Debug->Text().contains("file:"));
    }

    void dropIgnored_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("plain text") << "text";
        QTest::newRow("remote url") << "remote";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("no urls") << "empty";
    }

    // Both windows must refuse data that names no local file, at the enter event as well as at the
    // drop.
    void dropIgnored() {
        QFETCH(QString, what);
        std::unique_ptr<QMimeData> data;
        if (what == "text") {
            data = std::make_unique<QMimeData>();
            // The text is the path of a file that exists, so the refusal is due to the kind of
            // data and not to a bad name.
            data->setText(ThreePages());
        } else if (what == "remote") {
            data.reset(UrlData({QUrl("https://example.invalid/three.ps")}));
        } else if (what == "folder") {
            data.reset(UrlData({QUrl::fromLocalFile(DataDir())}));
        } else {
            data.reset(UrlData({}));
        }
        QCOMPARE(DroppedFile(data.get()), QString());
        for (QWidget* window : {static_cast<QWidget*>(F_Main), static_cast<QWidget*>(F_View)}) {
            const TDropResult result = DropOn(window, data.get());
            QVERIFY(!result.enterAccepted);
            QVERIFY(!result.dropAccepted);
        }
        // An accepted drop opens its file in a queued call. Without this turn of the event loop
        // the checks below would pass even if an open were still waiting.
        RunQueued();
        QCOMPARE(F_Main->PsFile(), std::string());
        QVERIFY(!F_Main->Running());
    }

    // The counterpart of dropOpens(): data without a file address keeps its usual effect on the
    // log and opens nothing.
    void textDropStillReachesLog() {
        QMimeData data;
        data.setText("dropped words");
        const TDropResult result = DropOn(F_Main->M_Log->viewport(), &data);
        QVERIFY(result.enterAccepted);
        QVERIFY(F_Main->M_Log->Text().contains("dropped words"));
        QCOMPARE(F_Main->PsFile(), std::string());
    }

    void dropDuringRunOpensIt_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("main window") << "F_Main";
        QTest::newRow("log") << "M_Log";
        QTest::newRow("viewer") << "F_View";
    }

    // A drop during a run that would never end stops it and opens the file dropped.
    void dropDuringRunOpensIt() {
        QFETCH(QString, target);
        const QString endless = Write("endless.ps", "%!PS\n{ showpage } loop\n");
        const QString second = TwoPages();
        const std::unique_ptr<QMimeData> data(UrlData({QUrl::fromLocalFile(second)}));
        bool ranDuringRun = false;
        TDropResult result;
        // Queued before OpenFile so that it fires once events are handled during the run. With
        // F_Main as its context the call is dropped if the window goes first.
        QTimer::singleShot(0, F_Main, [&] {
            ranDuringRun = F_Main->Running();
            result = DropOn(WidgetNamed(target), data.get());
        });
        F_Main->OpenFile(testsupport::Local(endless));
        QVERIFY(testsupport::WaitForRunEnd(*F_Main));
        // Without this check the case could pass on a drop that came before or after the run,
        // which would test nothing new.
        QVERIFY(ranDuringRun);
        QVERIFY(result.enterAccepted);
        QVERIFY(result.dropAccepted);
        QCOMPARE(QString::fromStdString(F_Main->PsFile()), second);
        QVERIFY(F_Main->Finished());
        QCOMPARE(F_Main->GhostScript->PageCount(), 2);
        QCOMPARE(F_Main->GhostScript->CurrentPage, 1);
        // The view must hold the whole of page 1 of the second file, with nothing left of the
        // pages the endless run drew.
        QCOMPARE(F_View->Image->Picture()->Image(), F_Main->GhostScript->GetPage(1)->Image());
        QCOMPARE(F_View->L_Page->text(), QString("1 of 2"));
        QVERIFY(F_View->L_Status->isHidden());
        QVERIFY(!F_Main->M_Log->Text().contains("file:"));
    }

    void dropAfterRun() {
        // The same drop once the run has ended opens the file.
        OpenThreePages();
        const QString second = TwoPages();
        const std::unique_ptr<QMimeData> data(UrlData({QUrl::fromLocalFile(second)}));
        QVERIFY(DropOn(F_View, data.get()).dropAccepted);
        // The name is awaited first because Finished() is still true from the first run just after
        // the drop; waiting for that alone could end before the new file is opened.
        QTRY_COMPARE(QString::fromStdString(F_Main->PsFile()), second);
        QTRY_VERIFY(F_Main->Finished());
        QCOMPARE(F_Main->GhostScript->PageCount(), 2);
        QCOMPARE(F_View->L_Page->text(), QString("1 of 2"));
    }

    // Nine key sequences for each of three focused widgets, starting from page 1 of 3. Moves stop
    // at the ends: three times page down goes 2, 3, 3. CB_Res is among them because a combo box
    // has uses of its own for these keys.
    void viewerKeys_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<int>("page");
        const QList<int> down{Qt::Key_PageDown}, up{Qt::Key_PageUp};
        for (const char* focus : {"B_Previous", "B_Next", "CB_Res"}) {
            const auto row = [focus](const char* name, QList<int> keys, int page) {
                // The focus is part of the row name, which keeps the names distinct across the
                // three passes.
                QTest::addRow("%s, focus on %s", name, focus) << QString(focus) << keys << page;
            };
            row("page down", down, 2);
            row("page down past the end", {Qt::Key_PageDown, Qt::Key_PageDown, Qt::Key_PageDown},
                3);
            row("page up on the first page", up, 1);
            row("page down, page up", {Qt::Key_PageDown, Qt::Key_PageUp}, 1);
            row("end", {Qt::Key_End}, 3);
            row("end, page up", {Qt::Key_End, Qt::Key_PageUp}, 2);
            row("end, home", {Qt::Key_End, Qt::Key_Home}, 1);
            row("end twice", {Qt::Key_End, Qt::Key_End}, 3);
            row("home on the first page", {Qt::Key_Home}, 1);
        }
    }

    void viewerKeys() {
        QFETCH(QString, focus);
        QFETCH(QList<int>, keys);
        QFETCH(int, page);
        OpenThreePages();
        ShowViewerActive();
        QWidget* focused = WidgetNamed(focus);
        focused->setFocus();
        // The keys go to the focused child and not to the window, as typed keys would, so the
        // child has its chance to take them.
        for (const int key : keys)
            QTest::keyClick(focused, Qt::Key(key));
        QCOMPARE(F_Main->GhostScript->CurrentPage, page);
        QCOMPARE(F_View->L_Page->text(), QString("%1 of 3").arg(page));
        QCOMPARE(ShownColour(), PageColours[page - 1]);
        // The keys page; they never reach the resolution list, whose own keys would re-render.
        QCOMPARE(F_View->CB_Res->currentIndex(), 1);
        QCOMPARE(F_Main->GhostScript->Resolution(), 75);
    }

    // With no file open the page keys must do nothing: the current page stays 0 and the view stays
    // empty.
    void viewerKeysBeforeAnyPage() {
        ShowViewerActive();
        for (const Qt::Key key : {Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_Home, Qt::Key_End})
            QTest::keyClick(F_View, key);
        QCOMPARE(F_Main->GhostScript->CurrentPage, 0);
        QVERIFY(F_View->Image->Picture()->Empty());
    }

    // The same keys pressed in the main window leave the viewer on page 1; had they reached it,
    // End would have led to page 3.
    void pageKeysBelongToViewer() {
        OpenThreePages();
        ActivateMain();
        QTest::keyClick(F_Main->Button1, Qt::Key_PageDown);
        QTest::keyClick(F_Main->Button1, Qt::Key_End);
        QCOMPARE(F_Main->GhostScript->CurrentPage, 1);
    }

    void ctrlOOpens() {
        ActivateMain();
        const QString file = ThreePages();
        testsupport::DialogWatch watch;
        bool dialogShown = false;
        // Registered before the key is sent, because the dialog runs inside the key click and must
        // be answered there for the click to return.
        watch.Expect(testsupport::PickFile(file, &dialogShown));
        QTest::keyClick(F_Main->M_Log, Qt::Key_O, Qt::ControlModifier);
        testsupport::WaitForRunEnd(*F_Main);
        QVERIFY(dialogShown);
        QVERIFY2(watch.Unexpected().isEmpty(), qPrintable(watch.Unexpected().join("; ")));
        QVERIFY(F_Main->Finished());
        QCOMPARE(QString::fromStdString(F_Main->PsFile()), file);
        QCOMPARE(F_Main->GhostScript->PageCount(), 3);
        // The key did not type into the log.
        QVERIFY(!F_Main->M_Log->Text().startsWith("o"));
    }

    // A folder on the typed path heads the dialog's list (a folder beside it too): Open
    // opens the typed file, not that folder, which the dialog's list may still hold selected.
    void typedFileOpensWhereItsFolderHeadsTheList() {
        ActivateMain();
        // The X's are replaced to give a new folder on each run, removed with the object. Being
        // new, it holds just the two folders made below, which the row count relies on, and
        // QFile::copy, which does not overwrite, finds no file in its way.
        QTemporaryDir root(DataDir() + "/list-XXXXXX");
        QVERIFY(root.isValid());
        const QString folder = root.path() + "/a/inner";
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(root.path() + "/b"));
        const QString file = folder + "/three.ps";
        QVERIFY(QFile::copy(ThreePages(), file));
        // The dialog starts in the root, so its list shows "a", which lies on the typed path, and
        // "b", which does not.
        F_Main->OD->setDirectory(root.path());
        auto* model = F_Main->OD->findChild<QFileSystemModel*>();
        QVERIFY(model);
        // QFileSystemModel reads folders in the background, so the case waits until both are
        // listed. Otherwise the dialog might open on an empty list and the situation under test
        // would not arise.
        QTRY_COMPARE(model->rowCount(model->index(root.path())), 2);
        testsupport::DialogWatch watch;
        bool picked = false;
        watch.Expect(testsupport::PickFile(file, &picked));
        QTest::keyClick(F_Main->M_Log, Qt::Key_O, Qt::ControlModifier);
        QVERIFY(testsupport::WaitForRunEnd(*F_Main));
        QVERIFY(picked);
        QVERIFY2(watch.Unexpected().isEmpty(), qPrintable(watch.Unexpected().join("; ")));
        QCOMPARE(QString::fromStdString(F_Main->PsFile()), file);
        QCOMPARE(F_Main->GhostScript->PageCount(), 3);
    }

    // Cancelling starts no run, so there is nothing to wait for: the dialog has come and gone by
    // the time keyClick returns.
    void ctrlOCancelled() {
        ActivateMain();
        testsupport::DialogWatch watch;
        bool dialogShown = false;
        watch.Expect(testsupport::CancelFileDialog(&dialogShown));
        QTest::keyClick(F_Main, Qt::Key_O, Qt::ControlModifier);
        QVERIFY(dialogShown);
        QCOMPARE(watch.Unexpected(), QStringList());
        QVERIFY(!F_Main->Finished());
        QCOMPARE(F_Main->PsFile(), std::string());
    }
};

PSV_APP_TEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
