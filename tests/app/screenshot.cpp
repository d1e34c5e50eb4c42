// Shows a file in the program's windows on the real display and saves what the viewer
// window shows: `psvscreenshot FILE PNG`. scripts/screenshot runs it under Xvfb.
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
        // Once the run is over, give the display server time to draw what it left on screen.
        QObject::connect(&poll, &QTimer::timeout, &mainWindow, [&] {
            if (mainWindow.Running())
                return;
            poll.stop();
            QTimer::singleShot(700, &mainWindow, [&] {
                const QPixmap shot = F_View->screen()->grabWindow(F_View->winId());
                result = !shot.isNull() && shot.save(png) ? 0 : 1;
                app.quit();
            });
        });
        poll.start(20);
    });
    app.exec();
    return result;
}
