#include "XServer.h"

#include <cstring>

#include <X11/Xlib.h>

TXServer::TXServer() {
    // Without -noreset the server starts over whenever its last client leaves (a test's
    // program ended), and a program connecting in that moment is turned away.
    FProcess.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                            "-noreset"});
    if (!FProcess.waitForStarted(5000))
        return;
    // The server writes its display number once it takes connections.
    QByteArray number;
    while (!number.endsWith('\n') && FProcess.waitForReadyRead(10000))
        number += FProcess.readAllStandardOutput();
    if (!number.trimmed().isEmpty())
        FDisplay = ":" + number.trimmed();
}

TXServer::~TXServer() {
    if (FProcess.state() == QProcess::NotRunning)
        return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(5000)) {
        FProcess.kill();
        FProcess.waitForFinished();
    }
}

QProcessEnvironment TXServer::ProgramEnvironment(const QString& runtime) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", FDisplay);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    // Strict string checks take the keyboard library's reading of X replies for an
    // overflow; the program's own code is checked by the rest of the suite.
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    env.insert("XDG_RUNTIME_DIR", runtime);
    return env;
}

namespace {
Display* Of(void* display) {
    return static_cast<Display*>(display);
}

// A window may be gone between listing the windows and asking about one. The answer is then
// an error, on which Xlib's own handler would end the test program; the call fails instead.
int IgnoreError(Display*, XErrorEvent*) {
    return 0;
}
} // namespace

TXClient::TXClient(const QByteArray& display) : FDisplay(XOpenDisplay(display.constData())) {
    XSetErrorHandler(IgnoreError);
}

TXClient::~TXClient() {
    if (FDisplay)
        XCloseDisplay(Of(FDisplay));
}

namespace {
// The title a desktop shows: _NET_WM_NAME, else WM_NAME (Qt leaves WM_NAME empty for a
// window without a title of its own, such as a dialog, and names it after the program).
QByteArray TitleOf(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    QByteArray title;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &count, &after, &value) == Success &&
        value) {
        if (format == 8)
            title = QByteArray(reinterpret_cast<const char*>(value), qsizetype(count));
        XFree(value);
    }
    if (title.isEmpty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}
} // namespace

unsigned long TXClient::TopLevel(const QByteArray& title) const {
    Display* display = Of(FDisplay);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!display ||
        !XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        // The viewer's caption goes on with the name of the file it shows.
        const QByteArray caption = TitleOf(display, children[i]);
        if (caption == title || caption.startsWith(title + " - "))
            found = children[i];
    }
    XFree(children);
    return found;
}

bool TXClient::Shows(const QByteArray& title) const {
    return TopLevel(title) != 0;
}

bool TXClient::RequestClose(const QByteArray& title) const {
    const Window window = TopLevel(title);
    if (!window)
        return false;
    Display* display = Of(FDisplay);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return true;
}

std::optional<QPoint> FindPicture(const QImage& shot, const QImage& picture) {
    const qsizetype row = picture.width() * 4;
    for (int y = 0; y + picture.height() <= shot.height(); ++y)
        for (int x = 0; x + picture.width() <= shot.width(); ++x) {
            if (std::memcmp(shot.constScanLine(y) + x * 4, picture.constScanLine(0), row) != 0)
                continue;
            bool all = true;
            for (int py = 1; all && py < picture.height(); ++py)
                all = std::memcmp(shot.constScanLine(y + py) + x * 4, picture.constScanLine(py),
                                  row) == 0;
            if (all)
                return QPoint(x, y);
        }
    return std::nullopt;
}
