// What a user sees of the real program on a real X server (Xvfb), driven with real X
// events (xdotool) and looked at in screenshots of the whole screen (ImageMagick's import):
// the page's pixels one to one on screen at scale factors 1, 2 and 1.5; the open dialog's
// completion list gone once the dialog is, so that the next click works; Ctrl+G by the
// document's own page labels; a fresh home left empty after opening a file through the
// dialog and quitting with Ctrl+Q; and Save As worked with the keys alone.
#include "support/CupsDaemon.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/StructuredDocuments.h"
#include "support/Windows.h"

#include "XServer.h"

#include "component/GhostScript.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

using namespace testsupport;

namespace {

constexpr int WaitMs = 30000;

// Runs a helper program to its end; its standard output, or nothing when it failed.
std::optional<QByteArray> Run(const QString& program, const QStringList& args,
                              const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForFinished(WaitMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// Hairlines one pixel wide, 3 points apart, and a coloured square: scaled in any way, or
// half a pixel off, the page is no longer found.
QByteArray FinePage() {
    return "%!PS\n<< /PageSize [150 100] >> setpagedevice\n"
           "0 setlinewidth 0 3 150 { dup 0 moveto 100 lineto } for stroke\n"
           "0 3 100 { dup 0 exch moveto 150 exch lineto } for stroke\n"
           "0.8 0.2 0.1 setrgbcolor 20 20 37 23 rectfill showpage\n";
}

} // namespace

class TestX11 : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void pagePixelsOneToOne_data();
    void pagePixelsOneToOne();
    void completionListGone();
    void gotoPageByLabel();
    void homeStaysEmpty_data();
    void homeStaysEmpty();
    void saveAsWithTheKeys();
    void printWithTheKeys();

  private:
    // Starts the program on the X server with a fresh home.
    void StartViewer(const QStringList& args, const QString& scale = {});
    // The first visible window of the program titled `name`.
    QString WaitForWindow(const QString& name);
    // The program's windows on screen: their ids and titles.
    QList<std::pair<QString, QString>> VisibleWindows();
    QStringList VisibleTitles();
    bool Tool(const QStringList& args) { return Run("xdotool", args, FEnv).has_value(); }
    QImage Screenshot();
    // Waits until `page` shows one to one on the screen; where it does.
    std::optional<QPoint> WaitForPage(const QImage& page);
    // Pages as the library draws them at 75 dpi on a 24-bit screen.
    std::vector<QImage> LibraryPages(const QString& file);
    // Opens `file` through the open dialog, typed as a user types, with a pause in it.
    void OpenThroughDialog(const QString& file);
    // Ctrl+G in the window `viewer`, `text` typed into the dialog once it has the focus.
    void GotoPageThroughDialog(const QString& viewer, const QString& text);
    // Waits until `condition` holds; answers whether it did in time.
    static bool WaitUntil(const std::function<bool()>& condition, int ms = WaitMs);
    // Waits until the window `id` has the keyboard focus.
    bool WaitForFocus(const QString& id);

    QTemporaryDir FDir;
    std::unique_ptr<TXServer> FServer;
    QProcessEnvironment FEnv;
    std::unique_ptr<QProcess> FViewer;
    QString FHome;
    QString FTemp;               // the program's TMPDIR
    bool FSessionRuntime = true; // whether it gets a session's runtime folder
};

void TestX11::initTestCase() {
    QVERIFY(FDir.isValid());
    for (const char* tool : {"Xvfb", "xdotool", "import"})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    FServer = std::make_unique<TXServer>();
    QVERIFY2(!FServer->Display().isEmpty(), "Xvfb did not start");
    // Each program started gets a runtime folder of its own instead (StartViewer).
    FEnv = FServer->ProgramEnvironment(FDir.path());
    FEnv.remove("QT_SCALE_FACTOR");
    WriteFile(FDir.filePath("fine.ps"), FinePage());
    WriteFile(FDir.filePath("three.ps"), PostScript(ThreePages()));
}

void TestX11::cleanupTestCase() {
    FServer.reset();
}

void TestX11::cleanup() {
    FSessionRuntime = true;
    if (FViewer && FViewer->state() != QProcess::NotRunning) {
        FViewer->kill();
        FViewer->waitForFinished();
    }
    FViewer.reset();
}

void TestX11::StartViewer(const QStringList& args, const QString& scale) {
    static int count = 0;
    FHome = FDir.filePath(QStringLiteral("home%1").arg(++count));
    FTemp = FDir.filePath(QStringLiteral("tmp%1").arg(count));
    const QString runtime = FDir.filePath(QStringLiteral("runtime%1").arg(count));
    QVERIFY(QDir().mkpath(FHome) && QDir().mkpath(FTemp) && QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = FEnv;
    env.insert("HOME", FHome);
    env.insert("TMPDIR", FTemp);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        env.remove(name);
    // A desktop session has one; without it Qt makes one of its own in the temporary folder.
    if (FSessionRuntime)
        env.insert("XDG_RUNTIME_DIR", runtime);
    else
        env.remove("XDG_RUNTIME_DIR");
    if (!scale.isEmpty())
        env.insert("QT_SCALE_FACTOR", scale);
    FViewer = std::make_unique<QProcess>();
    FViewer->setProcessEnvironment(env);
    // The dialog starts in the home, so the folder of the files is read while the name is typed.
    FViewer->setWorkingDirectory(FHome);
    FViewer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FViewer->start(PSV_VIEWER_EXE, args);
    QVERIFY(FViewer->waitForStarted(WaitMs));
}

QString TestX11::WaitForWindow(const QString& name) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < WaitMs) {
        for (const auto& [id, title] : VisibleWindows())
            if (title == name || title.startsWith(name + " - "))
                return id;
        QThread::msleep(100);
    }
    return {};
}

