#pragma once
// Puts what several instances produce on page ranges of one document back into the order
// one instance would have produced it: the pages and console text of each range in
// document order, the prolog's text (banner, font notes) once before them, the trailer's
// once after them. A range is passed on once it is over and its pages match its marks,
// and only after every range before it, whatever order they finish in. A range that stops
// on an error, or whose pages do not match its marks, makes the merge give up: the run is
// then made again by one instance, which tells a real error from one the cut made. Every instance
// loads its fonts itself: a font's loading note (and a missing font map's) is passed on only the
// first time it comes in that order.
#include "component/store/PageCodec.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dsc {

struct TMergedEvent {
    enum class TKind { Output, Error, Page };
    TKind kind = TKind::Output;
    std::string text;                                    // Output, Error
    std::shared_ptr<const pagecodec::TEncodedPage> page; // Page
    int index = -1;                                      // Page: from 0, in document order
};

class TRangeMerge {
  public:
    // `early`: the range starting at this page (from 0) also hands its pages out as they
    // come, ahead of the order (the page a re-render shows first); -1 for none.
    explicit TRangeMerge(int pages, int early = -1);

    // Instance threads. An instance reports its prolog's text once the prolog has been fed;
    // the first report is kept and the others dropped. `failed`: the prolog stopped on an
    // error.
    void Prolog(std::vector<TMergedEvent> text, bool failed);
    // The events of range [first, first + count) as they come; pages are numbered here.
    void Begin(int first, int count);
    void Add(int first, TMergedEvent event);
    // The range is over: `failed` when its instance stopped on an error.
    void End(int first, bool failed);
    // The instance of the range from `first` died (-1: in the prolog): what it produced is
    // passed on after the ranges before it, and nothing after it.
    void Died(int first);
    void Trailer(std::vector<TMergedEvent> text);
    // Something no range accounts for (a page drawn by the prolog, an error in the trailer).
    void GiveUp();

    // The merging side: waits up to `ms` for events and takes those due in order; Wake ends
    // the wait at once (a stop, an instance that ended).
    std::vector<TMergedEvent> Take(int ms);
    void Wake();
    // Pages of the early range not yet taken, ahead of the order.
    std::vector<TMergedEvent> TakeEarly();
    // A range failed or did not match its marks: nothing more is passed on.
    bool GaveUp() const;

  private:
    struct TRange {
        int count = 0;
        int pages = 0; // pages added so far
        bool ended = false;
        std::vector<TMergedEvent> events;
        std::string partial; // text after the last line end
        TMergedEvent::TKind partialKind = TMergedEvent::TKind::Output;
    };
    // Moves what is due from the ranges into FDue (FMutex held).
    void Advance();
    void Release(std::vector<TMergedEvent>& events);
    // Console text of a range: whole lines, so that font notes can be told apart.
    static void AddText(TRange& range, TMergedEvent event);
    static void FlushText(TRange& range);

    const int FPages;
    const int FEarly;
    std::vector<TMergedEvent> FEarlyDue;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    bool FWoken = false;
    std::map<int, TRange> FRanges;                 // by first page
    int FDiedAt = std::numeric_limits<int>::max(); // the range whose instance died
    bool FPrologIn = false;
    bool FTrailerIn = false;
    bool FTrailerOut = false;
    std::vector<TMergedEvent> FTrailer;
    std::vector<TMergedEvent> FDue;
    int FNext = 0; // first page of the next range to pass on
    std::vector<std::string> FFontsNoted;
    bool FGaveUp = false;
    bool FFinished = false; // the trailer has been taken
};

} // namespace dsc
