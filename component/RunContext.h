#pragma once
// Inside the component: the state of one run, which the library's callbacks reach through
// the calling thread (the display callbacks get no handle of ours), and the page store.
#include "Document.h"
#include "GhostScript.h"
#include "Smooth.h"
#include "StopEvent.h"
#include "child/Remote.h"
#include "store/PageStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Keeps `error` for the caller unless an earlier one waits already: the first is the cause.
inline void KeepFirst(std::exception_ptr& slot, std::exception_ptr error) {
    if (!slot)
        slot = std::move(error);
}

// Handler calls of one run on their way to the host's thread, in order, one at a time. The
// host's thread takes them in batches, about one a frame, so that its windows repaint and take
// input in between however fast they come; a call the run waits for is taken at once.
class TEventQueue : public std::enable_shared_from_this<TEventQueue> {
  public:
    using TClock = std::chrono::steady_clock;
    // The time a frame's budget and pace are measured in: the machine's, or a test's.
    using TNow = std::function<TClock::time_point()>;

    // Made on the host's thread.
    explicit TEventQueue(TDispatcher dispatcher, TNow now = TClock::now)
        : FDispatcher(std::move(dispatcher)), FNow(std::move(now)),
          FHost(std::this_thread::get_id()) {}
    // Any thread; `waited`: the caller waits until it has run. Off the host's thread, waits
    // while the host has much queued already.
    void Push(std::function<void()> action, bool waited = false);
    // The host's thread: runs what is queued, for about a frame; what is left, and what comes
    // soon after, waits for a later turn of the host's event loop.
    void Drain();
    // The host's thread: drops what is queued and taken (it holds the run it came from);
    // nobody waits for room any more.
    void Clear();

  private:
    void DrainLater(TClock::duration delay);

    TDispatcher FDispatcher;
    const TNow FNow;
    const std::thread::id FHost;
    std::mutex FMutex;
    std::condition_variable FRoom;
    std::deque<std::pair<std::function<void()>, bool>> FActions;
    std::deque<std::pair<std::function<void()>, bool>> FTaken; // the host's batch in progress
    int FTakenWaited = 0;    // calls in FTaken whose callers wait (the host's own)
    int FWaited = 0;         // calls queued whose callers wait
    int FWaitingForRoom = 0; // threads in Push until the host has taken half
    bool FWakePending = false;
    bool FPaced = false;  // a Drain is due after a delay
    bool FPosted = false; // a Drain is handed to the host, to run at once
    bool FCleared = false;
    TClock::time_point FLastBatch{};
};

struct TRangeFeed;

struct TRunContext : std::enable_shared_from_this<TRunContext> {
    // Null: handlers are called inline, on the thread of the run.
    std::shared_ptr<TEventQueue> Queue;
    // The host's page store, page n at position n - 1; it outlives the run's thread.
    TPageStore* Store = nullptr;

    // Set for an instance of a run in ranges: what it produces goes to the merge.
    TRangeFeed* Range = nullptr;
    // Instances for a structured file (0: one per usable processor), and the page to
    // render first (from 1; 0 for none).
    int Jobs = 0;
    int FirstPage = 0;
    int Resolution = 0; // dots per inch the run renders at
    // A run one instance makes again after one in ranges: pages and console lines the
    // host has already.
    int SkipPages = 0;
    long SkipLines = 0;
    // The run renders in ranges (set by its thread before its first page is announced).
    std::atomic<bool> Parallel{false};
    // The library waits for the host's console handlers (queued runs): see SetWaitForConsole.
    bool WaitForConsole = true;
    // The library waits after each page for the host's OnInput (queued runs): the host has
    // one, or waits for its console handlers. Else there is nothing to wait for.
    bool WaitForInput = true;

    // The render thread's (or the caller's) side.
    void* Instance = nullptr;
    std::atomic<bool> InstanceOpen{false};
    std::exception_ptr PendingError; // ends the job: raised once the library has returned
    std::exception_ptr Fault;        // a page not shown or kept: raised after the run
    int PageCounter = 0;             // pages delivered since the store was cleared
    std::vector<std::string> Args;   // for InitInstance, made on the host's thread
    smooth::TPlan Smooth;            // what the run draws at and stores at, with Args
    std::unique_ptr<TPreparedDocument> Document;
    std::uint64_t UnpackCap = DefaultUnpackCap;
    std::string FirstErrorLine;
    bool NotADocument = false; // see TRunResult
    std::string PartialLine;   // console text since the last line feed
    std::atomic<bool> StopRequested{false};
    // Readable once a stop is asked for: the instance's process is killed at once.
    TStopEvent StopEvent;
    std::atomic<int> ChildPid{0}; // the instance's process, for its read position
    std::atomic<int> PagesDone{0};
    std::atomic<int> PagesDeclared{0};
    std::atomic<std::uint64_t> FileSize{0};
    std::set<std::string> KeptTempEntries; // in the private folder before the instance
    std::string OpenedFile;                // the file the library reads, for its read position
    std::vector<std::string> Readable;     // what the instance may read besides the document
    std::vector<int> Descriptors;          // open files its process gets (interp::TAccess)
    // The page memory the instances' processes draw in, kept between them, and the document
    // it is kept for (a range's instance has no document of its own).
    std::shared_ptr<interp::TPagePool> PagePool;
    std::string PageTenant;
    // The instances' processes wait while it is on (TGhostScript::HoldPages); null for runs
    // nobody holds.
    std::shared_ptr<interp::THold> Hold;
    std::mutex FileMutex;