QList<std::pair<QString, QString>> TestX11::VisibleWindows() {
    QList<std::pair<QString, QString>> windows;
    const auto found =
        Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(FViewer->processId())},
            FEnv);
    for (const QByteArray& id : found.value_or(QByteArray()).trimmed().split('\n')) {
        if (id.isEmpty())
            continue;
        // The title as the desktop shows it (_NET_WM_NAME; xdotool's --name reads WM_NAME).
        const auto title = Run("xdotool", {"getwindowname", QString::fromLatin1(id)}, FEnv);
        windows.append({QString::fromLatin1(id), QString::fromUtf8(title.value_or("?").trimmed())});
    }
    return windows;
}

QStringList TestX11::VisibleTitles() {
    QStringList titles;
    for (const auto& window : VisibleWindows())
        titles << window.second;
    titles.sort();
    return titles;
}

QImage TestX11::Screenshot() {
    const auto png = Run("import", {"-window", "root", "png:-"}, FEnv);
    return png ? QImage::fromData(*png, "PNG").convertToFormat(QImage::Format_RGB32) : QImage();
}

std::optional<QPoint> TestX11::WaitForPage(const QImage& page) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < WaitMs) {
        if (const auto at = FindPicture(Screenshot(), page))
            return at;
        QThread::msleep(200);
    }
    // Left for a look at what was on the screen instead.
    Screenshot().save(QDir::temp().filePath("tst_x11-failed.png"));
    return std::nullopt;
}

std::vector<QImage> TestX11::LibraryPages(const QString& file) {
    TGhostScript gs;
    platform::TBitmap view;
    gs.SetViewBitmap(&view);
    RenderRun(gs, Local(file));
    std::vector<QImage> pages;
    for (int n = 1; n <= gs.PageCount(); ++n)
        pages.push_back(gs.GetPage(n)->Image().convertToFormat(QImage::Format_RGB32));
    gs.SetViewBitmap(nullptr);
    return pages;
}

void TestX11::pagePixelsOneToOne_data() {
    QTest::addColumn<QString>("scale");
    QTest::newRow("scale factor 1") << QString();
    QTest::newRow("scale factor 2") << "2";
    QTest::newRow("scale factor 1.5") << "1.5";
}

void TestX11::pagePixelsOneToOne() {
    QFETCH(QString, scale);
    const QString file = FDir.filePath("fine.ps");
    const std::vector<QImage> pages = LibraryPages(file);
    QCOMPARE(pages.size(), std::size_t(1));
    StartViewer({file}, scale);
    QVERIFY(!WaitForWindow("Viewer").isEmpty());
    QVERIFY2(WaitForPage(pages[0]), "the page's pixels are not on the screen one to one");
}

void TestX11::OpenThroughDialog(const QString& file) {
    const QString main = WaitForWindow("GhostScript Quorix  example");
    QVERIFY(!main.isEmpty());
    QVERIFY(Tool({"windowfocus", "--sync", main}));
    QVERIFY(Tool({"key", "ctrl+o"}));
    const QString dialog = WaitForWindow("psviewer");
    QVERIFY(!dialog.isEmpty());
    QVERIFY(Tool({"windowfocus", "--sync", dialog}));
    // Mapped is not yet ready for keys: the dialog takes the focus after it is shown.
    QThread::msleep(800);
    // A pause after part of the name lets the completion list come up, as for a person.
    const qsizetype cut = file.size() - 5;
    QVERIFY(Tool({"type", "--delay", "120", file.left(cut)}));
    QThread::msleep(300);
    QVERIFY(Tool({"type", "--delay", "120", file.mid(cut)}));
    QVERIFY(Tool({"key", "Return"}));
}

