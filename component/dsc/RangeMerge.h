#pragma once
// Puts what several instances produce on page ranges of one document back into the order
// one instance would have produced it: the pages and console text of each range in
// document order, the prolog's text (banner, font notes) once before them, the trailer's
// once after them. The range holding the next page in document order streams as it comes;
// later ranges wait, whatever order they finish in. Every instance loads its fonts itself:
// a font's loading note is passed on only the first time it comes in that order.
#include "component/store/PageCodec.h"

#include <condition_variable>
#include <cstdint>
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
    explicit TRangeMerge(int pages);

    // Instance threads. An instance reports its prolog's text once the prolog has been fed;
    // the first report is kept and the others dropped. `failed`: the prolog itself stopped
    // on an error, as it would for one instance: the run ends after its text.
    void Prolog(std::vector<TMergedEvent> text, bool failed);
    // The events of range [first, first + count) as they come; pages are numbered here.
    void Begin(int first, int count);
    void Add(int first, TMergedEvent event);
    // The range is over: `failed` when its instance stopped on an error. A range whose pages
    // do not match its marks makes the merge give up (see Mismatch).
    void End(int first, bool failed);
    void Trailer(std::vector<TMergedEvent> text);

    // The merging side: waits up to `ms` for events and takes those due in order.
    std::vector<TMergedEvent> Take(int ms);
    // Every range in order has been taken, up to the end or up to the failed range.
    bool Done() const;
    // The first page not yet due: pages before it are complete.
    int NextPage() const;
    // A range (or the prolog) failed, and everything before it has been taken.
    bool Failed() const;
    // A range ended with another number of pages than its marks say.
    bool Mismatch() const;
    // True when a range starting at page `first` can no longer be taken: it comes after a
    // range that failed, or the merge gave up.
    bool Unneeded(int first) const;

  private:
    struct TRange {
        int count = 0;
        int pages = 0; // pages added so far
        bool ended = false;
        bool failed = false;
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
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::map<int, TRange> FRanges; // by first page
    bool FPrologIn = false;
    bool FTrailerIn = false;
    bool FTrailerOut = false;
    std::vector<TMergedEvent> FTrailer;
    std::vector<TMergedEvent> FDue;
    int FNext = 0;    // first page of the range now streaming
    int FFailAt = -1; // first page of the earliest failed range; -1 while none
    std::vector<std::string> FFontsNoted;
    bool FFailed = false;
    bool FMismatch = false;
    bool FFinished = false; // the last range (or the failed one) has been taken
};

} // namespace dsc