    // The host's side.
    TGhostScript* Owner = nullptr; // null once the run is no longer the host's
    bool Delivering = true;        // handler calls still reach the host
    TRunEndEvent OnEnd;
    std::thread Thread;
    TRunResult Result;            // written by the render thread before its last event
    std::exception_ptr HostFault; // a page handler's error on the host's thread
    bool RememberedShown = false;
    // Pages of the remembered page's range that came ahead of their turn.
    std::map<int, std::shared_ptr<const pagecodec::TEncodedPage>> EarlyPages;

    // Answers from the host's thread.
    std::mutex AnswerMutex;
    std::condition_variable AnswerChanged;
    bool Answered = false;
    bool Abandoned = false; // no answer will come
    bool AskRan = false;
    bool AskRunning = false; // the host is in the call: what it was handed must stay
    std::exception_ptr AskError;
    bool ThreadDone = false;

    bool Inline() const { return !Queue; }
    // Whether the library waits for the host's stdout handler (which may then shorten the
    // count) and for its stdin handler (the pause after a page). Never on ranges.
    bool OutputWaited() const { return !Range && (Inline() || WaitForConsole); }
    bool InputWaited() const { return !Range && (Inline() || WaitForInput); }
    // Any thread: the run ends as soon as it can, its instances' processes killed.
    void RequestStop() {
        StopRequested = true;
        StopEvent.Signal();
        std::lock_guard lock(WakeMutex);
        if (Wake)
            Wake();
    }
    // Called by RequestStop while set: ends a wait of the run's own thread at once.
    std::mutex WakeMutex;
    std::function<void()> Wake;
    // Calls `action` on the host's thread (inline when there is no queue). Ask waits
    // until it has run or will never run; false when it did not run.
    void Post(std::function<void()> action);
    bool Ask(const std::function<void()>& action);
    // The host's thread: no handler of this run is called any more, and no answer waits.
    void Abandon();
    void ConsoleText(std::string_view text);
    // Hands a console transfer to the host's handler (`handler` reads it from the owner). The
    // handler may change `text` when the run waits for it (inline, or with WaitForConsole);
    // otherwise it gets a copy later. False when it did not run and will not.
    using THandlerOf = const TgsStdioEvent& (TGhostScript::*)() const;
    bool Console(THandlerOf handler, std::string& text, int len);
};

// The instance operations on the calling thread, for `run`.
void OpenInstanceOf(TRunContext& run);
void InitInstanceOf(TRunContext& run);
void ExitInstanceOf(TRunContext& run);
// Raises, in words, why the instance's process ended by itself, when it did.
void RaiseIfDied(TRunContext& run);
std::string DeathMessage(const std::string& why, int pagesKept);
void CloseInstanceOf(TRunContext& run);

// Tells the host of page run.PageCounter; that the store was cleared; that the run goes on
// with one instance (pages ahead of their turn are gone); of page n captured ahead of its
// turn.
void AnnouncePage(TRunContext& run);
void AnnounceCleared(TRunContext& run);
void AnnounceInOneInstance(TRunContext& run);
// Tells the host of the pages' labels (dsc::PageLabels), before any page of the run.
void AnnounceLabels(TRunContext& run, std::vector<std::string> labels);
void AnnounceEarly(TRunContext& run, int n, std::shared_ptr<const pagecodec::TEncodedPage> page);

// Instances of the library open in the process now.
int OpenInstances();
// The most instances open at once since the last call (at least those open now).
int TakeMostOpenInstances();

// The run's sequence (RunSequence.cpp): the file made ready, run by one instance, the run on
// a thread of its own, and where the library is in its file.
void PrepareFileOf(TRunContext& run, const std::string& FileName);
bool RunFileOf(TRunContext& run, const std::string& FileName, bool ClearFirst);
bool RunSequence(TRunContext& run, const std::string& FileName);
void RenderThread(const std::shared_ptr<TRunContext>& run, const std::string& FileName);
std::uint64_t ReadPosition(int pid, const std::string& file);