void TestX11::completionListGone() {
    const QString file = FDir.filePath("three.ps");
    const std::vector<QImage> pages = LibraryPages(file);
    QCOMPARE(pages.size(), std::size_t(3));
    StartViewer({});
    // The list stayed up from the second use of the dialog on.
    for (int use = 1; use <= 2; ++use) {
        OpenThroughDialog(file);
        QVERIFY(!WaitForWindow("Viewer").isEmpty());
        QVERIFY(WaitForPage(pages[0]));
        QThread::msleep(300); // the rest of the run
    }
    const QString viewer = WaitForWindow("Viewer");
    // Time for a late completion list to come up, then only the two windows are there.
    QThread::msleep(1500);
    QCOMPARE(VisibleTitles(), QStringList({"GhostScript Quorix  example", "Viewer - three.ps"}));

    // The next click on ">>" turns the page.
    const auto geometry = Run("xdotool", {"getwindowgeometry", "--shell", viewer}, FEnv);
    QVERIFY(geometry);
    int x = 0, y = 0;
    for (const QByteArray& line : geometry->split('\n')) {
        if (line.startsWith("X="))
            x = line.mid(2).toInt();
        if (line.startsWith("Y="))
            y = line.mid(2).toInt();
    }
    QVERIFY(Tool({"mousemove", QString::number(x + 324 + 37), QString::number(y + 3 + 12)}));
    QVERIFY(Tool({"click", "1"}));
    QVERIFY2(WaitForPage(pages[1]), "the click on >> did not show page 2");
}

void TestX11::GotoPageThroughDialog(const QString& viewer, const QString& text) {
    QVERIFY(Tool({"windowfocus", "--sync", viewer}));
    QVERIFY(Tool({"key", "ctrl+g"}));
    const QString dialog = WaitForWindow("Go to Page");
    QVERIFY(!dialog.isEmpty());
    QVERIFY(Tool({"windowfocus", "--sync", dialog}));
    // Mapped is not yet ready for keys: the dialog takes the focus after it is shown.
    QThread::msleep(800);
    QVERIFY(Tool({"type", "--delay", "60", text}));
    QVERIFY(Tool({"key", "Return"}));
}

// Ctrl+G takes the document's own labels: "iv" is the first page labelled so, "1" the
// page labelled 1 rather than page 1; each comes on the screen one to one.
void TestX11::gotoPageByLabel() {
    std::vector<PageSpec> specs;
    for (int n = 1; n <= 7; ++n)
        specs.push_back({150,
                         100,
                         {{"0 0 0", Rect{0, 0, 5.0 * n, 100}},
                          {"0.8 0.2 0.1", Rect{30 + 10.0 * n, 30, 15, 15}}}});
    const QString file = FDir.filePath("labelled.ps");
    WriteFile(file, MarkedPostScript(specs, {"(i)", "2", "(iii)", "(iv)", "1", "2", "(iv)"}));
    const std::vector<QImage> pages = LibraryPages(file);
    QCOMPARE(pages.size(), std::size_t(7));
    StartViewer({file});
    const QString viewer = WaitForWindow("Viewer");
    QVERIFY(!viewer.isEmpty());
    QVERIFY(WaitForPage(pages[0]));
    GotoPageThroughDialog(viewer, "iv");
    QVERIFY2(WaitForPage(pages[3]), "Ctrl+G iv did not show page 4");
    GotoPageThroughDialog(viewer, "1");
    QVERIFY2(WaitForPage(pages[4]), "Ctrl+G 1 did not show page 5, the one labelled 1");
}

void TestX11::homeStaysEmpty_data() {
    QTest::addColumn<bool>("sessionRuntime");
    QTest::newRow("with a session's runtime folder") << true;
    QTest::newRow("without one") << false;
}

// Neither the home nor the temporary folder keeps anything: what the program wrote lay in
// its private folder, which goes with it.
void TestX11::homeStaysEmpty() {
    QFETCH(bool, sessionRuntime);
    FSessionRuntime = sessionRuntime;
    const QString file = FDir.filePath("three.ps");
    const std::vector<QImage> pages = LibraryPages(file);
    StartViewer({});
    OpenThroughDialog(file);
    const QString viewer = WaitForWindow("Viewer");
    QVERIFY(!viewer.isEmpty());
    QVERIFY(WaitForPage(pages[0]));
    // Ctrl+Q in the viewer ends the program, in order.
    QVERIFY(Tool({"windowfocus", "--sync", viewer}));
    QVERIFY(Tool({"key", "ctrl+q"}));
    QVERIFY(FViewer->waitForFinished(WaitMs));
    QCOMPARE(FViewer->exitStatus(), QProcess::NormalExit);
    QCOMPARE(FViewer->exitCode(), 0);
    QCOMPARE(EntriesBelow(FHome), QStringList());
    QCOMPARE(EntriesBelow(FTemp), QStringList());
}

