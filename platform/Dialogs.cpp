/*
 * Turns errors and messages into modal boxes, or into stderr lines without a widget application.
 * RunGuarded catches what an action throws, ErrorMessage finds its text, ErrorDisplayText ends it
 * and Tell shows it.
 */
#include "Dialogs.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace platform {
namespace {

bool HaveWidgets() {
    // The cast also fails for an application object without widgets, where a QMessageBox could not
    // be made.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

QString Title() {
    return QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
}

// A modal box with the text, or the text on stderr when there is no window system.
void Tell(QMessageBox::Icon icon, const char* name, std::string_view text) {
    const QString message = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (!HaveWidgets()) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(icon, Title(), message, QMessageBox::Ok);
    box.setObjectName(name);
    box.exec();
}

} // namespace

std::string ErrorMessage(std::exception_ptr error) {
    try {
        // An exception_ptr can only be examined by throwing it again; bad_alloc comes first
        // because it is itself a std::exception.
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void ShowMessageBox(std::string_view text) {
    Tell(QMessageBox::NoIcon, "MessageBox", text);
}

std::string ErrorDisplayText(std::string_view message) {
    std::string text(message);
    // "Disk full" gains a stop, while "Stop!" does not, as '!' sorts before '.'. The cast makes
    // UTF-8 bytes above 127 count as large, not negative.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    return text;
}

void ShowException(std::exception_ptr error) {
    Tell(QMessageBox::Critical, "ErrorBox", ErrorDisplayText(ErrorMessage(error)));
}

bool RunGuarded(const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}

} // namespace platform
