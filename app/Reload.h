#pragma once
// Reload on change: the open file is watched, and once a change to it has settled it is
// rendered again, back on the page the user was reading. Editors and document tools
// rewrite files in place or write a new one and rename it over the old, so both the file
// and its folder are watched; a file that goes away is waited for.
#include "platform/Clock.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TF_Main;

class TReloadWatch : public QObject {
  public:
    // What the watch needs of the window that shows the file.
    struct THost {
        // Whether a run is in progress: a change waits for it to end.
        std::function<bool()> Running;
        // Renders the file again and comes back to the page that was shown.
        std::function<void()> Reload;
    };

    // The settling and waiting are measured on `clock`, which outlives the watch.
    TReloadWatch(THost host, platform::TClock& clock, QObject* parent);

    // Watches `file` from now on, taking its present state as the one shown.
    void Watch(const std::string& file);
    void Stop();

    // A change settles when the file's size and time have stayed the same this long.
    static constexpr int SettleMs = 300;
    // How long a file whose end mark is missing is waited for before it is shown anyway.
    static constexpr int PatienceMs = 3000;

  private:
    struct TState {
        bool Exists = false;
        std::int64_t Size = 0;
        std::int64_t ModifiedNs = 0;
        std::uint64_t Inode = 0;
        bool operator==(const TState&) const = default;
    };
    static TState Sample(const QString& file);
    // Whether the file ends with a DSC or PDF end mark ("%%EOF").
    static bool EndsWithEndMark(const QString& file);
    // The last bytes of a regular file; empty for anything else.
    static QByteArray TailOf(const QString& file);

    void Changed();
    void Tick();
    // The next look at the file, `delay` from now.
    void LookAgainIn(platform::TClock::TDuration delay);
    platform::TClock::TDuration SteadyFor() const { return FClock.Now() - FSteadySince; }
    // Watches the file again after it was replaced or came back.
    void Rewatch();

    THost FHost;
    platform::TClock& FClock;
    QFileSystemWatcher FWatcher;
    std::unique_ptr<platform::TClock::TAlarm> FLook; // while a change is being followed
    QString FFile;
    TState FShown;                               // the version last rendered
    TState FSeen;                                // the latest look at the file
    platform::TClock::TDuration FSteadySince{0}; // when the file was last seen to change
    bool FShownHadEndMark = false;
};

// Watches every file the window opens and reloads it in place, in the window's time.
TReloadWatch* InstallReload(TF_Main& mainWindow, platform::TClock& clock);

// Renders the window's file again at the present resolution without bringing the viewer
// forward, back on the page shown before (the last one if there are fewer now). Errors go
// to the log: nothing interrupts the user with a dialog.
void ReloadInWindow(TF_Main& mainWindow);