bool TestX11::WaitUntil(const std::function<bool()>& condition, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

bool TestX11::WaitForFocus(const QString& id) {
    return WaitUntil([&] {
        const auto focus = Run("xdotool", {"getwindowfocus"}, FEnv);
        return focus && QString::fromLatin1(focus->trimmed()) == id;
    });
}

// Ctrl+S in the viewer, a name typed and Return: the document is saved as it is. Saving
// over a file asks first, and "y" replaces it.
void TestX11::saveAsWithTheKeys() {
    const QString file = FDir.filePath("marked.ps");
    const QByteArray document = QByteArray::fromStdString(DvipsStyle(4));
    WriteFile(file, document);
    const QString target = FDir.filePath("saved/copy.ps");
    WriteFile(target, QByteArray("kept"));
    StartViewer({file});
    const QString viewer = WaitForWindow("Viewer");
    QVERIFY(!viewer.isEmpty());
    QVERIFY(WaitForPage(LibraryPages(file)[0]));
    const auto read = [&] {
        QFile saved(target);
        return saved.open(QIODevice::ReadOnly) ? saved.readAll() : QByteArray();
    };
    // The question over the dialog, titled as it is.
    const auto asked = [&] { return VisibleTitles().count("Save As") == 2; };
    QVERIFY(Tool({"windowfocus", "--sync", viewer}));
    QVERIFY(Tool({"key", "ctrl+s"}));
    const QString dialog = WaitForWindow("Save As");
    QVERIFY(!dialog.isEmpty());
    QVERIFY(WaitForFocus(dialog));
    // The name box has the focus, with the name proposed selected. A window that has just
    // taken the focus may lose the first keys on a busy machine: the name is typed again
    // over what is there, as a person would, until the question comes.
    for (int attempt = 0; attempt < 4 && !asked(); ++attempt) {
        QVERIFY(Tool({"key", "ctrl+a"}));
        QVERIFY(Tool({"type", "--delay", "20", target}));
        QVERIFY(Tool({"key", "Return"}));
        WaitUntil(asked, 10000);
    }
    QVERIFY(asked());
    QCOMPARE(read(), QByteArray("kept"));
    for (int attempt = 0; attempt < 4 && asked(); ++attempt) {
        QVERIFY(Tool({"key", "y"}));
        WaitUntil([&] { return !asked(); }, 10000);
    }
    QVERIFY2(WaitUntil([&] { return read() == document; }), read().left(200).constData());
    QVERIFY(WaitUntil([&] { return !VisibleTitles().contains("Save As"); }));
    QCOMPARE(QDir(FDir.filePath("saved")).entryList(QDir::Files | QDir::Hidden),
             QStringList{"copy.ps"});
}

// Ctrl+P and Return: the document goes to the default printer of a print service of the
// test's own, as it is.
void TestX11::printWithTheKeys() {
    const testsupport::CupsDaemon service({{"psv", "The test queue", true}});
    if (!service.Failure().isEmpty())
        QSKIP(qPrintable("No print service of the test's own: " + service.Failure()));
    const QString file = FDir.filePath("printed.ps");
    const QByteArray document = QByteArray::fromStdString(DvipsStyle(3));
    WriteFile(file, document);
    FEnv.insert("CUPS_SERVER", service.Socket());
    StartViewer({file});
    FEnv.remove("CUPS_SERVER");
    const QString viewer = WaitForWindow("Viewer");
    QVERIFY(!viewer.isEmpty());
    QVERIFY(WaitForPage(LibraryPages(file)[0]));
    QVERIFY(Tool({"windowfocus", "--sync", viewer}));
    QVERIFY(Tool({"key", "ctrl+p"}));
    const QString dialog = WaitForWindow("Print");
    QVERIFY(!dialog.isEmpty());
    QVERIFY(WaitForFocus(dialog));
    // A window that has just taken the focus may lose its first keys on a busy machine:
    // Return again while the dialog is there.
    const auto open = [&] { return VisibleTitles().contains("Print"); };
    for (int attempt = 0; attempt < 4 && open(); ++attempt) {
        QVERIFY(Tool({"key", "Return"}));
        WaitUntil([&] { return !open(); }, 10000);
    }
    QVERIFY(!open());
    const std::optional<QByteArray> job = service.WaitForJob(1);
    QVERIFY2(job, "no job arrived");
    QVERIFY(*job == document);
    QCOMPARE(service.Copies(1), 1);
    QCOMPARE(service.Jobs(), QList<int>{1});
}

QTEST_GUILESS_MAIN(TestX11)
#include "tst_x11.moc"
