#pragma once
// What the robustness tests share: fixture files written on the spot (PostScript, a small
// PDF, garbage), a watch that reads and closes every message box that comes up, and a way
// to make a file unreadable even when the tests run as root.
#include <QByteArray>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

#include "../app/AppTest.h"

class QFileDialog;

namespace robust {

// A PostScript page of `width` x `height` points with a filled square on it.
QByteArray Page(double width, double height);
// A PostScript file of pages of the given sizes, in points.
QByteArray Pages(std::initializer_list<std::pair<double, double>> sizes);
// A one-page PDF of `width` x `height` points with a filled rectangle on it.
QByteArray MinimalPdf(int width, int height);
// `size` bytes of reproducible noise, including zero bytes and bytes above 127.
QByteArray Garbage(int size);

// Writes the file, making the folders on the way; the name as the program hands it on.
using apptest::Local;
using apptest::WriteFile;

// Reads every message box that comes up and closes it, so that no test hangs on one; a
// file dialog is handed to `OnFileDialog` when set, else rejected.
class BoxWatch : public QObject {
  public:
    struct Box {
        QString Text;
        QMessageBox::Icon Icon;
        QString Name;
    };
    BoxWatch();
    QList<Box> Boxes;
    std::function<void(QFileDialog*)> OnFileDialog;
    void Clear() { Boxes.clear(); }
    QStringList Texts() const;

  private:
    void Poll();
    QTimer FTimer;
};

// While it lives, the process's own thread cannot read files whose mode forbids it, even
// as root (it lowers the effective capabilities that override file modes). Answers false
// from Active() when that could not be done.
class NoFileOverride {
  public:
    NoFileOverride();
    ~NoFileOverride();
    NoFileOverride(const NoFileOverride&) = delete;
    NoFileOverride& operator=(const NoFileOverride&) = delete;
    bool Active() const { return FActive; }

  private:
    bool FActive = false;
    bool FLowered = false;
    unsigned FOldEffective[2] = {0, 0};
};

// True in a build with AddressSanitizer, whose quarantine holds freed memory for a while.
constexpr bool AddressSanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace robust
