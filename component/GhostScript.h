#pragma once
// TGhostScript runs the interpreter library, each instance in a confined process of its own,
// captures every page it draws into the page store and shows one captured page at a time in
// the host's bitmap.
//
// The contract with a host, in one place:
// - Threads. The host calls every member from one thread of its own (the window thread),
//   with two exceptions: the five instance operations (OpenInstance ... CloseInstance) run on
//   the thread that does the run. RenderRun calls them on the caller's thread and calls the
//   handlers there, inline (a headless tool, the tests). StartRun calls them on a render
//   thread of the run's own and hands every handler call to the host's thread through the
//   dispatcher, one at a time, in the order the library produced them, in batches of about a
//   frame. A handler whose answer the library needs (OnInput, OnOutput) is waited for on the
//   render thread (OnOutput unless the host says otherwise: SetWaitForConsole); the host's
//   thread never waits for the library.
// - What the host receives: the On... handlers below, and at the end of every StartRun one
//   call of its TRunEndEvent. Nothing from a run that was stopped reaches the host or the
//   page store after Stop.
// - Errors: the instance operations and RenderRun raise platform::Exception; a run started
//   with StartRun hands its error to the TRunEndEvent instead.
#include "platform/Bitmap.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TGhostScript;
class TPageStore;
struct TRunContext;
namespace smooth {
struct TPlan;
}

// One console transfer: its text (the handler may change it) and the byte count given.
using TgsStdioEvent = std::function<void(std::string& Value, int len)>;
using TgsPageGeneratedEvent = std::function<void(int Page)>;
using TNotifyEvent = std::function<void(TGhostScript* Sender)>;

// Hands `Action` to the host's thread, to run there once after at least `DelayMs`
// milliseconds. Called from any thread; must not run `Action` before it returns.
using TDispatcher = std::function<void(std::function<void()> Action, int DelayMs)>;

// How a run started with StartRun ended.
struct TRunResult {
    enum class TEnd {
        Completed, // the five operations ran; ExitCodeZero is RunFile's answer
        Failed,    // an operation raised Error; the instance has been ended and deleted
        Stopped,   // Stop ended the job: the instance's process was killed
    };
    TEnd End = TEnd::Completed;
    bool ExitCodeZero = false;
    std::exception_ptr Error;
    // Pages captured by the run, and the first line starting "Error: " that the
    // interpreter wrote (empty when none).
    int Pages = 0;
    std::string FirstErrorLine;
    // The file is no document (its first bytes are a picture's, an archive's, not text; or
    // text without a PostScript header that the interpreter stopped on at once):
    // FirstErrorLine then holds the sentence that says so.
    bool NotADocument = false;
};
using TRunEndEvent = std::function<void(const TRunResult& Result)>;

// What a run in progress has done so far, for a progress bar.
struct TRunProgress {
    int PagesDone = 0;
    int PagesDeclared = 0; // from the file's %%Pages: comment; 0 when it declares none
    std::uint64_t BytesRead = 0;
    std::uint64_t FileSize = 0;
    // 0 to 1: pages against the declared count, else the share of the file read.
    double Fraction() const;
};

// "-dDisplayFormat=" with the value for the screen's colour depth.
std::string DisplayFormatArg();
std::string DisplayFormatArg(int screenDepth);

class TGhostScript {
  public:
    // The owner is accepted and not used.
    explicit TGhostScript(void* Owner = nullptr);
    // Stops a run still in progress and waits for its thread, which ends within
    // milliseconds once its instances' processes are killed.
    ~TGhostScript();
    TGhostScript(const TGhostScript&) = delete;
    TGhostScript& operator=(const TGhostScript&) = delete;

    // The instance operations of a run made by the caller (RenderRun does all five).
    void OpenInstance();
    // Reads the file before the instance starts, for the options its kind needs: a
    // compressed file is unpacked, an EPS figure cropped, a landscape document turned.
    void PrepareFile(const std::string& FileName);
    void InitInstance();
    bool RunFile(const std::string& FileName, bool ClearFirst);
    void ExitInstance();
    void CloseInstance();

