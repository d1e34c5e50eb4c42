/*
 * Helps tests drive the Qt windows: it filters log messages, grabs widget images, runs the event
 * loop until a render ends, counts handler calls made off the application's thread and answers
 * modal dialogs. DialogWatch polls with a timer because a modal dialog holds up the test's code
 * while its event loop still delivers timeouts. Each dialog uses up one handler queued with
 * Expect; one that finds the queue empty is recorded as unexpected and closed.
 */
#include "Windows.h"

#include "app/Main.h"
#include "app/Pane.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include "component/GhostScript.h"
#include "component/TempDir.h"

#include <QElapsedTimer>
#include <atomic>

namespace testsupport {

namespace {

QtMessageHandler TestLogger = nullptr;

void WithoutPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith("This plugin does not support"))
        return;
    TestLogger(type, context, text);
}

void Dismiss(QWidget* modal) {
    // Rejecting gives the dialog's caller the result of a cancel; other widgets have no result and
    // are just closed.
    if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
    else
        modal->close();
}

QString Describe(QWidget* modal) {
    const auto* box = qobject_cast<QMessageBox*>(modal);
    return box ? "message box: " + box->text()
               : QString::fromLatin1(modal->metaObject()->className());
}

QPushButton* DialogButton(QFileDialog* dialog, QDialogButtonBox::StandardButton which) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    return buttons ? buttons->button(which) : nullptr;
}

} // namespace

void QuietPlatformWarnings() {
    QtMessageHandler previous = qInstallMessageHandler(WithoutPlatformNotes);
    // On a second call the filter gets itself back as the previous handler; storing that would
    // make it call itself without end.
    if (previous != WithoutPlatformNotes)
        TestLogger = previous;
}

QStringList Lines(const TPane* pane) {
    return pane->Rows();
}

