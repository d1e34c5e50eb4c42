#pragma once
// A test whose windows live in its own process on Qt's X platform, on an X server of the
// test's own (Xvfb), driven through real X input: the server's display, xdotool and a
// screenshot on it, and the `main` that starts the server before the application.
#include "XServer.h"
#include "support/Windows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QTest>

namespace ownserver {

constexpr int WaitMs = 30000;

// ":N" of the test's server, once main has started it.
inline QByteArray& Display() {
    static QByteArray display;
    return display;
}

inline QProcessEnvironment Environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", Display());
    return env;
}

// xdotool with `args` on the test's server; true when it did what it was told.
inline bool Tool(const QStringList& args) {
    QProcess tool;
    tool.setProcessEnvironment(Environment());
    tool.start("xdotool", args);
    return tool.waitForFinished(WaitMs) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

// The whole screen as X has it; null when it could not be taken.
inline QImage Screenshot() {
    QProcess import;
    import.setProcessEnvironment(Environment());
    import.start("import", {"-window", "root", "png:-"});
    if (!import.waitForFinished(WaitMs))
        return {};
    return QImage::fromData(import.readAllStandardOutput(), "PNG")
        .convertToFormat(QImage::Format_RGB32);
}

// The server before the application, which connects to it as it starts.
template <class TTest> int Run(int argc, char** argv) {
    testsupport::BeforeAnyThread();
    TXServer server;
    Display() = server.Display();
    qputenv("DISPLAY", server.Display());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    int result;
    {
        QApplication app(argc, argv);
        TTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    return testsupport::EndTest(result);
}

} // namespace ownserver
