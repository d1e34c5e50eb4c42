#include "Main.h"
#include "CommandLine.h"
#include "PaceReport.h"
#include "PrivateSettings.h"
#include "component/Heap.h"
#include "component/Signals.h"
#include "View.h"
#include "component/TempDir.h"
#include "platform/Dialogs.h"
#include "platform/Message.h"

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

// A request to end from outside closes the main window as Ctrl+Q does: the run is stopped
// and the private folder goes when main() returns. `received` is set to the signal.
void CloseOnTermination(int fd, TF_Main& mainWindow, int& received) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &mainWindow);
    QObject::connect(notifier, &QSocketNotifier::activated, &mainWindow,
                     [fd, &mainWindow, &received] {
                         if (const int signal = TakeTerminationSignal(fd); signal != 0) {
                             received = signal;
                             mainWindow.close();
                         }
                     });
}

} // namespace

int main(int argc, char** argv) {
    // --help and --version answer before Qt is started, so they work without a display.
    const TCommandLine early = ParseCommandLine(ArgumentsOf(argc, argv));
    if (early.Kind == TCommandLine::TKind::Help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (early.Kind == TCommandLine::TKind::Version) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }

    // Before any thread exists: TMPDIR names the process's private folder from here on, and
    // the signals are set for every thread.
    LimitHeapArenas();
    IgnoreFileSizeSignal();
    int terminationFd = -1;
    try {
        terminationFd = InstallTerminationPipe();
        ProcessTempDir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psviewer: %s\n", e.what());
        return 1;
    }
    // Qt's own settings go there too, not into the user's configuration.
    KeepSettingsIn(QFile::decodeName(QByteArray::fromStdString(ProcessTempDir() + "/settings")));
    // A fractional scale factor such as 1.5 stays what it is, so the page can be drawn one
    // screen pixel per page pixel.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    // What the component has to tell the user comes up in a message box.
    platform::SetMessageHandler(platform::ShowMessageBox);
    // Qt has taken its own options (-platform and the like) out of argv; the file name is
    // read from the raw bytes so that names in any encoding work.
    const TCommandLine commandLine = ParseCommandLine(ArgumentsOf(argc, argv));
    if (commandLine.Kind == TCommandLine::TKind::Error) {
        std::fprintf(stderr, "psviewer: %s\n%s", commandLine.Message.c_str(), UsageText().c_str());
        return 2;
    }

    int code;
    int received = 0;
    {
        TF_Main mainWindow;
        CloseOnTermination(terminationFd, mainWindow, received);
        const auto report = TPaceReport::FromEnvironment(mainWindow, *F_View);
        mainWindow.show();
        if (commandLine.Kind == TCommandLine::TKind::Open)
            OpenAtStart(mainWindow, commandLine.File);
        code = app.exec();
    }
    // Ended from outside: the shell's convention says by which signal.
    return received != 0 ? 128 + received : code;
}
