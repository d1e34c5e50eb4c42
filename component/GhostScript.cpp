/*
 * Runs the interpreter on a document and keeps the pages it draws for a host to show. Work goes
 * one of two ways: step by step in the caller's thread through the context FInline, or in a thread
 * of its own through StartRun, whose context is FRun until the run ends. Both fill the same page
 * store. FShown counts the pages that arrived in turn, while pages drawn ahead wait in the run's
 * EarlyPages, and Readable covers both. A background run finishes in RunEnded, which joins the
 * thread, lets go of the context and then calls the host.
 */
#include "GhostScript.h"

#include "Document.h"
#include "PageLimit.h"
#include "RangeRun.h"
#include "RunContext.h"
#include "TempDir.h"
#include "gsapi.h"
#include "gsimage.h"
#include "platform/Exception.h"
#include "platform/Message.h"
#include "platform/Screen.h"
#include "platform/ThreadName.h"
#include "store/PageBuffers.h"
#include "store/WorkerPool.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

// This path becomes the first argument, the place of the program's name; a fixed name stands in
// when the link cannot be read.
std::string ExecutablePath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("psviewer") : path.string();
}

} // namespace

// The exact depths 32 and 16 are tested before the ranges. A depth of 24 or 15 falls under "above
// 8" and gets the same value as 32; 4 to 7 share one value, and anything lower gets the last.
std::string DisplayFormatArg(int depth) {
    int value;
    if (depth == 32)
        value = 198660;
    else if (depth == 16)
        value = 204801;
    else if (depth > 8)
        value = 198660;
    else if (depth == 8)
        value = 198657;
    else if (depth >= 4)
        value = 197633;
    else
        value = 196865;
    return "-dDisplayFormat=" + std::to_string(value);
}

std::string DisplayFormatArg() {
    return DisplayFormatArg(platform::ScreenColourDepth());
}

// Declared pages are preferred to bytes read: 3 of 12 gives 0.25. The cap at 1 covers a document
// with more pages than it declares, such as 14 of 12. With neither figure known the answer is 0.
double TRunProgress::Fraction() const {
    if (PagesDeclared > 0)
        return std::min(1.0, double(PagesDone) / PagesDeclared);
    if (FileSize > 0)
        return std::min(1.0, double(BytesRead) / double(FileSize));
    return 0;
}

// --- TGhostScript ---------------------------------------------------------------------

TGhostScript::TGhostScript(void*)
    : FPages(std::make_unique<TPageStore>()), FInline(std::make_shared<TRunContext>()) {
    // These are plain pointers that keep nothing alive, so the destructor takes Owner back. The
    // page pool made here is also handed to each run that StartRun creates.
    FInline->Owner = this;
    FInline->Store = FPages.get();
    FInline->PagePool = interp::NewPagePool();
}

TGhostScript::~TGhostScript() {
    // An exception must not leave a destructor, so one from the exit is swallowed, and the
    // instance is still closed afterwards.
    if (FInline->InstanceOpen) {
        try {
            ExitInstanceOf(*FInline);
        } catch (...) {
            // What the handlers raised has nobody to go to any more.
        }
        CloseInstanceOf(*FInline);
    }
    FInline->Owner = nullptr;
    if (!FRun)
        return;
    // Its instances' processes are killed: the thread ends within milliseconds.
    const std::shared_ptr<TRunContext> run = FRun;
    // The order matters. The stop and the lifted hold let the thread come to its end, Detach cuts
    // its way back to this object, and only then is it joined. The local pointer keeps the context
    // alive after Detach has reset FRun. The queue is cleared once more because the thread may
    // post its end after Detach cleared it.
    run->RequestStop();
    HoldPages(false);
    Detach(run);
    run->Thread.join();
    run->Queue->Clear(); // its end, which nobody receives now
}

TRunContext& TGhostScript::Inline() {
    return *FInline;
}

// Does not join the thread: RunEnded does that before calling this, the destructor after. FRun is
// reset only when it still is this run.
void TGhostScript::Detach(const std::shared_ptr<TRunContext>& run) {
    interp::SetHeld(run->Hold.get(), false);
    run->Owner = nullptr;
    run->Abandon();
    run->Queue->Clear();
    if (FRun == run)
        FRun.reset();
}

bool TGhostScript::Active() const {
    return (FRun && FRun->InstanceOpen) || FInline->InstanceOpen;
}

std::string TGhostScript::TempFolder() const {
    return Active() ? ProcessTempDir() : std::string();
}

