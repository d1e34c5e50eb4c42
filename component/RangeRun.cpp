#include "RangeRun.h"

#include "PageLimit.h"
#include "PostScriptString.h"
#include "RunContext.h"
#include "TempDir.h"
#include "dsc/DscScanner.h"
#include "dsc/RangePlanner.h"
#include "gsapi.h"
#include "platform/Exception.h"
#include "platform/ThreadName.h"
#include "store/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct TShared {
    TShared(const dsc::TStructure& d, const TRangeRunSetup& s, const TPlainLink& l,
            dsc::TRangePlanner& p, dsc::TRangeMerge& m)
        : doc(d), setup(s), link(l), planner(p), merge(m) {}
    const dsc::TStructure& doc;
    const TRangeRunSetup& setup;
    const TPlainLink& link; // the file, under a name the library takes as it is
    dsc::TRangePlanner& planner;
    dsc::TRangeMerge& merge;
    std::atomic<int> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error; // the first error raised, of any instance
    std::string death;        // why an instance's process ended by itself, the first time
    std::atomic<bool> died{false};
    int held = -1;        // the file, open since the start of the run
    struct stat start {}; // what it was then
    std::atomic<bool> rewritten{false};
    std::atomic<int> wanted{dsc::MaxInstances}; // instances from 0 to this one take ranges

    bool Rewritten() {
        struct stat now {};
        if (!rewritten && fstat(held, &now) == 0 &&
            (now.st_size != start.st_size || now.st_mtim.tv_sec != start.st_mtim.tv_sec ||
             now.st_mtim.tv_nsec != start.st_mtim.tv_nsec))
            rewritten = true;
        return rewritten;
    }
    // The earliest range whose process died (-1: in the prolog); the ranges before it go on.
    std::atomic<int> diedAt{std::numeric_limits<int>::max()};

    void Keep(std::exception_ptr e) {
        std::lock_guard lock(errorMutex);
        if (!error)
            error = std::move(e);
    }
    // An instance's process died on the range from `first`: the run ends there, with what
    // came before it in order. False when it did not die.
    bool Died(const TRunContext& child, int first) {
        std::string why = interp::MemoryCapReached(child.Instance)
                              ? "it needed more than the " +
                                    std::to_string(interp::MemoryCap() >> 20) + " MB it may use"
                              : interp::Death(child.Instance);
        if (why.empty())
            return false;
        std::lock_guard lock(errorMutex);
        if (first < diedAt) {
            death = std::move(why);
            diedAt = first;
        }
        died = true;
        return true;
    }
    // A range after a death is not run: nothing of it would be passed on.
    bool Cut(int first) const { return died && first > diedAt; }
};

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double ThreadSeconds() {
    return Seconds(CLOCK_THREAD_CPUTIME_ID);
}

// The processor time of the instance's process: what drawing took, whatever else runs on
// the machine. Wall time where the process has no clock to read.
double DrawSeconds(const TRangeFeed& feed) {
    return Seconds(feed.DrawClock.value_or(CLOCK_MONOTONIC));
}

// Runs bytes `part` of the file as the library runs a whole file: read from the file
// itself, so that the document's own reads (currentfile) work, under the same error
// handling. False when the job stopped there (an error, a stop, a quit).
bool RunPart(TRunContext& child, const std::string& file, dsc::TByteRange part) {
    if (child.StopRequested)
        return false;
    if (part.Size() == 0)
        return true;
    const std::string command = "{ " + file + " (r) file dup " + std::to_string(part.begin) +
                                " setfileposition << /EODCount " + std::to_string(part.Size()) +
                                " /EODString () >> /SubFileDecode filter run } execute0";
    int exitCode = 0;
    return gsapi_run_string(child.Instance, command.c_str(), 0, &exitCode) >= 0 &&
           !child.StopRequested;
}

