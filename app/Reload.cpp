#include "Reload.h"

#include "FindBar.h"
#include "Log.h"
#include "Main.h"
#include "View.h"
#include "platform/Dialogs.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How often a settling change is looked at; a missing file is looked for less often, in
// case its folder went away with it and took the folder's watch along.
constexpr int TickMs = 100;
constexpr int MissingTickMs = 500;

} // namespace

TReloadWatch::TReloadWatch(THost host, QObject* parent) : QObject(parent), FHost(std::move(host)) {
    connect(&FWatcher, &QFileSystemWatcher::fileChanged, this, [this] { Changed(); });
    connect(&FWatcher, &QFileSystemWatcher::directoryChanged, this, [this] { Changed(); });
    connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
}

void TReloadWatch::Watch(const std::string& file) {
    Stop();
    FFile = QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).absoluteFilePath();
    FShown = FSeen = Sample(FFile);
    FShownHadEndMark = EndsWithEndMark(FFile);
    Rewatch();
}

void TReloadWatch::Stop() {
    FTimer.stop();
    if (!FWatcher.files().isEmpty())
        FWatcher.removePaths(FWatcher.files());
    if (!FWatcher.directories().isEmpty())
        FWatcher.removePaths(FWatcher.directories());
    FFile.clear();
}

TReloadWatch::TState TReloadWatch::Sample(const QString& file) {
    struct stat st {};
    if (stat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return {true, std::int64_t(st.st_size),
            std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            std::uint64_t(st.st_ino)};
}

bool TReloadWatch::EndsWithEndMark(const QString& file) {
    const QByteArray tail = TailOf(file);
    qsizetype end = tail.size();
    // Trailing blanks and the ^D some drivers append do not count.
    while (end > 0 &&
           (std::isspace(static_cast<unsigned char>(tail[end - 1])) || tail[end - 1] == '\x04'))
        --end;
    return tail.first(end).endsWith("%%EOF");
}

QByteArray TReloadWatch::TailOf(const QString& file) {
    // This runs on the window thread: a FIFO must not block it and a device must not be
    // read on and on, so only a regular file is read, and only its last bytes.
    constexpr off_t TailBytes = 256;
    const int fd =
        open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray tail;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t from = std::max<off_t>(0, st.st_size - TailBytes);
        tail.resize(qsizetype(st.st_size - from));
        const ssize_t got = pread(fd, tail.data(), std::size_t(tail.size()), from);
        tail.resize(got > 0 ? qsizetype(got) : 0);
    }
    close(fd);
    return tail;
}

void TReloadWatch::Rewatch() {
    if (FFile.isEmpty())
        return;
    const QString folder = QFileInfo(FFile).absolutePath();
    if (!FWatcher.directories().contains(folder) && QFileInfo(folder).isDir())
        FWatcher.addPath(folder);
    if (!FWatcher.files().contains(FFile) && QFileInfo(FFile).isFile())
        FWatcher.addPath(FFile);
}

void TReloadWatch::Changed() {
    if (FFile.isEmpty())
        return;
    Rewatch();
    if (!FTimer.isActive()) {
        FSteady.restart();
        FTimer.start(TickMs);
    }
}

void TReloadWatch::Tick() {
    Rewatch();
    const TState now = Sample(FFile);
    if (now != FSeen) {
        FSeen = now;
        FSteady.restart();
        FTimer.setInterval(now.Exists ? TickMs : MissingTickMs);
        return;
    }
    if (!now.Exists || FSteady.elapsed() < SettleMs)
        return;
    // Settled. The same file as shown, or one emptied for rewriting, needs nothing yet.
    if (now == FShown || now.Size == 0) {
        FTimer.stop();
        return;
    }
    // A writer that pauses longer than the settling time leaves a file without the end mark
    // the shown version had: that one is given longer.
    const bool hasEndMark = EndsWithEndMark(FFile);
    if (FShownHadEndMark && !hasEndMark && FSteady.elapsed() < PatienceMs)
        return;
    // A run in progress, or a dialog the user is answering, goes first.
    if (FHost.Running() || QApplication::activeModalWidget())
        return;
    FTimer.stop();
    FShown = now;
    FShownHadEndMark = hasEndMark;
    FHost.Reload();
    // A change made during that run shows as a file unlike the one just shown.
    if (Sample(FFile) != FShown)
        Changed();
}

TReloadWatch* InstallReload(TF_Main& mainWindow) {
    TReloadWatch::THost host;
    host.Running = [&mainWindow] { return mainWindow.Running(); };
    host.Reload = [&mainWindow] { ReloadInWindow(mainWindow); };
    return new TReloadWatch(std::move(host), &mainWindow);
}

void ReloadInWindow(TF_Main& mainWindow) {
    TGhostScript& gs = *mainWindow.GhostScript;
    const int page = gs.CurrentPage;
    // The changed file has other text: it is read again once its pages are drawn.
    if (F_View)
        F_View->FindBar->FileOpened();
    // Back on the page shown before once the run is over; the pages drawn before any fault
    // are still shown.
    const auto back = [&gs, page](const TRunResult&) {
        const int wanted = gs.CurrentPage > 0 ? gs.CurrentPage : page;
        if (gs.PageCount() > 0)
            gs.GotoPage(std::clamp(wanted, 1, gs.PageCount()));
        if (F_View)
            F_View->UpdatePageLabel();
    };
    gs.SetRememberedPage(page);
    try {
        mainWindow.Render(back, false);
    } catch (const std::exception& e) {
        AppendLog("Reloading " + mainWindow.PsFile() + ": " + platform::ErrorDisplayText(e.what()) +
                  "\n");
    }
}
