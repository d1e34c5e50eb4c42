#pragma once
// What the window tests share: fixture files written on the spot, a watch that answers the
// modal dialogs the windows open, and a test main that runs on Qt's offscreen platform.
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <vector>

class QPlainTextEdit;
class QWidget;

namespace apptest {

// One page of a fixture: its size in points and the colour of a square that tells the
// pages apart.
struct PageSpec {
    int Width;
    int Height;
    const char* Colour; // "r g b"
};

// Drops the offscreen platform's notes on what it cannot do (raise, grab the keyboard, ...)
// from the test log; call it in initTestCase, once the test logger is installed.
void QuietPlatformWarnings();

// Pages of three different sizes, so that every page change shows in the image's size.
std::vector<PageSpec> ThreePages();

// A PostScript file of `pages`; `prolog` runs before the first page.
QByteArray PagesFile(const std::vector<PageSpec>& pages, const QByteArray& prolog = {});
// Writes the file, making the folders on the way.
void WriteFile(const QString& path, const QByteArray& bytes);

// The name as the program hands it to the component.
std::string Local(const QString& path);

// The lines of a memo, one per text block (an empty memo has one empty line).
QStringList Lines(const QPlainTextEdit* memo);

// The widget as it draws itself, in the page bitmaps' format.
QImage Drawn(QWidget* widget);

// Answers the modal dialogs that come up, in the order expected; a dialog nobody expects
// is closed and noted, so that a test never hangs on one.
class ModalWatch : public QObject {
  public:
    using Handler = std::function<void(QWidget* modal)>;
    ModalWatch();
    void Expect(Handler handler);
    bool AllHandled() const { return FHandlers.empty(); }
    const QStringList& Unexpected() const { return FUnexpected; }

  private:
    void Poll();
    QTimer FTimer;
    std::deque<Handler> FHandlers;
    QStringList FUnexpected;
    bool FBusy = false;
};

// What a message box showed before it was closed with its button.
struct BoxSeen {
    bool Seen = false;
    QString Text;
    QString Title;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
};
ModalWatch::Handler ReadMessageBox(BoxSeen* seen);

// Types `path` into the open-file dialog and presses its Open button, as a user would.
ModalWatch::Handler TypeIntoFileDialog(const QString& path, bool* done);
// Puts `path` into the open-file dialog's name box at once, as a paste does, so that no
// completion list comes up to take the click, and presses its Open button.
ModalWatch::Handler PasteIntoFileDialog(const QString& path, bool* done);
// Presses the open-file dialog's Cancel button.
ModalWatch::Handler CancelFileDialog(bool* done);

} // namespace apptest

// The windows need a widget application; the offscreen platform makes them work without a
// display, whatever the environment says.
#define PSV_APP_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char** argv) {                                                              \
        qputenv("QT_QPA_PLATFORM", "offscreen");                                                   \
        QApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
