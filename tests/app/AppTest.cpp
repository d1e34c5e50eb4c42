/*
 * Writes PostScript fixtures, reads widgets back as lines and images, and answers modal dialogs
 * while the test that opened them is blocked. A test queues handlers with Expect before it
 * triggers a dialog; the dialog's own event loop keeps the timer of ModalWatch firing, and Poll
 * passes the dialog to the handler at the front. The functions that make handlers capture pointers
 * to the test's variables, so these must live until the handler has run.
 */
#include "AppTest.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

namespace apptest {

namespace {
QtMessageHandler TestLogger = nullptr;

// Matches by the start of the text and only for warnings; everything else goes on to the handler
// that was installed before.
void WithoutPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith("This plugin does not support"))
        return;
    TestLogger(type, context, text);
}
} // namespace

void QuietPlatformWarnings() {
    QtMessageHandler previous = qInstallMessageHandler(WithoutPlatformNotes);
    // On a second call the previous handler is this filter itself. Storing it would make
    // WithoutPlatformNotes call itself without end.
    if (previous != WithoutPlatformNotes)
        TestLogger = previous;
}

std::vector<PageSpec> ThreePages() {
    return {{200, 100, "1 0 0"}, {150, 250, "0 0.6 0"}, {100, 120, "0 0 1"}};
}

QByteArray PagesFile(const std::vector<PageSpec>& pages, const QByteArray& prolog) {
    QByteArray ps = "%!PS\n" + prolog + "\n";
    int n = 0;
    for (const PageSpec& page : pages) {
        ++n;
        // The rectangle is 40 by 30 points with its corner at (5n, 5n), so page 1 has it at (5, 5)
        // and page 3 at (15, 15). One arg call fills both places of %4.
        ps += QStringLiteral("<< /PageSize [%1 %2] >> setpagedevice\n%3 setrgbcolor %4 %4 40 30 "
                             "rectfill showpage\n")
                  .arg(page.Width)
                  .arg(page.Height)
                  .arg(page.Colour)
                  .arg(5 * n)
                  .toLatin1();
    }
    return ps;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // qFatal ends the test program, so no test goes on with a fixture that could not be opened.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

std::string Local(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QStringList Lines(const QPlainTextEdit* memo) {
    QStringList lines;
    for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next())
        lines << block.text();
    return lines;
}

QImage Drawn(QWidget* widget) {
    // QImages of different formats compare unequal even when their pixels look the same, hence the
    // conversion.
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

ModalWatch::ModalWatch() {
    connect(&FTimer, &QTimer::timeout, this, &ModalWatch::Poll);
    FTimer.start(10);
}

void ModalWatch::Expect(Handler handler) {
    FHandlers.push_back(std::move(handler));
}

namespace {

// Rejecting gives the code waiting in the dialog's exec a cancelled result; a modal widget that is
// no QDialog can only be closed.
void Dismiss(QWidget* modal) {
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

} // namespace

void ModalWatch::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // Handlers simulate input, which can process events and let the timer fire again. FBusy keeps
    // such a nested call from spending the next handler on the same dialog.
    if (FBusy || !modal || !modal->isVisible())
        return;
    FBusy = true;
    if (FHandlers.empty()) {
        FUnexpected << Describe(modal);
        Dismiss(modal);
    } else {
        // Taken off the queue before it runs, so the handler may itself call Expect without
        // disturbing the entry in use.
        Handler handler = std::move(FHandlers.front());
        FHandlers.pop_front();
        handler(modal);
        // The handler may have closed the dialog and its owner destroyed it. Comparing the pointer
        // with the active modal widget first avoids calling isVisible on a widget that is gone.
        if (QApplication::activeModalWidget() == modal && modal->isVisible()) {
            FUnexpected << "left open: " + Describe(modal);
            Dismiss(modal);
        }
    }
    FBusy = false;
}

ModalWatch::Handler ReadMessageBox(BoxSeen* seen) {
    return [seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // A dialog of another kind is left alone, and Poll then notes it as left open and
        // dismisses it.
        if (!box)
            return;
        seen->Seen = true;
        seen->Text = box->text();
        seen->Title = box->windowTitle();
        seen->Icon = box->icon();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    };
}

namespace {

// Looks the button box up by the object name it has in Qt's own widget dialog; null tells the
// callers to close the dialog instead.
QPushButton* DialogButton(QFileDialog* dialog, QDialogButtonBox::StandardButton which) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    return buttons ? buttons->button(which) : nullptr;
}

} // namespace

namespace {

ModalWatch::Handler FileDialogName(const QString& path, bool typed, bool* done) {
    return [path, typed, done](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        auto* edit = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
        QPushButton* open = dialog ? DialogButton(dialog, QDialogButtonBox::Open) : nullptr;
        if (!edit || !open) {
            modal->close();
            return;
        }
        // Without this, typed keys would be added to a name already in the box.
        edit->clear();
        if (typed)
            QTest::keyClicks(edit, path);
        else
            edit->setText(path);
        // The flag set next means that Open was clicked, not that the path was accepted: a dialog
        // that stays up is noted by Poll.
        QTest::mouseClick(open, Qt::LeftButton);
        *done = true;
    };
}

} // namespace

ModalWatch::Handler TypeIntoFileDialog(const QString& path, bool* done) {
    return FileDialogName(path, true, done);
}

ModalWatch::Handler PasteIntoFileDialog(const QString& path, bool* done) {
    return FileDialogName(path, false, done);
}

ModalWatch::Handler CancelFileDialog(bool* done) {
    return [done](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QPushButton* cancel = dialog ? DialogButton(dialog, QDialogButtonBox::Cancel) : nullptr;
        // The flag stays false here, which is how the test learns that no Cancel button was
        // pressed.
        if (!cancel) {
            modal->close();
            return;
        }
        QTest::mouseClick(cancel, Qt::LeftButton);
        *done = true;
    };
}

} // namespace apptest
