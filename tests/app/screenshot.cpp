// Shows a file in the program's windows on the real display and saves the whole screen:
// `psvscreenshot FILE PNG`. The viewer is maximized on page 1 and the main window with the
// log stands at the right edge, beside the page. scripts/screenshot runs it under Xvfb,
// which has no window manager to maximize anything, so the windows are placed here.
#include "app/Main.h"
#include "app/View.h"
#include "component/TempDir.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

// The viewer fills the screen, as maximized; the main window keeps its width and stands
// at the right edge, full height, over the part of the viewer that the page leaves empty.
void Arrange(TF_Main& mainWindow, TF_View& view) {
    const QRect screen = view.screen()->availableGeometry();
    view.setGeometry(screen);
    const int width = mainWindow.width();
    mainWindow.setGeometry(screen.right() + 1 - width, screen.top(), width, screen.height());
    mainWindow.raise();
}

} // namespace

int main(int argc, char** argv) {
    ProcessTempDir();
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: psvscreenshot FILE PNG\n");
        return 2;
    }
    const std::string file = QFile::encodeName(QFileInfo(argv[1]).absoluteFilePath()).toStdString();
    // Absolute now: the run makes the file's folder the current directory.
    const QString png = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();

    TF_Main mainWindow;
    mainWindow.show();
    int result = 1;
    QTimer poll;
    QTimer::singleShot(0, &mainWindow, [&] {
        mainWindow.OpenFile(file);
        Arrange(mainWindow, *F_View);
        // Once the run is over, give the display server time to draw what it left there.
        QObject::connect(&poll, &QTimer::timeout, &mainWindow, [&] {
            if (mainWindow.Running())
                return;
            poll.stop();
            QTimer::singleShot(1500, &mainWindow, [&] {
                const QPixmap shot = F_View->screen()->grabWindow(0);
                result = !shot.isNull() && shot.save(png) ? 0 : 1;
                app.quit();
            });
        });
        poll.start(20);
    });
    app.exec();
    return result;
}
