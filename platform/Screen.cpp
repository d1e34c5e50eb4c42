/*
 * Answers with the override if above zero, else the primary screen's depth, else 24.
 */
#include "Screen.h"

#include <QGuiApplication>
#include <QScreen>

namespace platform {
namespace {
int DepthOverride = 0;
}

int ScreenColourDepth() {
    if (DepthOverride > 0)
        return DepthOverride;
    // A plain core application fails this cast and gets 24.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            return screen->depth();
    return 24;
}

void OverrideScreenColourDepth(int bits) {
    DepthOverride = bits;
}

} // namespace platform