    // Host's thread: without a dispatcher StartRun is refused.
    void SetDispatcher(TDispatcher Value) { FDispatcher = std::move(Value); }
    // Host's thread: whether the runs StartRun makes wait for the console text handlers
    // (OnOutput, OnError), as they do by default. A host whose handlers only show the text
    // lets the library go on at once: each handler then gets a copy, which it may not shorten,
    // and what it raises ends the run as failed once it is over. OnInput is always waited for
    // (the pause after a page) where the host has one when the run starts; without one the
    // library goes on at once. Takes effect with the next run.
    void SetWaitForConsole(bool Value) { FWaitForConsole = Value; }
    // Host's thread: starts the five operations over `FileName` (the pages cleared first) on
    // a render thread; `OnEnd` is called on the host's thread when the run is over. False
    // (and nothing started) while a run is in progress.
    bool StartRun(const std::string& FileName, TRunEndEvent OnEnd);
    // Host's thread: ends the run in progress; its end arrives through its TRunEndEvent.
    void Stop();
    bool Running() const { return FRun != nullptr; }
    // Host's thread: while true, the processes of the run in progress wait (stopped, every
    // instance's, those it starts meanwhile too), so that another run, the text run for a
    // find, has the processors. Stop, the run's end and the owner's end let them go on;
    // the next run starts unheld.
    void HoldPages(bool Value);
    TRunProgress Progress() const;

    bool Active() const;
    void SetActive(bool Value);
    int Resolution() const { return FDpi; }
    void SetResolution(int Value);
    // Instances a structured PostScript file is rendered with at once, each on its own
    // page ranges: 0 (the default) one per processor the process may run on, at most eight;
    // 1 one instance, as for any other file.
    int Instances() const { return FInstances; }
    void SetInstances(int Value);
    // The page the next run renders first, shown as soon as it exists when that run uses
    // several instances (the page a re-render keeps); 0 for none. The next run takes it.
    void SetRememberedPage(int n);
    // True while a run renders with several instances: pages after the remembered one may
    // be there before the pages ahead of them.
    bool RendersInRanges() const;
    // The pages the library draws, in its own page list's words ("3-7,10,12-"; ascending
    // for PostScript); empty (the default) for all. Runs with one instance while set; takes
    // effect with the next run.
    const std::string& PageList() const { return FPageList; }
    void SetPageList(std::string Value) { FPageList = std::move(Value); }
    // Smoothed pages (Smooth.h): drawn larger and filtered down to the plain size. Off by
    // default; takes effect with the next run.
    bool Smooth() const { return FSmooth; }
    void SetSmooth(bool Value) { FSmooth = Value; }
    platform::TBitmap* ViewBitmap() const { return FTargetBitmap; }
    void SetViewBitmap(platform::TBitmap* Value) { FTargetBitmap = Value; }

    const TgsPageGeneratedEvent& OnPageGenerated() const { return FPageGenerated; }
    void SetOnPageGenerated(TgsPageGeneratedEvent Value) { FPageGenerated = std::move(Value); }
    const TgsStdioEvent& OnInput() const { return FInput; }
    void SetOnInput(TgsStdioEvent Value) { FInput = std::move(Value); }
    const TgsStdioEvent& OnOutput() const { return FOutput; }
    void SetOnOutput(TgsStdioEvent Value) { FOutput = std::move(Value); }
    const TgsStdioEvent& OnError() const { return FError; }
    void SetOnError(TgsStdioEvent Value) { FError = std::move(Value); }
    const TNotifyEvent& OnResizePage() const { return FResizeHandler; }
    void SetOnResizePage(TNotifyEvent Value) { FResizeHandler = std::move(Value); }
    // Called after the component showed the remembered page by itself during a run.
    const TNotifyEvent& OnPageShown() const { return FPageShown; }
    void SetOnPageShown(TNotifyEvent Value) { FPageShown = std::move(Value); }

    // The private temporary folder while an instance is open; empty when there is none.
    std::string TempFolder() const;

    // The argument vector InitInstance hands the library, with the options of the document
    // prepared last.
    std::vector<std::string> Arguments() const;

    // The most a compressed file may unpack to (the disk's free space bounds it further).
    std::uint64_t UnpackCap() const;
    void SetUnpackCap(std::uint64_t Value);

