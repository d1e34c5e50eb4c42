#include "Reload.h"

#include "FindBar.h"
#include "Main.h"
#include "PageSelection.h"
#include "View.h"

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
constexpr platform::TClock::TDuration LookEvery{100};
constexpr platform::TClock::TDuration MissingLookEvery{500};
constexpr platform::TClock::TDuration Settle{TReloadWatch::SettleMs};
constexpr platform::TClock::TDuration Patience{TReloadWatch::PatienceMs};

} // namespace

TReloadWatch::TReloadWatch(THost host, platform::TClock& clock, QObject* parent)
    : QObject(parent), FHost(std::move(host)), FClock(clock) {
    connect(&FWatcher, &QFileSystemWatcher::fileChanged, this, [this] { Changed(); });
    connect(&FWatcher, &QFileSystemWatcher::directoryChanged, this, [this] { Changed(); });
}

void TReloadWatch::LookAgainIn(platform::TClock::TDuration delay) {
    FLook = FClock.After(delay, [this] { Tick(); });
}

void TReloadWatch::Watch(const std::string& file) {
    Stop();
    FFile = QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).absoluteFilePath();
    FShown = FSeen = Sample(FFile);
    FShownHadEndMark = EndsWithEndMark(FFile);
    Rewatch();
}

void TReloadWatch::Stop() {
    FLook.reset();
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
    if (!FLook) {
        FSteadySince = FClock.Now();
        LookAgainIn(LookEvery);
    }
}

void TReloadWatch::Tick() {
    // The look is made again unless the change is dealt with below.
    const std::unique_ptr<platform::TClock::TAlarm> done = std::move(FLook);
    Rewatch();
    const TState now = Sample(FFile);
    if (now != FSeen) {
        FSeen = now;
        FSteadySince = FClock.Now();
        LookAgainIn(now.Exists ? LookEvery : MissingLookEvery);
        return;
    }
    const platform::TClock::TDuration again = now.Exists ? LookEvery : MissingLookEvery;
    if (!now.Exists || SteadyFor() < Settle) {
        LookAgainIn(again);
        return;
    }
    // Settled. The same file as shown, or one emptied for rewriting, needs nothing yet.
    if (now == FShown || now.Size == 0)
        return;
    // A writer that pauses longer than the settling time leaves a file without the end mark
    // the shown version had: that one is given longer.
    const bool hasEndMark = EndsWithEndMark(FFile);
    // A run in progress, or a dialog the user is answering, goes first.
    if ((FShownHadEndMark && !hasEndMark && SteadyFor() < Patience) || FHost.Running() ||
        QApplication::activeModalWidget()) {
        LookAgainIn(again);
        return;
    }
    FShown = now;
    FShownHadEndMark = hasEndMark;
    FHost.Reload();
    // A change made during that run shows as a file unlike the one just shown.
    if (Sample(FFile) != FShown)
        Changed();
}

TReloadWatch* InstallReload(TF_Main& mainWindow, platform::TClock& clock) {
    TReloadWatch::THost host;
    host.Running = [&mainWindow] { return mainWindow.Running(); };
    host.Reload = [&mainWindow] { ReloadInWindow(mainWindow); };
    return new TReloadWatch(std::move(host), clock, &mainWindow);
}

void ReloadInWindow(TF_Main& mainWindow) {
    // The changed file has other text: it is read again once its pages are drawn.
    if (F_View) {
        F_View->FindBar->FileOpened();
        F_View->Selection->FileOpened();
    }
    mainWindow.RenderAgain(TF_Main::TAgain::FileChanged);
}