void TGhostScript::OpenInstance() {
    OpenInstanceOf(Inline());
}

smooth::TPlan TGhostScript::SmoothPlan() const {
    return smooth::PlanFor(FDpi, FSmooth, AvailableMemory());
}

std::vector<std::string> TGhostScript::BaseArguments(const smooth::TPlan& plan) const {
    std::vector<std::string> arguments{ExecutablePath(), "-sDEVICE=display", DisplayFormatArg(),
                                       "-r" + std::to_string(FDpi)};
    // Smoothing draws larger, in a format that holds the levels in between.
    if (plan.Active()) {
        // Positions 2 and 3 are the display format and the resolution in the list above; an
        // argument put in front of them would make these lines replace the wrong ones.
        arguments[2] = DisplayFormatArg(smooth::RenderDepth(platform::ScreenColourDepth()));
        arguments[3] = "-r" + std::to_string(plan.renderDpi);
    }
    if (!FPageList.empty())
        arguments.push_back("-sPageList=" + FPageList);
    return arguments;
}

// One plan serves both fields. It depends on the memory free at the moment, so asking twice could
// give arguments that do not match run.Smooth.
void TGhostScript::PrepareArguments(TRunContext& run) const {
    run.Smooth = SmoothPlan();
    run.Args = BaseArguments(run.Smooth);
}

std::vector<std::string> TGhostScript::Arguments() const {
    std::vector<std::string> arguments = BaseArguments(SmoothPlan());
    if (FInline->Document)
        for (auto& extra : FInline->Document->ExtraArguments())
            arguments.push_back(std::move(extra));
    return arguments;
}

void TGhostScript::PrepareFile(const std::string& FileName) {
    PrepareFileOf(Inline(), FileName);
}

std::uint64_t TGhostScript::UnpackCap() const {
    return FInline->UnpackCap;
}

void TGhostScript::SetUnpackCap(std::uint64_t Value) {
    FInline->UnpackCap = Value;
}

// The arguments are built now, so a resolution set after this call does not reach the instance
// already started.
void TGhostScript::InitInstance() {
    PrepareArguments(Inline());
    InitInstanceOf(Inline());
}

bool TGhostScript::RunFile(const std::string& FileName, bool ClearFirst) {
    return RunFileOf(Inline(), FileName, ClearFirst);
}

void TGhostScript::ExitInstance() {
    ExitInstanceOf(Inline());
}

void TGhostScript::CloseInstance() {
    CloseInstanceOf(Inline());
}

bool TGhostScript::StartRun(const std::string& FileName, TRunEndEvent OnEnd) {
    // One background run at a time, and none without a dispatcher to bring its events to the host.
    // On false, OnEnd is not called.
    if (FRun || !FDispatcher)
        return false;
    auto run = std::make_shared<TRunContext>();
    run->Queue = std::make_shared<TEventQueue>(FDispatcher);
    run->Owner = this;
    run->Store = FPages.get();
    run->PagePool = FInline->PagePool;
    run->Hold = interp::NewHold();
    run->OnEnd = std::move(OnEnd);
    PrepareArguments(*run);
    run->UnpackCap = FInline->UnpackCap;
    run->Jobs = InstancesForRun();
    // Taken and reset in one step, so a remembered page holds for one run and not for the next.
    run->FirstPage = std::exchange(FRemembered, 0);
    run->Resolution = FDpi;
    run->WaitForConsole = FWaitForConsole;
    run->WaitForInput = FWaitForConsole || bool(FInput);
    // The host's side starts from an empty store at once; the thread clears the store.
    FShown = 0;
    ++FPageSet;
    CurrentPage = 0;
    FLabels.clear();
    // Set before the thread starts, because the handlers for its events look the run up here. The
    // thread captures the shared pointer and not this object, so its context lives as long as it
    // needs it.
    FRun = run;
    try {
        run->Thread = std::thread([run, FileName] {
            platform::NameThisThread("psv-run");
            RenderThread(run, FileName);
        });
    } catch (...) {
        // No thread means no RunEnded to reset this, and a run left here would make each later
        // StartRun return false.
        FRun.reset();
        throw;
    }
    return true;
}

void TGhostScript::Stop() {
    // A second call does nothing. FRun stays set after a stop, so a new run cannot start until
    // RunEnded has come.
    if (!FRun || FRun->StopRequested)
        return;
    const std::shared_ptr<TRunContext> run = FRun;
    // Its instances' processes are killed; the run's end follows within milliseconds.
    run->RequestStop();
    HoldPages(false);
    // From here nothing of the run reaches the host but its end.
    run->Abandon();
}

