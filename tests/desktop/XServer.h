#pragma once
// An X server of its own for a test, and a client of it that sees the top-level windows a
// program shows there and closes them as a window manager does.
#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QProcess>

#include <optional>

// Xvfb on a display it picks; gone with the object.
class TXServer {
  public:
    TXServer();
    ~TXServer();
    TXServer(const TXServer&) = delete;
    TXServer& operator=(const TXServer&) = delete;
    // ":N", or empty when no server could be started.
    const QByteArray& Display() const { return FDisplay; }
    // This process's environment made for a program to run on this server as on a desktop,
    // with `runtime` as its session's runtime folder.
    QProcessEnvironment ProgramEnvironment(const QString& runtime) const;

  private:
    QProcess FProcess;
    QByteArray FDisplay;
};

class TXClient {
  public:
    explicit TXClient(const QByteArray& display);
    ~TXClient();
    TXClient(const TXClient&) = delete;
    TXClient& operator=(const TXClient&) = delete;
    bool Connected() const { return FDisplay != nullptr; }
    // Whether a top-level window titled `title` is mapped.
    bool Shows(const QByteArray& title) const;
    // That window's id, 0 when there is none.
    unsigned long WindowId(const QByteArray& title) const { return TopLevel(title); }
    // Sends that window what a window manager sends when the user clicks its close button;
    // false when there is no such window.
    bool RequestClose(const QByteArray& title) const;

  private:
    unsigned long TopLevel(const QByteArray& title) const;
    void* FDisplay = nullptr;
};

// Where `picture` lies pixel for pixel in `shot` (both 32-bit RGB), if it does.
std::optional<QPoint> FindPicture(const QImage& shot, const QImage& picture);
