#include "Main.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TF_Main mainWindow;
    mainWindow.show();
    return app.exec();
}
