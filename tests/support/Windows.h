#pragma once
// What the window suites share: a watch that answers the modal dialogs the windows open,
// picking a file in the open-file dialog as a user does, the log panes' lines, what a
// widget draws, waiting for a render run, and a test main on Qt's offscreen platform.
#include <QApplication>
#include <QImage>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>

class QWidget;
class TF_Main;
class TPane;
class TGhostScript;

namespace testsupport {

// Drops the offscreen platform's notes on what it cannot do (raise, grab the keyboard, ...)
// from the test log; call it in initTestCase, once the test logger is installed.
void QuietPlatformWarnings();

// The lines of a log pane as it shows them (an empty pane has one empty line).
QStringList Lines(const TPane* pane);

// The widget as it draws itself, in the page bitmaps' format.
QImage Drawn(QWidget* widget);

// `image` a quarter turn clockwise, pixel by pixel.
QImage TurnedRight(const QImage& image);

// Processes window messages until the render run the window has started is over (at most
// `timeoutMs`); answers whether it ended.
bool WaitForRunEnd(const TF_Main& window, int timeoutMs = 60000);

// Wraps every handler the component calls with a check that it runs on the window thread;
// OffThreadCalls() counts the calls that did not.
void CheckHandlerThreads(TGhostScript& gs);
int OffThreadCalls();

// Sets TMPDIR to the process's private folder before any thread starts, as the program's
// main does.
void BeforeAnyThread();
// The test's exit code; ends the process at once when a run was let go.
int EndTest(int result);

// What a message box showed before it was closed with its button.
struct BoxSeen {
    bool Seen = false;
    QString Text;
    QString Title;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QString Name;
};

// Answers the modal dialogs that come up: the ones expected in the order expected, each by
// its handler. A message box nobody expects is read and closed with its button; any other
// dialog nobody expects is closed. Either way it is noted, so that a test never hangs on a
// dialog and can see every one that came.
class DialogWatch : public QObject {
  public:
    using Handler = std::function<void(QWidget* modal)>;
    DialogWatch();
    void Expect(Handler handler);
    bool AllHandled() const { return FHandlers.empty(); }
    // Every dialog nobody expected, message boxes as "message box: " and their text, and
    // the dialogs a handler left open.
    const QStringList& Unexpected() const { return FUnexpected; }
    // The message boxes nobody expected, as they were read.
    const QList<BoxSeen>& Boxes() const { return FBoxes; }
    QStringList Texts() const;
    void Clear();

  private:
    void Poll();
    QTimer FTimer;
    std::deque<Handler> FHandlers;
    QStringList FUnexpected;
    QList<BoxSeen> FBoxes;
    bool FBusy = false;
};

// Reads a message box into `seen` and presses its OK button.
DialogWatch::Handler ReadMessageBox(BoxSeen* seen);

// Types `path` into the open-file dialog's name box, which has the focus as when a user
// types, and presses its Open button; `beforeOpen` runs once the name is typed. Sets
// `*done` when it got that far.
DialogWatch::Handler PickFile(const QString& path, bool* done,
                              std::function<void()> beforeOpen = {});
// Presses the open-file dialog's Cancel button.
DialogWatch::Handler CancelFileDialog(bool* done);

} // namespace testsupport

// The windows need a widget application; the offscreen platform makes them work without a
// display, whatever the environment says.
#define PSV_APP_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char** argv) {                                                              \
        qputenv("QT_QPA_PLATFORM", "offscreen");                                                   \
        testsupport::BeforeAnyThread();                                                            \
        int result;                                                                                \
        {                                                                                          \
            QApplication app(argc, argv);                                                          \
            TestClass test;                                                                        \
            result = QTest::qExec(&test, argc, argv);                                              \
        }                                                                                          \
        return testsupport::EndTest(result);                                                       \
    }
