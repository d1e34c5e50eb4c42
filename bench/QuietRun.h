#pragma once
// The component set up for a timed run as the viewer sets it up, its console text dropped
// and its handler calls drained by `host`.
#include "component/GhostScript.h"
#include "tools/QueueHost.h"

inline void SetUpQuietRun(TGhostScript& gs, TQueueHost& host, platform::TBitmap& view, int dpi,
                          int instances) {
    gs.SetViewBitmap(&view);
    gs.SetDispatcher(host.Dispatcher());
    gs.SetInstances(instances);
    gs.SetResolution(dpi);
    gs.SetOnOutput([](std::string&, int) {});
    gs.SetOnError([](std::string&, int) {});
}
