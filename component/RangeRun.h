#pragma once
// Inside the component: a run of a structured PostScript file by several interpreter
// instances at once, each on a thread of its own and on page ranges handed out as it frees
// up, every instance fed the prolog and setup, its pages and the trailer. What they
// produce reaches the store and the host in the order one instance would have produced it.
#include "Smooth.h"
#include "dsc/DscScanner.h"
#include "dsc/RangeMerge.h"
#include "dsc/RangePlanner.h"

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

struct TRunContext;
class TPageStore;

// The part of the file an instance of a parallel run is being fed; reached from the
// library's callbacks through the instance's run context.
struct TRangeFeed {
    enum class TPart { Prolog, Pages, Trailer };
    dsc::TRangeMerge* Merge = nullptr;
    TPageStore* Store = nullptr; // the run's, whose packing thread packs the pages
    TPart Part = TPart::Prolog;
    // The range being fed, by its first page (from 0); read by the run's thread too.
    std::atomic<int> First{-1};
    // Processors are left beside the instances: pages are packed further, as the store's
    // own coder packs them (see pagecodec::Encode), and the pool helps smooth them. Follows
    // the instance count, which the run's thread may change.
    std::atomic<bool> Spare{false};
    // Where the cost of this instance's pages is gathered, and the processor-time clock of
    // its process (none: wall time), read when its last page arrived.
    dsc::TCostSample* Cost = nullptr;
    std::optional<clockid_t> DrawClock;
    double DrawnAt = 0;
    int PagesDrawn = 0;
    // Console text of the prolog or trailer, handed to the merge once that part is fed.
    std::vector<dsc::TMergedEvent> Held;
};

struct TRangeRunSetup {
    std::string File; // what the interpreter reads
    // Its structure, and the file held open since it was read: the instances read what the
    // structure is of, whatever becomes of its name during the run (replaced, deleted).
    const dsc::TStructure* Structure = nullptr;
    int Held = -1;
    struct stat HeldAtStart {};
    std::string Prelude; // PostScript each instance runs before the file; may be empty
    std::vector<std::string> Arguments; // options the document's kind adds
    int Instances = 0;  // 0: one per usable processor (at most eight), memory allowing
    int Resolution = 0; // dots per inch, for the memory a page takes
    int FirstPage = 0;  // the page to start with (from 1); 0 for none
};

// The instances a run of `doc` at `resolution` gets when `requested` (0: as many as the
// processors and the memory allow).
int InstancesFor(const dsc::TStructure& doc, int resolution, int requested);

// Runs `setup.File` with several instances for `run`, whose Args they start with; true once
// the run is complete. A file written over in place during the run drops `run.Document`: the
// one instance that starts over prepares it again. Nothing when the file cannot be cut into ranges
// (no structure, inconsistent marks, one instance), or when a range stopped on an error or its
// pages disagreed with its marks: the caller then runs one instance, which passes on only what
// comes after what was passed on already (run.SkipPages, run.SkipLines). Raises what a
// callback raised, after every instance ended.
std::optional<bool> RunInRanges(TRunContext& run, const TRangeRunSetup& setup);

// The callbacks' side, for an instance of a parallel run.
void RangeText(TRangeFeed& feed, dsc::TMergedEvent::TKind kind, std::string text);
// A page the instance drew, in `source`: smoothed by `plan` where it is on, coded on the
// instance's thread, its buffer given back to `instance`, then packed by the store's packing
// thread, or here while the instance draws on; what it cost measured.
void RangePage(TRangeFeed& feed, const smooth::TPlan& plan, const pagecodec::TPageSource& source,
               void* instance);