QImage Drawn(QWidget* widget) {
    // One fixed format lets images from different widgets be compared pixel by pixel.
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A quarter turn clockwise. An image 3 wide and 2 high becomes 2 wide and 3 high, and its new top
// left pixel comes from (0, 1), the old bottom left.
QImage TurnedRight(const QImage& image) {
    QImage turned(image.height(), image.width(), image.format());
    for (int y = 0; y < turned.height(); ++y)
        for (int x = 0; x < turned.width(); ++x)
            turned.setPixel(x, y, image.pixel(y, image.height() - 1 - x));
    return turned;
}

bool WaitForRunEnd(const TF_Main& window, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (window.Running()) {
        // The limit is checked only between rounds of event handling, so a slow event handler can
        // stretch the wait beyond it.
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // One more round delivers events that the end of the run left in the queue.
    QCoreApplication::processEvents();
    return true;
}

namespace {

// Atomic, because the calls it counts may come from several threads at once.
std::atomic<int> OffThread{0};

void CheckThread() {
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        ++OffThread;
}

} // namespace

// Wraps the handlers that are set at this moment, so it belongs after the window has installed its
// own; a handler set later replaces the wrapper and goes uncounted. An empty handler is wrapped
// too, and its calls are still checked.
void CheckHandlerThreads(TGhostScript& gs) {
    const auto stdio = [](TgsStdioEvent handler) {
        return [handler](std::string& Value, int len) {
            CheckThread();
            if (handler)
                handler(Value, len);
        };
    };
    gs.SetOnInput(stdio(gs.OnInput()));
    gs.SetOnOutput(stdio(gs.OnOutput()));
    gs.SetOnError(stdio(gs.OnError()));
    gs.SetOnPageGenerated([handler = gs.OnPageGenerated()](int Page) {
        CheckThread();
        if (handler)
            handler(Page);
    });
    gs.SetOnResizePage([handler = gs.OnResizePage()](TGhostScript* Sender) {
        CheckThread();
        if (handler)
            handler(Sender);
    });
}

int OffThreadCalls() {
    return OffThread;
}

void BeforeAnyThread() {
    ProcessTempDir();
}

int EndTest(int result) {
    return result;
}

DialogWatch::DialogWatch() {
    connect(&FTimer, &QTimer::timeout, this, &DialogWatch::Poll);
    FTimer.start(10);
}

void DialogWatch::Expect(Handler handler) {
    FHandlers.push_back(std::move(handler));
}

QStringList DialogWatch::Texts() const {
    QStringList texts;
    for (const BoxSeen& box : FBoxes)
        texts << box.Text;
    return texts;
}

// Forgets what was seen; handlers still queued by Expect stay in place.
void DialogWatch::Clear() {
    FUnexpected.clear();
    FBoxes.clear();
}

void DialogWatch::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // A handler's clicks and typing can run a nested event loop in which the timer fires again;
    // FBusy keeps that round from handling the same dialog twice.
    if (FBusy || !modal || !modal->isVisible())
        return;
    FBusy = true;
    if (!FHandlers.empty()) {
        // Moved out and popped before the call, so the handler may itself queue another with
        // Expect.
        Handler handler = std::move(FHandlers.front());
        FHandlers.pop_front();
        handler(modal);
        // The pointer is compared first, so `modal` is used again only while it is still the
        // active dialog; a handler may have closed it for good.
        if (QApplication::activeModalWidget() == modal && modal->isVisible()) {
            FUnexpected << "left open: " + Describe(modal);
            Dismiss(modal);
        }
    } else if (qobject_cast<QMessageBox*>(modal)) {
        // An unexpected message box is noted, read and confirmed, so the program goes on. Texts
        // lists these boxes only, not those read by an expected handler.
        FUnexpected << Describe(modal);
        BoxSeen box;
        ReadMessageBox (&box)(modal);
        FBoxes << box;
    } else {
        FUnexpected << Describe(modal);
        Dismiss(modal);
    }
    FBusy = false;
}

// `seen` is written when the dialog appears, so it must live until then.
DialogWatch::Handler ReadMessageBox(BoxSeen* seen) {
    return [seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return;
        // Everything is read before the click, which closes the box.
        seen->Seen = true;
        seen->Text = box->text();
        seen->Title = box->windowTitle();
        seen->Icon = box->icon();
        seen->Name = box->objectName();
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            QTest::mouseClick(ok, Qt::LeftButton);
        else
            box->done(QMessageBox::Ok);
    };
}

// Without a name box or an Open button the handler returns with `done` untouched, and Poll then
// records the dialog as left open and dismisses it.
DialogWatch::Handler PickFile(const QString& path, bool* done, std::function<void()> beforeOpen) {
    return [path, done, beforeOpen](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        auto* nameBox = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
        QPushButton* open = dialog ? DialogButton(dialog, QDialogButtonBox::Open) : nullptr;
        if (!nameBox || !open)
            return;
        // The name box has the focus while a user types (the dialog then drops the files
        // picked before from its selection).
        QApplication::setActiveWindow(dialog);
        nameBox->setFocus();
        // On failure this leaves the handler early, before anything is typed or `done` is set.
        QVERIFY2(nameBox->hasFocus(), "the name box of the open-file dialog has no focus");
        nameBox->clear();
        QTest::keyClicks(nameBox, path);
        // Runs with the path typed and the dialog still open, the last moment to change something
        // before the file is opened.
        if (beforeOpen)
            beforeOpen();
        *done = true;
        // Comes after `done` is set, because the click may not return until the work it starts has
        // finished.
        QTest::mouseClick(open, Qt::LeftButton);
    };
}

DialogWatch::Handler CancelFileDialog(bool* done) {
    return [done](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QPushButton* cancel = dialog ? DialogButton(dialog, QDialogButtonBox::Cancel) : nullptr;
        if (!cancel)
            return;
        QTest::mouseClick(cancel, Qt::LeftButton);
        *done = true;
    };
}

} // namespace testsupport