// One instance: prolog and setup, then ranges as long as there are any, then the trailer.
void RenderRanges(TRunContext& child, TShared& shared, int index) {
    TRangeFeed& feed = *child.Range;
    dsc::TRangeMerge& merge = shared.merge;
    bool opened = false;
    bool failed = false;
    try {
        OpenInstanceOf(child);
        opened = true;
        InitInstanceOf(child);
        clockid_t clock{};
        if (const int pid = interp::ProcessId(child.Instance);
            pid > 0 && clock_getcpuclockid(pid, &clock) == 0)
            feed.DrawClock = clock;
    } catch (...) {
        // A stop during the start ends the process under the call: no error of its own.
        if (!child.StopRequested)
            shared.Keep(std::current_exception());
        failed = true;
    }
    int exitCode = 0;
    const std::string file = PostScriptString(shared.link.Path());
    if (!failed) {
        const std::string& prelude = shared.setup.Prelude;
        failed = (!prelude.empty() && gsapi_run_string(child.Instance, prelude.c_str(), 0,
                                                       &exitCode) <= gs_error_Fatal) ||
                 !RunPart(child, file, shared.doc.prolog);
    }
    const bool diedInProlog = failed && !child.StopRequested && shared.Died(child, -1);
    merge.Prolog(std::move(feed.Held), failed && !child.StopRequested && !diedInProlog);
    feed.Held.clear();
    bool died = diedInProlog; // told already, with the pages of the whole run
    if (diedInProlog)
        merge.Died(-1);
    while (!failed && !child.StopRequested && !merge.GaveUp()) {
        // A file written over in place under its name: its bytes no longer match the marks
        // read at the start, so the run starts over with one instance on what it holds now.
        if (shared.Rewritten()) {
            merge.GiveUp();
            break;
        }
        // The run's thread chose fewer instances once the pages' cost was known.
        if (index >= shared.wanted)
            break;
        const auto range = shared.planner.Next();
        if (!range || shared.Cut(range->first))
            break;
        feed.Part = TRangeFeed::TPart::Pages;
        feed.First = range->first;
        feed.DrawnAt = DrawSeconds(feed);
        merge.Begin(range->first, range->Count());
        failed = !RunPart(child, file, dsc::PagesBytes(shared.doc, range->first, range->last));
        feed.Part = TRangeFeed::TPart::Trailer;
        // What the range drew before its process died is kept, after the ranges before it.
        if (failed && !child.StopRequested && shared.Died(child, range->first)) {
            died = true;
            merge.Died(range->first);
        } else
            merge.End(range->first, failed && !child.StopRequested);
    }
    if (!failed && !child.StopRequested && !merge.GaveUp() && !shared.died) {
        feed.Part = TRangeFeed::TPart::Trailer;
        if (RunPart(child, file, shared.doc.trailer))
            merge.Trailer(std::move(feed.Held));
        else if (!child.StopRequested)
            merge.GiveUp();
    }
    if (opened) {
        try {
            ExitInstanceOf(child);
        } catch (...) {
            if (!child.StopRequested && !died)
                shared.Keep(std::current_exception());
        }
        CloseInstanceOf(child);
    }
    ++shared.finished;
    shared.merge.Wake();
}

// The merged events of the run, to the store and the host as one instance delivers them;
// counts the console lines passed on.
void Deliver(TRunContext& run, std::vector<dsc::TMergedEvent>& events, long& lines) {
    for (auto& e : events) {
        if (e.kind == dsc::TMergedEvent::TKind::Page) {
            run.Store->Put(e.index, std::move(e.page));
            run.PageCounter = e.index + 1;
            AnnouncePage(run);
            continue;
        }
        run.ConsoleText(e.text);
        lines += long(std::count(e.text.begin(), e.text.end(), '\n'));
        const bool error = e.kind == dsc::TMergedEvent::TKind::Error;
        const int len = int(e.text.size());
        run.Console(error ? &TGhostScript::OnError : &TGhostScript::OnOutput, e.text, len);
    }
    events.clear();
}

} // namespace

void RangeText(TRangeFeed& feed, dsc::TMergedEvent::TKind kind, std::string text) {
    dsc::TMergedEvent event{kind, std::move(text), nullptr, -1};
    if (feed.Part == TRangeFeed::TPart::Pages)
        feed.Merge->Add(feed.First, std::move(event));
    else
        feed.Held.push_back(std::move(event));
}

