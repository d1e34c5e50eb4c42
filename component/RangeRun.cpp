#include "RangeRun.h"

#include "RunContext.h"
#include "dsc/DscScanner.h"
#include "dsc/RangePlanner.h"
#include "gsapi.h"

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Text fed at a time: a stop is seen between two pieces.
constexpr std::size_t FeedPiece = 64 * 1024;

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

// Feeds `text` in pieces; false when the job stopped (an error, a stop, a quit).
bool Feed(TRunContext& child, std::string_view text) {
    int exitCode = 0;
    for (std::size_t at = 0; at < text.size(); at += FeedPiece) {
        if (child.StopRequested)
            return false;
        const std::string_view piece = text.substr(at, FeedPiece);
        const int code = gsapi_run_string_continue(child.Instance, piece.data(),
                                                   unsigned(piece.size()), 0, &exitCode);
        if (code < 0 && code != gs_error_NeedInput)
            return false;
    }
    return true;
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
    if (!failed) {
        const std::string& prelude = shared.setup.Prelude;
        failed = (!prelude.empty() && gsapi_run_string(child.Instance, prelude.c_str(), 0,
                                                       &exitCode) <= gs_error_Fatal) ||
                 gsapi_run_string_begin(child.Instance, 0, &exitCode) < 0 ||
                 !Feed(child, dsc::Slice(shared.text, shared.doc.prolog));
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
        failed = !Feed(
            child, dsc::Slice(shared.text, dsc::PagesBytes(shared.doc, range->first, range->last)));
        feed.Part = TRangeFeed::TPart::Trailer;
        merge.End(range->first, failed && !child.StopRequested);
    }
    if (!failed && !child.StopRequested) {
        feed.Part = TRangeFeed::TPart::Trailer;
        failed = !Feed(child, dsc::Slice(shared.text, shared.doc.trailer)) ||
                 gsapi_run_string_end(child.Instance, 0, &exitCode) < 0;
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
    dsc::TRangeMerge merge(pages);
    TShared shared{doc, file.Text(), setup, planner, merge};
    run.PagesDeclared = pages;

    std::vector<TRangeFeed> feeds(static_cast<std::size_t>(instances));
    std::vector<std::shared_ptr<TRunContext>> children;
    std::vector<std::thread> threads;
    for (int k = 0; k < instances; ++k) {
        auto child = std::make_shared<TRunContext>();
        child->Args = run.Args;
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
        PageList.Clear();
        run.PageCounter = 0;
        run.Fault = nullptr;
        AnnounceCleared(run);
        return std::nullopt;
    }
    return !merge.Failed() && !shared.trailerFailed;
}
