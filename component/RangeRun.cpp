#include "RangeRun.h"

#include "RunContext.h"
#include "dsc/DscScanner.h"
#include "dsc/RangePlanner.h"
#include "gsapi.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

struct TShared {
    TShared(const dsc::TStructure& d, std::string_view t, const TRangeRunSetup& s,
            dsc::TRangePlanner& p, dsc::TRangeMerge& m)
        : doc(d), text(t), setup(s), planner(p), merge(m) {}
    const dsc::TStructure& doc;
    std::string_view text;
    const TRangeRunSetup& setup;
    dsc::TRangePlanner& planner;
    dsc::TRangeMerge& merge;
    std::atomic<int> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error; // the first error raised, of any instance
    std::atomic<bool> trailerFailed{false};

    void Keep(std::exception_ptr e) {
        std::lock_guard lock(errorMutex);
        if (!error)
            error = std::move(e);
    }
};

// `text` as a PostScript string.
std::string Quoted(std::string_view text) {
    std::string out = "(";
    for (const char c : text) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

// What the library writes when a file it runs ends in an error: the run of a part leaves
// that to its caller.
std::string Unrecoverable(int exitCode) {
    gsapi_revision_t revision{};
    gsapi_revision(&revision, sizeof revision);
    const long r = revision.revision;
    char version[32];
    std::snprintf(version, sizeof version, "%ld.%02ld.%ld", r / 1000, r % 1000 / 10, r % 10);
    return std::string(revision.product ? revision.product : "Ghostscript") + " " + version +
           ": Unrecoverable error, exit code " + std::to_string(exitCode) + "\n";
}

// Runs bytes `part` of the file as the library runs a whole file: read from the file
// itself, so that the document's own reads (currentfile) work, and under the same error
// handling, so that an error is reported as in a run of the whole file. False when the
// job stopped there (an error, a stop, a quit).
bool RunPart(TRunContext& child, const std::string& file, dsc::TByteRange part) {
    if (child.StopRequested)
        return false;
    if (part.Size() == 0)
        return true;
    const std::string command = "{ " + file + " (r) file dup " + std::to_string(part.begin) +
                                " setfileposition << /EODCount " + std::to_string(part.Size()) +
                                " /EODString () >> /SubFileDecode filter run } execute0";
    int exitCode = 0;
    const int code = gsapi_run_string(child.Instance, command.c_str(), 0, &exitCode);
    if (code == gs_error_Fatal && exitCode != 0 && !child.StopRequested)
        RangeText(*child.Range, dsc::TMergedEvent::TKind::Error, Unrecoverable(exitCode));
    return code >= 0 && !child.StopRequested;
}

// One instance: prolog and setup, then ranges as long as there are any, then the trailer.
void RenderRanges(TRunContext& child, TShared& shared) {
    TRunScope scope(child);
    TRangeFeed& feed = *child.Range;
    dsc::TRangeMerge& merge = shared.merge;
    bool opened = false;
    bool failed = false;
    try {
        OpenInstanceOf(child);
        opened = true;
        InitInstanceOf(child);
    } catch (...) {
        shared.Keep(std::current_exception());
        failed = true;
    }
    int exitCode = 0;
    const std::string file = Quoted(shared.setup.File);
    if (!failed) {
        const std::string& prelude = shared.setup.Prelude;
        failed = (!prelude.empty() && gsapi_run_string(child.Instance, prelude.c_str(), 0,
                                                       &exitCode) <= gs_error_Fatal) ||
                 !RunPart(child, file, shared.doc.prolog);
    }
    merge.Prolog(std::move(feed.Held), failed && !child.StopRequested);
    feed.Held.clear();
    while (!failed && !child.StopRequested) {
        const auto range = shared.planner.Next();
        if (!range)
            break;
        if (merge.Unneeded(range->first))
            continue;
        feed.Part = TRangeFeed::TPart::Pages;
        feed.First = range->first;
        merge.Begin(range->first, range->Count());
        failed = !RunPart(child, file, dsc::PagesBytes(shared.doc, range->first, range->last));
        feed.Part = TRangeFeed::TPart::Trailer;
        merge.End(range->first, failed && !child.StopRequested);
    }
    if (!failed && !child.StopRequested) {
        feed.Part = TRangeFeed::TPart::Trailer;
        failed = !RunPart(child, file, shared.doc.trailer);
        if (failed && !child.StopRequested)
            shared.trailerFailed = true;
        merge.Trailer(std::move(feed.Held));
    }
    if (opened) {
        try {
            ExitInstanceOf(child);
        } catch (...) {
            shared.Keep(std::current_exception());
        }
        CloseInstanceOf(child);
    }
    ++shared.finished;
}

// The merged events of the run, to the store and the host as one instance delivers them.
void Deliver(TRunContext& run, std::vector<dsc::TMergedEvent>& events) {
    for (auto& e : events) {
        if (e.kind == dsc::TMergedEvent::TKind::Page) {
            PageList.Put(e.index, std::move(e.page));
            run.PageCounter = e.index + 1;
            AnnouncePage(run);
            continue;
        }
        run.ConsoleText(e.text);
        const TgsStdioEvent& slot =
            e.kind == dsc::TMergedEvent::TKind::Error ? ErrorSlot : OutputSlot;
        const int len = int(e.text.size());
        run.Ask([&] {
            if (slot)
                slot(e.text, len);
        });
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

void RangePage(TRangeFeed& feed, const pagecodec::TPageSource& page) {
    // A page outside the ranges: the marks do not tell where pages are.
    if (feed.Part != TRangeFeed::TPart::Pages) {
        feed.Merge->GiveUp();
        return;
    }
    // Coded on this instance's thread (packed, as the store's own coder does): the
    // instances are the parallel part.
    feed.Merge->Add(
        feed.First,
        {dsc::TMergedEvent::TKind::Page, {}, pagecodec::Encode(page, nullptr, true), -1});
}

std::optional<bool> RunInRanges(TRunContext& run, const TRangeRunSetup& setup) {
    if (setup.Instances == 1)
        return std::nullopt;
    const dsc::TMappedFile file(setup.File);
    if (!file.Valid())
        return std::nullopt;
    const dsc::TStructure doc = dsc::Scan(file.Text());
    const int pages = int(doc.pages.size());
    if (!doc.Splittable())
        return std::nullopt;
    const int instances = dsc::InstanceCount(pages, setup.Instances);
    if (instances < 2)
        return std::nullopt;

    std::vector<double> costs;
    costs.reserve(doc.pages.size());
    for (const auto& p : doc.pages)
        costs.push_back(double(p.bytes.Size()));
    dsc::TRangePlanner planner(std::move(costs), instances, setup.FirstPage - 1);
    dsc::TRangeMerge merge(pages, setup.FirstPage > 1 ? setup.FirstPage - 1 : -1);
    TShared shared{doc, file.Text(), setup, planner, merge};
    run.PagesDeclared = pages;
    run.Parallel = true;

    std::vector<TRangeFeed> feeds(static_cast<std::size_t>(instances));
    std::vector<std::shared_ptr<TRunContext>> children;
    std::vector<std::thread> threads;
    for (int k = 0; k < instances; ++k) {
        auto child = std::make_shared<TRunContext>();
        child->Args = run.Args;
        // The instances read the file themselves, which safe mode allows only when told.
        child->Args.push_back("--permit-file-read=" + setup.File);
        feeds[std::size_t(k)].Merge = &merge;
        child->Range = &feeds[std::size_t(k)];
        children.push_back(child);
    }
    const auto stopAll = [&] {
        for (auto& c : children) {
            c->StopAt = run.StopAt.load();
            c->StopRequested = true;
        }
    };
    try {
        for (auto& c : children)
            threads.emplace_back([c, &shared] { RenderRanges(*c, shared); });
    } catch (...) {
        stopAll();
        for (auto& t : threads)
            t.join();
        throw;
    }
    bool mismatch = false;
    bool stopped = false; // nothing more reaches the host
    bool ended = false;   // the instances were told to stop
    for (;;) {
        std::vector<dsc::TMergedEvent> events = merge.Take(20);
        if (!mismatch && !stopped && !run.Inline())
            for (auto& early : merge.TakeEarly())
                AnnounceEarly(run, early.index + 1, std::move(early.page));
        if (!mismatch && !stopped) {
            try {
                Deliver(run, events);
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
        if (merge.Mismatch() && !mismatch) {
            stopAll();
            mismatch = true;
        }
        if (shared.finished == instances)
            break;
        // A failed range: the instances on later ranges are no longer needed.
        if (merge.Failed() && !ended) {
            stopAll();
            ended = true;
        }
    }
    for (auto& t : threads)
        t.join();
    if (!mismatch && !stopped) {
        std::vector<dsc::TMergedEvent> rest = merge.Take(0);
        Deliver(run, rest);
    }
    for (auto& c : children)
        if (c->Fault && !run.Fault)
            run.Fault = c->Fault;
    if (shared.error)
        std::rethrow_exception(shared.error);
    if (mismatch && !run.StopRequested) {
        run.Parallel = false;
        PageList.Clear();
        run.PageCounter = 0;
        run.Fault = nullptr;
        AnnounceCleared(run);
        return std::nullopt;
    }
    return !merge.Failed() && !shared.trailerFailed;
}
