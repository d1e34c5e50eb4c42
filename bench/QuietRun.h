#pragma once
// A timed run of the component as the viewer sets it up, its console text dropped and its
// handler calls drained by `Host`; and the arguments the benchmarks that make one share.
#include "component/GhostScript.h"
#include "component/TempDir.h"
#include "platform/Screen.h"
#include "tools/QueueHost.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// DPI FILE NUMBER [INSTANCES]; prints `usage` when they are not that.
struct TQuietArgs {
    int Dpi = 0;
    std::string File;
    int Number = 0;
    int Instances = 0; // 0: the component's own choice
};

inline std::optional<TQuietArgs> QuietArgs(int argc, char** argv, const char* usage) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return std::nullopt;
    }
    return TQuietArgs{std::atoi(argv[1]), argv[2], std::atoi(argv[3]),
                      argc == 5 ? std::atoi(argv[4]) : 0};
}

// Set up before the component exists: the private folder before any thread, and the screen
// depth the viewer asks pages for.
struct TQuietProcess {
    TQuietProcess() {
        ProcessTempDir();
        platform::OverrideScreenColourDepth(24);
    }
};

class TQuietRun : private TQuietProcess {
  public:
    explicit TQuietRun(const TQuietArgs& args) {
        Gs.SetViewBitmap(&View);
        Gs.SetDispatcher(Host.Dispatcher());
        Gs.SetInstances(args.Instances);
        Gs.SetResolution(args.Dpi);
        Gs.SetOnOutput([](std::string&, int) {});
        Gs.SetOnError([](std::string&, int) {});
    }

    TQueueHost Host;
    TGhostScript Gs;
    platform::TBitmap View;
};
