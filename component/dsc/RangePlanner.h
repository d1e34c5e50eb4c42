#pragma once
// Cuts the pages of a structured document into ranges for several interpreter instances.
// Ranges are handed out as instances free up, large ones first and smaller ones towards the
// end (each about a share of what is left), so that the instances finish together however
// the cost is spread over the pages; the range holding a remembered page starts at that
// page and goes first. The first range from the document's start is its first page alone,
// which then comes without waiting for a longer range to end.
#include <mutex>
#include <optional>
#include <vector>

namespace dsc {

// Pages [first, last), from 0.
struct TPageRange {
    int first = 0;
    int last = 0;
    int Count() const { return last - first; }
    bool operator==(const TPageRange&) const = default;
};

// Most instances a run uses: each costs a page buffer and its start-up.
constexpr int MaxInstances = 8;

// Instances for a run of `pages` pages: `requested` when above 0, else the usable
// processors; at most MaxInstances, never more than there are pages, at least 1.
int InstanceCount(int pages, int requested = 0);

// Instances whose memory stays a small share of what the run's pages take as plain 32-bit
// pictures, or within 64 MB where that is more: each one beyond the first holds a page
// buffer and the interpreter's own state, which a short document at a high resolution
// would not pay for. Pages of at most 4 million pixels (A4 up to about 200 dpi) leave the
// count to the processors (the most instances). `pagePixels`: the pixels of one page. At
// least 1.
int InstancesForMemory(int pages, double pagePixels);

// What one page of a run costs, measured on its first pages: the library drawing it (the
// instance's process) and coding it for the store (the instance's thread), in seconds.
struct TPageCost {
    double draw = 0;
    double code = 0;
};

// Instances for a run of `pages` pages of `pageBytes` each, measured at `cost`, on
// `processors` processors with `spareBytes` of memory the machine can spare. An instance's
// process draws the next page while its thread codes the last one, so it keeps
// (draw + code) / max(draw, code) processors busy, between one and two: where drawing
// dominates every processor gets an instance, where coding takes as long as drawing half of
// them do and the others code. Each instance beyond the first holds two page buffers and
// its interpreter's own memory, within `spareBytes`. At most MaxInstances and `pages`, at
// least 1; 1 when nothing was measured.
int InstancesForCost(int pages, double pageBytes, TPageCost cost, int processors,
                     double spareBytes);

// What the first pages of a parallel run cost, gathered from every instance; the run's
// thread reads the mean once enough is measured to choose the instance count by.
class TCostSample {
  public:
    // A page that took `draw` seconds of its process's processor time and `code` of its
    // thread's; `first`: the instance's first page, which also pays for the library's
    // start (fonts loaded, procedures built) and counts only where it costs far more.
    void Add(double draw, double code, double pageBytes, bool first);
    // The mean cost of a page once enough pages, or enough time, are measured.
    std::optional<TPageCost> Mean() const;
    double PageBytes() const;

  private:
    mutable std::mutex FMutex;
    int FPages = 0;
    TPageCost FSum;
    double FPageBytes = 0; // the largest page measured
};

class TRangePlanner {
  public:
    // `costs`: one per page (its bytes, or a measured time); `firstPage` from 0, or -1.
    TRangePlanner(std::vector<double> costs, int instances, int firstPage = -1);

    // The next range to render, or nothing when every page is handed out. Thread-safe.
    std::optional<TPageRange> Next();

    // The instances the ranges are cut for from now on (at least 1). Thread-safe.
    void SetInstances(int instances);
    // Whether pages are left to hand out. Thread-safe.
    bool PagesLeft();

  private:
    // Takes pages from the front of `segment` until about `target` cost is reached.
    TPageRange Take(TPageRange& segment, double target);

    std::mutex FMutex;
    std::vector<double> FCosts;
    int FInstances;
    double FLeft = 0;                  // cost not handed out yet
    std::vector<TPageRange> FSegments; // what is left, in the order it is handed out
    bool FRememberedFirst = false;     // the first range is the remembered page's
    std::vector<int> FStarts;          // segment starts nothing was taken from yet
};

} // namespace dsc
