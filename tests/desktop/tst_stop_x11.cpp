// "Stop" as a user meets it: the real program on an X server of the test's own, driven
// through real X input (xdotool's XTEST events). A run is stopped (a re-render at 600 dpi of a
// long file, a document that loops for ever without drawing, one that draws pages for ever),
// then "Open File" of another file shows that file's page 1, as the library draws it; the
// program closes at once afterwards. Two quick zoom steps during a run make two steps.
#include "XServer.h"
#include "support/Files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray MainTitle = "GhostScript Quorix  example";

// A page of `width` x `height` points filled with one colour.
QByteArray SolidPage(const char* colour, int width = 300, int height = 300) {
    return QStringLiteral("<< /PageSize [%1 %2] >> setpagedevice %3 setrgbcolor 0 0 %1 %2 rectfill "
                          "showpage\n")
        .arg(width)
        .arg(height)
        .arg(colour)
        .toLatin1();
}

// Pages that take the interpreter a while each at 600 dpi.
QByteArray LongFile(int pages) {
    QByteArray ps = "%!PS\n";
    for (int n = 0; n < pages; ++n)
        ps += SolidPage("1 0 0");
    return ps;
}

} // namespace

class TestStopX11 : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;
    std::unique_ptr<TXServer> FServer;
    std::unique_ptr<TXClient> FClient;
    QProcess FViewer;
    QTemporaryDir FRuntime;
    QString FGreen;

    // Runs xdotool on the test's display; answers its output.
    QByteArray XDo(const QStringList& args) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", FServer->Display());
        tool.setProcessEnvironment(env);
        tool.start("xdotool", args);
        if (!tool.waitForFinished(10000))
            tool.kill();
        return tool.readAllStandardOutput().trimmed();
    }

    // The id of the window titled `title` (or the title and " - " and more, as the viewer's
    // caption with the file's name), as the desktop reads titles; empty when none shows.
    QByteArray WindowOf(const QByteArray& title) {
        const unsigned long id = FClient->WindowId(title);
        return id ? QByteArray::number(qulonglong(id)) : QByteArray();
    }

    // A real click at `x`, `y` inside the window titled `title`.
    void Click(const QByteArray& title, int x, int y) {
        const QByteArray window = WindowOf(title);
        QVERIFY2(!window.isEmpty(), title.constData());
        // Without a window manager the windows overlap as they were shown: bring it up.
        XDo({"windowraise", window});
        QTest::qWait(100);
        XDo({"mousemove", "--window", window, QString::number(x), QString::number(y), "click",
             "1"});
    }

    // Real key presses to the window titled `title`, which gets the input focus first.
    void Keys(const QByteArray& title, const QStringList& keys) {
        const QByteArray window = WindowOf(title);
        QVERIFY2(!window.isEmpty(), title.constData());
        XDo({"windowraise", window});
        XDo({"windowfocus", "--sync", window});
        XDo(QStringList{"key", "--delay", "30"} + keys);
    }

    // What the window titled `title` shows, brought to the top first: without a window
    // manager the windows overlap, and the grab reads whatever lies over it.
    QImage Shot(const QByteArray& title) {
        const QByteArray window = WindowOf(title);
        XDo({"windowraise", window});
        const QString png = FDir.filePath("shot.png");
        QProcess grab;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", FServer->Display());
        grab.setProcessEnvironment(env);
        grab.start("import", {"-window", QString::fromLatin1(window), png});
        if (!grab.waitForFinished(10000))
            grab.kill();
        return QImage(png).convertToFormat(QImage::Format_RGB32);
    }

    // The colour the library draws page 1 of `file` in, at 75 dpi, read from psrender's copy.
    QRgb LibraryColour(const QString& file) {
        const QString out = FDir.filePath("library");
        QProcess render;
        render.start(PSV_RENDER_EXE, {"-r", "75", "--depth", "24", "-o", out, file});
        if (!render.waitForFinished(30000))
            render.kill();
        const QImage page(out + "/page-0001.ppm");
        return page.isNull() ? 0 : page.pixel(page.width() / 2, page.height() / 2);
    }

    // The colour in the middle of the viewer, which a 300-point page, centred, covers.
    QRgb ViewerColour() {
        const QImage shot = Shot("Viewer");
        return shot.isNull() || shot.height() < 200
                   ? 0
                   : shot.pixel(shot.width() / 2, shot.height() / 2) | 0xff000000;
    }

    // Ctrl+O in the main window, the file's name typed into the dialog, Return.
    void OpenThroughDialog(const QString& file) {
        Keys(MainTitle, {"ctrl+o"});
        QVERIFY2(WaitUntil([&] { return FClient->Shows("psviewer"); }, 30000),
                 "the open dialog did not show");
        // The keys go where the focus is: on the dialog, as a user's click would put it. Mapped
        // is not yet ready for keys, and nothing outside says when it is: on a busy machine
        // the first keys may be lost, so the name is typed again over what was there, as a
        // user would, until the dialog takes it.
        bool taken = false;
        for (int attempt = 0; attempt < 4 && !taken; ++attempt) {
            XDo({"windowfocus", "--sync", WindowOf("psviewer")});
            QTest::qWait(500);
            XDo({"key", "ctrl+a"});
            XDo({"type", "--delay", "5", file});
            XDo({"key", "Return"});
            taken = WaitUntil([&] { return !FClient->Shows("psviewer"); }, 10000);
        }
        QVERIFY2(taken, "the open dialog did not take the name");
    }

    // The program on `file`, both windows up.
    void Start(const QString& file) {
        FViewer.setProcessEnvironment(FServer->ProgramEnvironment(FRuntime.path()));
        FViewer.start(PSV_VIEWER_EXE, {file});
        QVERIFY(FViewer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(FClient->Shows(MainTitle), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(FClient->Shows("Viewer"), 20000);
    }

    // Page 1 of `file` as psrender draws it at `dpi` for a 24-bit screen.
    QImage LibraryPage(const QString& file, int dpi) {
        const QString out = FDir.filePath(QStringLiteral("library-%1").arg(dpi));
        QProcess render;
        render.start(PSV_RENDER_EXE,
                     {"-r", QString::number(dpi), "--depth", "24", "-o", out, file});
        if (!render.waitForFinished(30000))
            render.kill();
        return QImage(out + "/page-0001.ppm").convertToFormat(QImage::Format_RGB32);
    }

    // Waits up to `ms` of the clock on the wall for `done`. Each look takes a screenshot or
    // two helper programs, so the bound is the clock's, not a count of looks.
    template <class TDone> static bool WaitUntil(TDone done, int ms) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (done())
                return true;
            if (clock.elapsed() > ms)
                return false;
            QTest::qWait(200);
        }
    }

    // Waits until the viewer shows `page` pixel for pixel.
    bool ViewerShows(const QImage& page) {
        return WaitUntil([&] { return FindPicture(Shot("Viewer"), page).has_value(); }, 30000);
    }

    // Waits until the middle of the viewer's page is `colour`; fails the test with what it
    // showed instead.
    void WaitForViewerColour(QRgb colour) {
        QRgb seen = 0;
        const bool shown = WaitUntil([&] { return (seen = ViewerColour()) == colour; }, 30000);
        QVERIFY2(shown, qPrintable(QStringLiteral("the viewer shows #%1, not #%2")
                                       .arg(seen, 8, 16, QChar('0'))
                                       .arg(colour, 8, 16, QChar('0'))));
    }

    // Once the long file is shown at 75 dpi (page 1 in red), "600dpi", the last resolution
    // of the list (the two fits follow it), picked from its drop-down.
    void Rerender600() {
        WaitForViewerColour(qRgb(255, 0, 0));
        QTest::qWait(1500);
        Click("Viewer", 483 + 58, 6 + 10);
        QTest::qWait(300);
        XDo({"key", "End", "Up", "Up", "Return"});
    }

  private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("xdotool").isEmpty() ||
            QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("import").isEmpty())
            QSKIP("needs Xvfb, xdotool and ImageMagick's import");
        QVERIFY(FDir.isValid());
        FGreen = FDir.filePath("green.ps");
        testsupport::WriteFile(FGreen, "%!PS\n" + SolidPage("0 0.5 0") + SolidPage("0 0 1"));
    }

    void init() {
        FServer = std::make_unique<TXServer>();
        if (FServer->Display().isEmpty())
            QSKIP("no X server (Xvfb) to run the program on");
        FClient = std::make_unique<TXClient>(FServer->Display());
        QVERIFY(FClient->Connected());
    }

    void cleanup() {
        if (FViewer.state() != QProcess::NotRunning) {
            FViewer.kill();
            FViewer.waitForFinished();
        }
        FClient.reset();
        FServer.reset();
    }

    void stopThenOpen_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("rerender"); // the run stopped is a re-render at 600 dpi
        QTest::addColumn<bool>("escape");   // stopped by Escape in the viewer, else "Stop"
        QTest::newRow("long file, re-render at 600 dpi") << LongFile(400) << true << false;
        QTest::newRow("{ } loop") << QByteArray("%!PS\n{ } loop\n") << false << false;
        QTest::newRow("{ showpage } loop")
            << QByteArray("%!PS\n{ showpage } loop\n") << false << true;
    }

    void stopThenOpen() {
        QFETCH(QByteArray, document);
        QFETCH(bool, rerender);
        QFETCH(bool, escape);
        const QString file = FDir.filePath("document.ps");
        testsupport::WriteFile(file, document);
        const QRgb green = LibraryColour(FGreen);
        QVERIFY(green != 0);

        Start(file);
        if (rerender)
            Rerender600();
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(400);
        if (escape)
            Keys("Viewer", {"Escape"});
        else
            Click(MainTitle, 97 + 37, 8 + 12); // "Stop"
        QTest::qWait(300);                     // the user's pause before the next file

        OpenThroughDialog(FGreen);
        if (QTest::currentTestFailed())
            return;
        WaitForViewerColour(green);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(FViewer.state(), QProcess::Running);

        // Closing ends the program, also with a document that would not stop.
        QVERIFY(FClient->RequestClose(MainTitle));
        QVERIFY(FViewer.waitForFinished(10000));
        QCOMPARE(FViewer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(FViewer.exitCode(), 0);
    }

    // Two quick Ctrl+Plus during a run make two steps, 75 to 100 to 125 dpi: the first
    // stops the run, the second the run it started (or its start), and the page shown
    // comes back at 125 dpi. The document draws pages for ever below 125 dpi, so each run
    // is still going when a key comes.
    void twoZoomStepsDuringRun() {
        const QByteArray page = "%!PS\n<< /PageSize [40 30] >> setpagedevice\n"
                                "0 setlinewidth 0 3 40 { dup 0 moveto 30 lineto } for stroke\n"
                                "0.8 0.2 0.1 setrgbcolor 5 5 17 11 rectfill showpage\n";
        const QString alone = FDir.filePath("page.ps");
        testsupport::WriteFile(alone, page);
        const QString file = FDir.filePath("zoom.ps");
        testsupport::WriteFile(file, page + "currentpagedevice /HWResolution get 0 get 125 lt "
                                            "{ { 0 1 20000 { pop } for showpage } loop } if\n");
        const QImage at75 = LibraryPage(alone, 75);
        const QImage at125 = LibraryPage(file, 125);
        QCOMPARE(at75.size(), QSize(42, 31));
        QCOMPARE(at125.size(), QSize(69, 52));

        Start(file);
        QVERIFY2(ViewerShows(at75), "page 1 at 75 dpi did not show");
        Keys("Viewer", {"ctrl+plus", "ctrl+plus"});
        QVERIFY2(ViewerShows(at125), "page 1 at 125 dpi did not show");
        QCOMPARE(FViewer.state(), QProcess::Running);

        QVERIFY(FClient->RequestClose(MainTitle));
        QVERIFY(FViewer.waitForFinished(10000));
        QCOMPARE(FViewer.exitCode(), 0);
    }

    // Closing the main window during a re-render ends the run and the program.
    void closeDuringRun() {
        const QString file = FDir.filePath("long.ps");
        testsupport::WriteFile(file, LongFile(400));
        Start(file);
        Rerender600();
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(500);
        QCOMPARE(FViewer.state(), QProcess::Running);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(FClient->RequestClose(MainTitle));
        QVERIFY(FViewer.waitForFinished(10000));
        qInfo("the program ended %lld ms after the close", clock.elapsed());
        QCOMPARE(FViewer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(FViewer.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStopX11)
#include "tst_stop_x11.moc"
