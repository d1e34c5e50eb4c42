#include "Dialogs.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace platform {
namespace {

bool HaveWidgets() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

QString Title() {
    return QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
}

std::string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

void ShowMessage(std::string_view text) {
    const QString message = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (!HaveWidgets()) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, Title(), message, QMessageBox::Ok);
    box.setObjectName("MessageBox");
    box.exec();
}

std::string ErrorDisplayText(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    return text;
}

void ShowException(std::exception_ptr error) {
    const std::string text = ErrorDisplayText(MessageOf(error));
    const QString message = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (!HaveWidgets()) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::Critical, Title(), message, QMessageBox::Ok);
    box.setObjectName("ErrorBox");
    box.exec();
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

void ProcessMessages() {
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace platform
