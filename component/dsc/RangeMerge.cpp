#include "RangeMerge.h"

#include <algorithm>
#include <chrono>

namespace dsc {
namespace {

// The notes an instance writes once, when it first needs a font: "Loading NimbusSans-Regular
// font from /usr/share/.../NimbusSans-Regular... 4323596 ... done." names its font before the
// "..." (the figures after it differ from instance to instance); a missing font map is
// noted the first time too. A note may follow text the document wrote without a line end.
struct TNote {
    std::size_t at = std::string::npos; // where the note starts in its line
    std::string font;                   // empty when the line has none
};

TNote FontNoted(const std::string& line) {
    if (const auto at = line.find("Warning: the map file "); at != std::string::npos)
        return {at, line.substr(at)};
    const auto at = line.find("Loading ");
    if (at == std::string::npos || line.find(" font from ", at) == std::string::npos)
        return {};
    const auto dots = line.find("...", at);
    return dots == std::string::npos ? TNote{} : TNote{at, line.substr(at, dots - at)};
}

} // namespace

TRangeMerge::TRangeMerge(int pages, int early) : FPages(pages), FEarly(early) {}

void TRangeMerge::AddText(TRange& range, TMergedEvent event) {
    // Output and error text each keep their lines; a change of kind ends the line so far.
    if (event.kind == TMergedEvent::TKind::Page || event.kind != range.partialKind)
        FlushText(range);
    if (event.kind == TMergedEvent::TKind::Page) {
        range.events.push_back(std::move(event));
        return;
    }
    range.partialKind = event.kind;
    std::string text = std::move(range.partial);
    text += event.text;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        range.events.push_back({event.kind, text.substr(start, end + 1 - start), nullptr, -1});
        start = end + 1;
    }
    range.partial = text.substr(start);
}

void TRangeMerge::FlushText(TRange& range) {
    if (!range.partial.empty())
        range.events.push_back({range.partialKind, std::move(range.partial), nullptr, -1});
    range.partial.clear();
}

void TRangeMerge::Prolog(std::vector<TMergedEvent> text, bool failed) {
    std::lock_guard lock(FMutex);
    if (FPrologIn)
        return;
    FPrologIn = true;
    if (failed)
        FGaveUp = true;
    else
        Release(text);
    Advance();
    FChanged.notify_all();
}

void TRangeMerge::Begin(int first, int count) {
    std::lock_guard lock(FMutex);
    TRange& range = FRanges[first];
    range.count = count;
}

void TRangeMerge::Add(int first, TMergedEvent event) {
    std::lock_guard lock(FMutex);
    TRange& range = FRanges[first];
    if (event.kind == TMergedEvent::TKind::Page) {
        event.index = first + range.pages;
        if (++range.pages > range.count)
            FGaveUp = true;
        if (first == FEarly && first != FNext)
            FEarlyDue.push_back(event);
    }
    AddText(range, std::move(event));
    FChanged.notify_all();
}

void TRangeMerge::End(int first, bool failed) {
    std::lock_guard lock(FMutex);
    TRange& range = FRanges[first];
    range.ended = true;
    FlushText(range);
    // After a death nothing is passed on: how a range after it ended does not matter.
    if ((failed || range.pages != range.count) && first < FDiedAt)
        FGaveUp = true;
    Advance();
    FChanged.notify_all();
}

void TRangeMerge::Died(int first) {
    std::lock_guard lock(FMutex);
    if (first >= FDiedAt)
        return;
    FDiedAt = first;
    if (first >= 0) {
        TRange& range = FRanges[first];
        range.ended = true;
        FlushText(range);
    }
    Advance();
    FChanged.notify_all();
}

void TRangeMerge::Trailer(std::vector<TMergedEvent> text) {
    std::lock_guard lock(FMutex);
    if (FTrailerIn)
        return;
    FTrailerIn = true;
    FTrailer = std::move(text);
    Advance();
    FChanged.notify_all();
}

void TRangeMerge::GiveUp() {
    std::lock_guard lock(FMutex);
    FGaveUp = true;
    FChanged.notify_all();
}

// Font notes seen before in document order are left out; the rest is due.
void TRangeMerge::Release(std::vector<TMergedEvent>& events) {
    for (auto& e : events) {
        if (e.kind != TMergedEvent::TKind::Page) {
            const TNote note = FontNoted(e.text);
            if (!note.font.empty()) {
                if (std::find(FFontsNoted.begin(), FFontsNoted.end(), note.font) !=
                    FFontsNoted.end()) {
                    // The text before it stays, its line going on as one instance's would.
                    if (note.at == 0)
                        continue;
                    e.text.erase(note.at);
                } else {
                    FFontsNoted.push_back(note.font);
                }
            }
        }
        FDue.push_back(std::move(e));
    }
    events.clear();
}

void TRangeMerge::Advance() {
    if (!FPrologIn || FFinished || FGaveUp)
        return;
    while (FNext < FPages) {
        if (FNext > FDiedAt) {
            FFinished = true;
            return;
        }
        const auto it = FRanges.find(FNext);
        if (it == FRanges.end())
            return;
        TRange& range = it->second;
        if (!range.ended)
            return;
        Release(range.events);
        const bool last = FNext == FDiedAt;
        FNext += range.count;
        FRanges.erase(it);
        if (last) {
            FFinished = true;
            return;
        }
    }
    if (FTrailerIn) {
        Release(FTrailer);
        FFinished = true;
    }
}

std::vector<TMergedEvent> TRangeMerge::Take(int ms) {
    std::unique_lock lock(FMutex);
    FChanged.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return FWoken || !FDue.empty() || !FEarlyDue.empty(); });
    FWoken = false;
    std::vector<TMergedEvent> due;
    due.swap(FDue);
    return due;
}

void TRangeMerge::Wake() {
    {
        std::lock_guard lock(FMutex);
        FWoken = true;
    }
    FChanged.notify_all();
}

std::vector<TMergedEvent> TRangeMerge::TakeEarly() {
    std::lock_guard lock(FMutex);
    std::vector<TMergedEvent> early;
    early.swap(FEarlyDue);
    return early;
}

bool TRangeMerge::GaveUp() const {
    std::lock_guard lock(FMutex);
    return FGaveUp;
}

} // namespace dsc