void TGhostScript::HoldPages(bool Value) {
    // Once a stop is requested a hold can no longer be set, since a held run might not reach its
    // end.
    if (FRun)
        interp::SetHeld(FRun->Hold.get(), Value && !FRun->StopRequested);
}

TRunProgress TGhostScript::Progress() const {
    TRunProgress progress;
    if (!FRun)
        return progress;
    progress.PagesDone = FShown;
    progress.PagesDeclared = FRun->PagesDeclared;
    progress.FileSize = FRun->FileSize;
    std::string file;
    {
        // Only the copy is made under the lock; the read position is looked up after it is
        // released.
        std::lock_guard lock(FRun->FileMutex);
        file = FRun->OpenedFile;
    }
    progress.BytesRead = ReadPosition(FRun->ChildPid, file);
    return progress;
}

void TGhostScript::RunEnded(const std::shared_ptr<TRunContext>& run) {
    // The end of a run that is no longer the current one is ignored.
    if (run != FRun)
        return;
    run->Thread.join(); // its last act was to post this
    TRunResult result = std::move(run->Result);
    // A stop outranks any error, because killing the processes can itself look like a failure. A
    // host fault replaces only a completed end, so an error the run reported itself is kept.
    if (run->StopRequested) {
        result.End = TRunResult::TEnd::Stopped;
        result.Error = nullptr;
    } else if (run->HostFault && result.End == TRunResult::TEnd::Completed) {
        result.End = TRunResult::TEnd::Failed;
        result.Error = run->HostFault;
    }
    result.Pages = FShown;
    // The handler is moved out and the run detached before the call, so the handler finds no run
    // in FRun and may start the next one.
    TRunEndEvent onEnd = std::move(run->OnEnd);
    Detach(run);
    if (onEnd)
        onEnd(result);
}

void TGhostScript::PageArrived(int n) {
    // Raised before the host is told, so that a handler asking for page n finds it readable.
    FShown = n;
    if (FPageGenerated)
        FPageGenerated(n);
    // A run in ranges shows the remembered page as soon as it exists, ahead or in turn.
    if (RendersInRanges() && n == FRun->FirstPage)
        ShowRemembered(n);
}

void TGhostScript::EarlyPageArrived(int n) {
    if (FRun && n == FRun->FirstPage)
        ShowRemembered(n);
}

// Once: the user may have moved on from it since.
void TGhostScript::ShowRemembered(int n) {
    // Both callers have checked FRun. The mark is set only after Show succeeds, so a page that
    // could not be read may be tried again.
    if (!FTargetBitmap || FRun->RememberedShown || !Show(n))
        return;
    FRun->RememberedShown = true;
    if (FPageShown)
        FPageShown(this);
}

bool TGhostScript::RendersInRanges() const {
    return FRun && FRun->Parallel;
}

void TGhostScript::SetInstances(int Value) {
    FInstances = std::max(0, Value);
}

void TGhostScript::SetRememberedPage(int n) {
    FRemembered = std::max(0, n);
}

bool TGhostScript::Readable(int n) const {
    // With four pages in turn and page 9 drawn ahead, 3 and 9 are readable and 6 is not.
    return n >= 1 && (n <= FShown || (FRun && FRun->EarlyPages.count(n)));
}

void TGhostScript::PagesCleared() {
    // Resets the host's side only and leaves the store alone, unlike ClearPages, which empties
    // both.
    FShown = 0;
    ++FPageSet;
    CurrentPage = 0;
}

void TGhostScript::SetActive(bool Value) {
    if (Value == Active())
        return;
    if (Active())
        CloseInstance();
    else
        OpenInstance();
}

void TGhostScript::SetResolution(int Value) {
    if (Value == FDpi)
        return;
    if (Value > 0)
        FDpi = Value;
    else
        platform::ShowMessage("The resolution cannot be negative");
}

void TGhostScript::ClearPages() {
    FPages->Clear();
    FInline->PageCounter = 0;
    FShown = 0;
    ++FPageSet;
    CurrentPage = 0;
    FLabels.clear();
}

std::string TGhostScript::PageLabel(int n) const {
    return n >= 1 && std::size_t(n) <= FLabels.size() ? FLabels[std::size_t(n - 1)] : std::string();
}