void RangePage(TRangeFeed& feed, const smooth::TPlan& plan, const pagecodec::TPageSource& source,
               void* instance) {
    // A page outside the ranges: the marks do not tell where pages are.
    if (feed.Part != TRangeFeed::TPart::Pages) {
        feed.Merge->GiveUp();
        return;
    }
    // The process has drawn since the last page arrived, or since the range began; what it
    // does while this page is coded is the next page's.
    const double drawnAt = DrawSeconds(feed);
    const double draw = drawnAt - feed.DrawnAt;
    feed.DrawnAt = drawnAt;
    const double codeStart = ThreadSeconds();
    // Coded on this instance's thread: the instances are the parallel part. The pool's
    // threads help smooth and code only where the instances leave them processors: else
    // they would take the other instances' and spin for their turn.
    TWorkerPool* const pool = feed.Spare ? &TWorkerPool::Shared() : nullptr;
    auto page = smooth::ToPlainPage(plan, source, pool, false);
    if (!page)
        page = pagecodec::Encode(source, pool);
    // The buffer goes back to the instance's process at once, which draws the next page.
    // Every page is packed: by the store's packing thread where the processors leave it
    // time, else here while the process draws.
    interp::BorrowPage(instance).reset();
    feed.Store->PackLater(page);
    if (feed.Cost)
        feed.Cost->Add(draw, ThreadSeconds() - codeStart,
                       double(source.raster) * double(source.height), feed.PagesDrawn == 0);
    ++feed.PagesDrawn;
    feed.Merge->Add(feed.First, {dsc::TMergedEvent::TKind::Page, {}, std::move(page), -1});
}

int InstancesFor(const dsc::TStructure& doc, int resolution, int requested) {
    const int pages = int(doc.pages.size());
    const int instances = dsc::InstanceCount(pages, requested);
    if (requested > 0)
        return instances;
    // The page's size from the bounding box when it has one, else an A4 sheet's.
    double width = 595, height = 842;
    if (const auto& box = doc.boundingBox; box && box->urx > box->llx && box->ury > box->lly) {
        width = box->urx - box->llx;
        height = box->ury - box->lly;
    }
    const double inches = width / 72 * height / 72;
    return std::min(instances, dsc::InstancesForMemory(pages, inches * resolution * resolution));
}