    // Page store: the pages announced to the host so far.
    void ClearPages();
    std::optional<platform::TBitmap> GetPage(int n) const;
    int PageCount() const;
    // Host's thread: a small picture of page n (from 1, announced), within `maxWidth` x
    // `maxHeight` pixels, each pixel the mean of the square of page pixels it stands for; made
    // from the stored page without decoding it whole (waiting for its coding as GetPage does).
    // None for a page not announced.
    std::optional<platform::TBitmap> GetThumbnail(int n, int maxWidth, int maxHeight) const;
    // Host's thread: changes whenever the pages announced are dropped (ClearPages, a run
    // starting or starting over), so that what the host made of the pages before is known stale.
    std::uint64_t PageSet() const { return FPageSet; }
    // What the store holds, coded, in bytes.
    std::size_t StoredBytes() const;

    // Host's thread: the document's own label for page n (from 1), from its %%Page: marks as
    // dsc::PageLabels reads them ("iv" for "(iv)"); empty where there is none. A run's labels
    // are there before its first page is announced; at its end they go when its pages turn
    // out not to be the pages marked. StartRun and ClearPages drop those of the run before.
    std::string PageLabel(int n) const;
    // Host's thread: the first page announced so far that has `label` as its label; 0 when
    // none has.
    int PageLabelled(std::string_view label) const;

    // Navigation over the view bitmap. Nothing changes unless the page moved to can be read.
    // While a run renders in ranges, the pages captured so far can be read: those
    // announced, and the remembered page's range as it comes.
    void ShowFirstPage();
    void NextPage();
    void PreviousPage();
    void GotoPage(int n);
    int PageWidth() const;
    int PageHeight() const;
    // Page n's size in pixels without decoding it; 0 when page n cannot be read now.
    int PageWidth(int n) const;
    int PageHeight(int n) const;

    int CurrentPage = 0;

    // For the run's own code: a page announced (n from 1), the store cleared, the run over.
    void PageArrived(int n);
    void EarlyPageArrived(int n);
    void PagesCleared();
    void LabelsRead(std::vector<std::string> labels) { FLabels = std::move(labels); }
    void RunEnded(const std::shared_ptr<TRunContext>& run);

  private:
    friend void RenderRun(TGhostScript& gs, const std::string& FileName);
    smooth::TPlan SmoothPlan() const;
    std::vector<std::string> BaseArguments(const smooth::TPlan& plan) const;
    // The plan and the argument vector of the next run.
    void PrepareArguments(TRunContext& run) const;
    // Instances the next run may take: a page list is the library's own, read by one.
    int InstancesForRun() const { return FPageList.empty() ? FInstances : 1; }
    // Shows page n; false (and nothing changed) when it cannot be read.
    bool Show(int n);
    // Page n is captured and can be read now.
    bool Readable(int n) const;
    void ShowRemembered(int n);
    TRunContext& Inline();
    void Detach(const std::shared_ptr<TRunContext>& run);

    std::unique_ptr<TPageStore> FPages;   // page n at position n - 1; outlives every run
    std::shared_ptr<TRunContext> FInline; // runs made by the caller
    std::shared_ptr<TRunContext> FRun;    // the StartRun in progress
    TDispatcher FDispatcher;
    bool FWaitForConsole = true;
    int FShown = 0; // pages announced to the host
    std::uint64_t FPageSet = 0;
    std::vector<std::string> FLabels; // page n's at n - 1
    int FDpi = 75;
    int FInstances = 0;
    int FRemembered = 0; // for the next run
    std::string FPageList;
    bool FSmooth = false;
    platform::TBitmap* FTargetBitmap = nullptr;
    TNotifyEvent FResizeHandler;
    TNotifyEvent FPageShown;
    TgsStdioEvent FInput;
    TgsStdioEvent FOutput;
    TgsStdioEvent FError;
    TgsPageGeneratedEvent FPageGenerated;
};

// One render run on the caller's thread: the five instance operations over `FileName`, the
// file read first. On any failure the interpreter instance is ended and deleted before the error
// goes on.
void RenderRun(TGhostScript& gs, const std::string& FileName);