int TGhostScript::PageLabelled(std::string_view label) const {
    // The search stops at the pages shown so far, and the first of equal labels wins. With labels
    // i, ii, 1, 2 and three pages shown, "1" gives 3 and "2" gives 0. An empty label matches
    // nothing.
    const std::size_t pages = std::min(FLabels.size(), std::size_t(std::max(FShown, 0)));
    for (std::size_t i = 0; i < pages; ++i)
        if (!label.empty() && FLabels[i] == label)
            return int(i + 1);
    return 0;
}

std::optional<platform::TBitmap> TGhostScript::GetPage(int n) const {
    if (n <= FShown)
        return FPages->At(n - 1);
    if (!Readable(n))
        return std::nullopt;
    // A page ahead of its turn is kept encoded in the run, so it is decoded anew on each call.
    platform::TBitmap page;
    pagecodec::Decode(*FRun->EarlyPages.at(n), page, &TWorkerPool::Shared());
    return page;
}

std::optional<platform::TBitmap> TGhostScript::GetThumbnail(int n, int maxWidth,
                                                            int maxHeight) const {
    if (n < 1 || n > FShown)
        return std::nullopt;
    return FPages->Reduced(n - 1, maxWidth, maxHeight);
}

std::size_t TGhostScript::StoredBytes() const {
    return FPages->StoredBytes();
}

int TGhostScript::PageCount() const {
    return FShown;
}

bool TGhostScript::Show(int n) {
    // Read first: a page that cannot be read changes nothing.
    const auto page = GetPage(n);
    if (!page)
        return false;
    // CurrentPage changes before the resize handler runs, because PageWidth() and PageHeight()
    // answer for the current page and the handler needs the new size. If the handler or the copy
    // throws, the old number comes back. Callers make sure that FTargetBitmap is set.
    const int previous = CurrentPage;
    CurrentPage = n;
    try {
        if (FResizeHandler)
            FResizeHandler(this);
        FTargetBitmap->Assign(*page);
    } catch (...) {
        CurrentPage = previous;
        throw;
    }
    return true;
}

void TGhostScript::ShowFirstPage() {
    if (!FTargetBitmap || PageCount() <= 0)
        return;
    Show(1);
}

void TGhostScript::NextPage() {
    if (!FTargetBitmap || !Readable(CurrentPage + 1))
        return;
    Show(CurrentPage + 1);
}

// From a page ahead of the rest, back to the last page captured in turn.
void TGhostScript::PreviousPage() {
    if (!FTargetBitmap || CurrentPage <= 1)
        return;
    // With four pages in turn and page 9 on show, page 8 is not readable, so this goes to min(8,
    // 4) = 4. With none in turn it gives 0 and the view stays.
    const int n = Readable(CurrentPage - 1) ? CurrentPage - 1 : std::min(CurrentPage - 1, FShown);
    if (n >= 1)
        Show(n);
}

void TGhostScript::GotoPage(int n) {
    if (!FTargetBitmap || n == CurrentPage || !Readable(n))
        return;
    Show(n);
}

int TGhostScript::PageWidth() const {
    // A page ahead of its turn is not in the store yet; its encoded form knows its size, so
    // nothing is decoded for it.
    if (CurrentPage > FShown && Readable(CurrentPage))
        return FRun->EarlyPages.at(CurrentPage)->Width();
    return FPages->Width(CurrentPage - 1);
}

int TGhostScript::PageHeight() const {
    if (CurrentPage > FShown && Readable(CurrentPage))
        return FRun->EarlyPages.at(CurrentPage)->Height();
    return FPages->Height(CurrentPage - 1);
}

int TGhostScript::PageWidth(int n) const {
    if (!Readable(n))
        return 0;
    return n > FShown ? FRun->EarlyPages.at(n)->Width() : FPages->Width(n - 1);
}

int TGhostScript::PageHeight(int n) const {
    if (!Readable(n))
        return 0;
    return n > FShown ? FRun->EarlyPages.at(n)->Height() : FPages->Height(n - 1);
}

// The counterpart of StartRun in the caller's own thread: the same settings go into the inline
// context, and RunSequence is called directly, with no thread started here. The remembered page is
// used up here too.
void RenderRun(TGhostScript& gs, const std::string& FileName) {
    TRunContext& run = gs.Inline();
    gs.PrepareArguments(run);
    run.Jobs = gs.InstancesForRun();
    run.FirstPage = std::exchange(gs.FRemembered, 0);
    run.Resolution = gs.FDpi;
    RunSequence(run, FileName);
}
