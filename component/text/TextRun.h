#pragma once
// The text run: a second interpreter instance with the text device over a file the page
// run has opened, its console kept to itself.
#include "DocumentText.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pstext {

// What to run: the file as the page run runs it (an unpacked copy, say), the arguments the
// page run adds for it (-dEPSCrop, ...) and PostScript it runs before the file.
struct TTextSource {
    std::string File;
    std::vector<std::string> Arguments;
    std::string Prelude;
};

// The resolution the text is read at, fine enough to tell the spaces between words from
// the rounding of the positions; boxes scale from it to the page run's.
constexpr int TextDpi = 720;

// Runs the text device over the source, writing its output into `folder` (a private one:
// the file goes again before this returns). Stops at the next page once `stop` is set.
// Throws platform::Exception when the library fails or the run was stopped.
TDocumentText ReadDocumentText(const TTextSource& source, const std::string& folder,
                               const std::atomic<bool>* stop = nullptr);

// The text of the file the user picked, made ready as the page run makes it: a compressed
// file unpacked into `folder`, an EPS cropped, landscape pages turned upright.
TDocumentText ReadFileText(const std::string& file, const std::string& folder,
                           const std::atomic<bool>* stop = nullptr);

// The text run on a thread of its own at the lowest priority, so that it takes only what
// the page runs leave of the processors.
class TTextReader {
  public:
    // On the reader's thread: the text, or null and the error's message.
    using TDone =
        std::function<void(std::shared_ptr<TDocumentText> text, const std::string& error)>;

    TTextReader() = default;
    // Stops the run (at its next page) and waits for the thread.
    ~TTextReader();
    TTextReader(const TTextReader&) = delete;
    TTextReader& operator=(const TTextReader&) = delete;

    // Throws away a run in progress and starts ReadFileText over `file`; `done` is called
    // unless it is thrown away in turn.
    void Start(std::string file, std::string folder, TDone done);
    // Throws away the run in progress: its `done` is not called.
    void Cancel();
    // Cancel, and waits until no run is left on any thread (a run stops at its next page).
    void Stop();

  private:
    struct TJob {
        std::atomic<bool> Stop = false;
        std::mutex Lock; // held while `done` runs, so that Cancel waits for it
        bool Cancelled = false;
        std::atomic<bool> Finished = false;
    };
    struct TRun {
        std::thread Thread;
        std::shared_ptr<TJob> Job;
    };
    std::shared_ptr<TJob> FJob;
    std::vector<TRun> FRuns;
};

} // namespace pstext
