#pragma once
// The text run: a second interpreter instance with the text device over a file the page
// run has opened, its console kept to itself.
#include "DocumentText.h"
#include "TextSearch.h"

#include "component/StopEvent.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace pstext {

// The resolution the text is read at, fine enough to tell the spaces between words from
// the rounding of the positions; boxes scale from it to the page run's.
constexpr int TextDpi = 720;

// The text of the file the user picked, made ready as the page run makes it: a compressed
// file unpacked into `folder`, an EPS cropped, landscape pages turned upright. The text
// device's output goes into `folder` (a private one) and goes again before this returns.
// Stops at the next page once `stop` is set; `stopFd`, when given, turns readable with
// `stop` set: the instance's process ends at once. Throws platform::Exception when the
// library fails or the run was stopped.
TDocumentText ReadFileText(const std::string& file, const std::string& folder,
                           const std::atomic<bool>* stop = nullptr, int stopFd = -1);

// What a text run read.
struct TTextRead {
    std::shared_ptr<const TTextIndex> Text; // null when it failed
    std::string Error;
    bool Whole = false; // every page of the file: not ended at a limit
};

// The text run on a thread of its own at a low priority, so that it takes mostly what
// the page runs leave of the processors. The pages come as the device finishes them.
class TTextReader {
  public:
    // On the reader's thread: the pages read so far, each time one more is read.
    using TProgress = std::function<void(std::shared_ptr<const TTextIndex> soFar)>;
    // On the reader's thread: the text ready for searching, or the error's message.
    using TDone = std::function<void(TTextRead read)>;

    TTextReader() = default;
    // Stops the run and waits for its thread.
    ~TTextReader();
    TTextReader(const TTextReader&) = delete;
    TTextReader& operator=(const TTextReader&) = delete;

    // Throws away a run in progress and reads the text of `file` as ReadFileText does;
    // `progress` and `done` are called unless it is thrown away in turn.
    void Start(std::string file, std::string folder, TDone done, TProgress progress = {});
    // The run in progress reads no page after the first `pages` and ends once it has
    // read those: its text ends there. Below 0: it reads to the end of the file. A run
    // that has ended there already stays ended.
    void Limit(int pages);
    // Throws away the run in progress: its `progress` and `done` are not called any more.
    void Cancel();
    // The page runs wait for this run (a find waits for its text): the run in progress reads
    // on as many instances as the processors allow, where the file can be cut into page
    // ranges, rather than a share of them. For the rest of the run.
    void TakeProcessors();

  private:
    struct TJob {
        std::atomic<bool> Stop = false; // thrown away
        std::atomic<bool> Cut = false;  // ended at its limit
        std::atomic<int> Limit = -1;
        std::atomic<int> PagesRead = 0;
        TStopEvent StopEvent;     // signalled with Stop or Cut: the instance's process is killed
        TStopEvent AllProcessors; // signalled by TakeProcessors
        std::mutex Lock;          // held while a handler runs, so that Cancel waits for it
        bool Cancelled = false;
        std::atomic<bool> Finished = false;
        std::mutex ThreadLock; // guards Thread
        pid_t Thread = 0;      // the thread's id for the scheduler, once it runs
        // On the thread: goes to a low priority unless told to stop already.
        void Begin();
        // Gives a thread told to stop the usual priority back.
        void Hurry();
        // Ends the run once it has read as far as its limit. Both the thread that reads
        // and the one that sets the limit ask, each after its own change.
        void CutIfRead();
        // Runs `handler` unless the run was thrown away.
        void Call(const std::function<void()>& handler);
    };
    // Joins the threads that are done.
    void Reap();
    struct TRun {
        std::thread Thread;
        std::shared_ptr<TJob> Job;
    };
    std::shared_ptr<TJob> FJob;
    std::vector<TRun> FRuns;
};

} // namespace pstext