std::optional<bool> RunInRanges(TRunContext& run, const TRangeRunSetup& setup) {
    if (setup.Instances == 1)
        return std::nullopt;
    if (!setup.Structure || setup.Held < 0)
        return std::nullopt;
    const dsc::TStructure& doc = *setup.Structure;
    const int pages = int(doc.pages.size());
    if (!doc.Splittable())
        return std::nullopt;
    // Without a count asked for, the run starts with what memory allows and chooses again
    // from what its first pages cost, up to every processor.
    const bool choose = setup.Instances <= 0;
    const int most = dsc::InstanceCount(pages, setup.Instances);
    const int instances = InstancesFor(doc, setup.Resolution, setup.Instances);
    if (most < 2 || (!choose && instances < 2))
        return std::nullopt;

    std::vector<double> costs;
    costs.reserve(doc.pages.size());
    for (const auto& p : doc.pages)
        costs.push_back(double(p.bytes.Size()));
    dsc::TRangePlanner planner(std::move(costs), instances, setup.FirstPage - 1);
    dsc::TRangeMerge merge(pages, setup.FirstPage > 1 ? setup.FirstPage - 1 : -1);
    // A stop wakes the merging loop at once; the wake goes before the merge does.
    {
        std::lock_guard lock(run.WakeMutex);
        run.Wake = [&merge] { merge.Wake(); };
    }
    const std::shared_ptr<void> unwake(nullptr, [&run](void*) {
        std::lock_guard lock(run.WakeMutex);
        run.Wake = nullptr;
    });
    // The instances read the file themselves, which safe mode allows only when told; the
    // library takes the name it is told as a list of patterns, so it gets a plain one.
    // Each instance's process gets the file held open as its descriptor 4.
    const TPlainLink link("/dev/fd/4", ProcessTempDir());
    TShared shared{doc, setup, link, planner, merge};
    shared.held = setup.Held;
    shared.start = setup.HeldAtStart;
    run.PagesDeclared = pages;
    run.Parallel = true;
    run.Store->Clear();
    run.PageCounter = 0;
    AnnounceCleared(run);

    const int processors = int(TWorkerPool::UsableProcessors());
    dsc::TCostSample cost;
    std::vector<TRangeFeed> feeds(static_cast<std::size_t>(most));
    for (auto& feed : feeds) {
        feed.Merge = &merge;
        feed.Store = run.Store;
        feed.Cost = choose ? &cost : nullptr;
        feed.Spare = instances < processors;
    }
    std::vector<std::shared_ptr<TRunContext>> children;
    std::vector<std::thread> threads;
    // Room for every instance there may be, so that adding one never moves or fails.
    children.reserve(feeds.size());
    threads.reserve(feeds.size());
    const auto stopAll = [&] {
        for (auto& c : children)
            c->RequestStop();
    };
    // Instances up to `count`, each on a thread of its own.
    const auto startUpTo = [&](int count) {
        for (int k = int(children.size()); k < count; ++k) {
            auto child = std::make_shared<TRunContext>();
            child->Store = run.Store;
            child->PagePool = run.PagePool;
            child->Hold = run.Hold;
            child->PageTenant = run.Document ? run.Document->File() : run.PageTenant;
            child->Args = run.Args;
            child->Smooth = run.Smooth;
            child->Args.insert(child->Args.end(), setup.Arguments.begin(), setup.Arguments.end());
            child->Args.push_back("--permit-file-read=" + link.Path());
            child->Readable = {setup.File};
            child->Descriptors = {setup.Held};
            child->Range = &feeds[std::size_t(k)];
            threads.emplace_back([child, &shared, k] {
                platform::NameThisThread("psv-range");
                RenderRanges(*child, shared, k);
            });
            children.push_back(child);
        }
    };
    try {
        startUpTo(instances);
    } catch (...) {
        stopAll();
        for (auto& t : threads)
            t.join();
        throw;
    }
    // Once the first pages' cost is known: instances added where processors and memory are
    // left, or those beyond the count told to take no more ranges.
    bool chosen = !choose;
    const auto chooseCount = [&] {
        const auto mean = cost.Mean();
        if (chosen || !mean)
            return;
        chosen = true;
        // Half of what the machine has free: the rest is the store's and everyone else's.
        const double spare = double(AvailableMemory()) / 2;
        const int count = std::min(
            most, dsc::InstancesForCost(pages, cost.PageBytes(), *mean, processors, spare));
        planner.SetInstances(count);
        for (auto& feed : feeds)
            feed.Spare = count < processors;
        shared.wanted = count;
        if (count > int(children.size()) && planner.PagesLeft() && !run.StopRequested)
            startUpTo(count);
    };
    bool gaveUp = false;
    bool stopped = false; // nothing more reaches the host
    long lines = 0;       // console lines passed on
    for (;;) {
        std::vector<dsc::TMergedEvent> events = merge.Take(20);
        if (!stopped && !run.Inline())
            for (auto& early : merge.TakeEarly())
                AnnounceEarly(run, early.index + 1, std::move(early.page));
        if (!stopped) {
            try {
                Deliver(run, events, lines);
            } catch (...) {
                shared.Keep(std::current_exception());
                stopAll();
                stopped = true;
            }
        }
        if (run.StopRequested && !stopped) {
            stopAll();
            stopped = true;
        }
        // The ranges after a death are ended; those before it are finished and kept.
        if (shared.died)
            for (std::size_t k = 0; k < children.size(); ++k)
                if (shared.Cut(feeds[k].First) && !children[k]->StopRequested)
                    children[k]->RequestStop();
        if (merge.GaveUp() && !gaveUp && !shared.died) {
            stopAll();
            gaveUp = true;
        }
        if (!stopped && !gaveUp && !shared.died) {
            try {
                chooseCount();
            } catch (...) {
                // No thread for another instance: those running go on.
            }
        }
        if (shared.finished == int(threads.size()))
            break;
    }
    for (auto& t : threads)
        t.join();
    if (!stopped) {
        std::vector<dsc::TMergedEvent> rest = merge.Take(0);
        Deliver(run, rest, lines);
    }
    for (auto& c : children)
        if (c->Fault && !run.Fault)
            run.Fault = c->Fault;
    if (shared.error)
        std::rethrow_exception(shared.error);
    if (shared.died && !run.StopRequested)
        throw platform::Exception(DeathMessage(shared.death, run.PageCounter));
    // One instance makes the run again; what has been passed on already is not again.
    // Written over during the run: what was passed on may be of either version, so none of it
    // stays, and one instance renders the file as it is now from its first page.
    if (shared.Rewritten() && !run.StopRequested) {
        run.Document.reset();
        run.Store->Clear();
        run.PageCounter = 0;
        run.SkipPages = 0;
        run.SkipLines = 0;
        run.Fault = nullptr;
        AnnounceCleared(run);
        AnnounceInOneInstance(run);
        return std::nullopt;
    }
    if (gaveUp && !run.StopRequested) {
        run.SkipPages = run.PageCounter;
        run.SkipLines = lines;
        run.Fault = nullptr;
        AnnounceInOneInstance(run);
        return std::nullopt;
    }
    return true;
}
