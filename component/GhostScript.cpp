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

TgsStdioEvent InputSlot;
TgsStdioEvent OutputSlot;
TgsStdioEvent ErrorSlot;
TgsPageGeneratedEvent PageGeneratedSlot;
TPageStore PageList;
thread_local TRunContext* CurrentRun = nullptr;

namespace {

using platform::Exception;

std::atomic<int> OpenCount{0};

TRunContext& Run() {
    if (!CurrentRun) {
        static thread_local TRunContext none;
        return none;
    }
    return *CurrentRun;
}

// Keeps `error` for the caller unless an earlier one waits already: the first is the cause.
void KeepFirst(std::exception_ptr& slot, std::exception_ptr error) {
    if (!slot)
        slot = std::move(error);
}

// A fault of one page: reported after the run, which goes on.
void KeepFault(std::exception_ptr error) {
    KeepFirst(Run().Fault, std::move(error));
}

// Runs a callback's body; on an error keeps the first one and answers `failure`, which
// makes the library stop the job. No exception may unwind through the library.
template <typename F> int Guarded(int failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        KeepFirst(Run().PendingError, std::current_exception());
        return failure;
    }
}

// A layer of confinement this machine lacks is said once, in the log.
void TellMissingLayers(TRunContext& run) {
    const std::string missing = interp::TakeMissingLayers(run.Instance);
    if (missing.empty())
        return;
    std::string text = missing + "\n";
    if (run.Range) {
        RangeText(*run.Range, dsc::TMergedEvent::TKind::Error, text);
        return;
    }
    run.Ask([&] {
        if (ErrorSlot)
            ErrorSlot(text, int(text.size()));
    });
}

void RaisePending(TRunContext& run) {
    if (run.PendingError) {
        std::exception_ptr error = run.PendingError;
        run.PendingError = nullptr;
        std::rethrow_exception(error);
    }
}

// Drops what the host has already (console lines of a run in ranges that this one makes
// again); answers whether anything is left.
bool SkipDelivered(TRunContext& run, std::string& text) {
    std::size_t at = 0;
    while (run.SkipLines > 0 && at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            at = text.size();
            break;
        }
        at = end + 1;
        --run.SkipLines;
    }
    text.erase(0, at);
    return !text.empty();
}

// An instance of a run in ranges: its text goes to the merge, in whole (once stopped,
// nowhere: the instance's process is being killed).
int RangeConsole(TRunContext& run, dsc::TMergedEvent::TKind kind, const char* text, int len) {
    if (run.StopRequested)
        return std::max(len, 0);
    RangeText(*run.Range, kind, std::string(text, std::size_t(std::max(len, 0))));
    return std::max(len, 0);
}

int GSDLLCALL gsStdIn(void*, char* buffer, int len) {
    return Guarded(-1, [&] {
        std::string Value(buffer, len > 0 ? strnlen(buffer, std::size_t(len)) : 0);
        if (Run().Range)
            return 0;
        Run().Ask([&] {
            if (InputSlot)
                InputSlot(Value, len);
        });
        return 0; // end of input
    });
}

int GSDLLCALL gsStdOut(void*, const char* text, int len) {
    return Guarded(-1, [&] {
        TRunContext& run = Run();
        if (run.Range)
            return RangeConsole(run, dsc::TMergedEvent::TKind::Output, text, len);
        std::string Value(text, std::size_t(std::max(len, 0)));
        if (run.SkipLines > 0 && !SkipDelivered(run, Value))
            return std::max(len, 0);
        run.ConsoleText(Value);
        // A stopped run's process is killed before it goes much further; until then the
        // whole count keeps the library from spending time on an error report.
        if (!run.Ask([&] {
                if (OutputSlot)
                    OutputSlot(Value, len);
            }))
            return std::max(len, 0);
        return static_cast<int>(std::min<std::size_t>(Value.size(), std::size_t(std::max(len, 0))));
    });
}

// Answers the whole count: anything less makes the library abandon the job.
int GSDLLCALL gsStdErr(void*, const char* text, int len) {
    return Guarded(-1, [&] {
        TRunContext& run = Run();
        if (run.Range)
            return RangeConsole(run, dsc::TMergedEvent::TKind::Error, text, len);
        std::string Value(text, std::size_t(std::max(len, 0)));
        if (run.SkipLines > 0 && !SkipDelivered(run, Value))
            return len;
        run.ConsoleText(Value);
        run.Ask([&] {
            if (ErrorSlot)
                ErrorSlot(Value, len);
        });
        return len;
    });
}

int GSDLLCALL gsPoll(void*) {
    return 0;
}

int DisplayOpen(void* handle, void* device) {
    return Guarded(0, [&] {
        ImageOpen(handle, device);
        return 0;
    });
}

int DisplayPreclose(void*, void*) {
    return 0;
}

int DisplayClose(void*, void*) {
    return 0;
}

// A size whose page could not be captured and shown is refused: the library then keeps its
// old size and buffer and draws the page into that, and the run goes on. The user is told
// after the run. An accepted size makes the old buffer no longer ours to read until
// display_size hands over the new one.
int DisplayPresize(void*, void*, int width, int height, int raster, unsigned int) {
    return Guarded(-1, [&] {
        const smooth::TPlan& plan = Run().Smooth;
        if (!smooth::PageFits(plan, width, height, raster, AvailableMemory())) {
            KeepFault(std::make_exception_ptr(Exception(
                "Page " + std::to_string(Run().PageCounter + 1) + " is too large to display (" +
                std::to_string(smooth::PlainLength(plan, width)) + " x " +
                std::to_string(smooth::PlainLength(plan, height)) + " pixels).")));
            return -1;
        }
        ImageForgetBuffer();
        return 0;
    });
}

int DisplaySize(void*, void*, int width, int height, int raster, unsigned int format,
                unsigned char* image) {
    ImageSize(width, height, raster, format, image);
    return 0;
}

int DisplaySync(void*, void*) {
    return 0;
}

// Stores the page the library has finished; the caller announces it. A page that cannot be
// kept is reported after the run, and the run goes on with the next one.
bool StorePage(TRunContext& run, int flush) {
    // The host has this page already, from the run in ranges this one makes again.
    if (run.PageCounter < run.SkipPages) {
        ++run.PageCounter;
        return false;
    }
    // A size was accepted but its buffer never came: the library had no memory for it and
    // ends the page all the same. It is kept blank and the user is told.
    if (!CurrentImage.image)
        KeepFault(std::make_exception_ptr(Exception("Page " + std::to_string(run.PageCounter + 1) +
                                                    " could not be drawn: not enough memory.")));
    pagecodec::TPageSource source;
    ImageSource(source);
    const int index = std::min(PageList.Count(), run.PageCounter);
    try {
        // A smoothed page is stored at its plain size, filtered and coded at once (the
        // pool's threads helping) while its bands are in the caches.
        if (run.Smooth.Active())
            PageList.Put(index,
                         smooth::ToPlainPage(run.Smooth, source, &TWorkerPool::Shared(), true));
        else
            PageList.Begin(index, source);
    } catch (const std::bad_alloc&) {
        KeepFault(std::make_exception_ptr(NoMemoryToKeep(run.PageCounter + 1)));
        return false;
    } catch (...) {
        KeepFault(std::current_exception());
        return false;
    }
    run.PageCounter = index + 1;
    // The page handler of an inline run may read the buffer (and the page) until Finish.
    if (run.Inline() && run.Owner) {
        try {
            run.Owner->PageArrived(run.PageCounter);
        } catch (...) {
            KeepFault(std::current_exception());
        }
    }
    const auto move = [&](pagecodec::TPageSource& page) -> std::shared_ptr<const void> {
        if (!page.bits || !flush)
            return nullptr;
        // The spare comes back once the page before this one is coded.
        PageList.Wait();
        auto moved = pagebuffers::TakePage(page.bits, page.raster * std::size_t(page.height));
        if (moved)
            page.bits = moved->Bits();
        return moved;
    };
    try {
        PageList.Finish(move);
    } catch (const std::bad_alloc&) {
        KeepFault(std::make_exception_ptr(NoMemoryToKeep(run.PageCounter)));
    } catch (...) {
        KeepFault(std::current_exception());
    }
    return true;
}

// The library draws the next page over its buffer as soon as this returns. After a page of
// ours is stored, a buffer of ours is moved out whole and coded in the background while the
// library goes on with a spare; any other, or a copypage's (after which the library goes on
// drawing on the same page), is coded here, the pool's threads helping. Answering -1 ends
// the job: only a stop does that.
int DisplayPage(void*, void*, int, int flush) {
    TRunContext& run = Run();
    if (run.StopRequested)
        return -1;
    return Guarded(0, [&] {
        if (run.Range) {
            pagecodec::TPageSource source;
            ImageSource(source);
            RangePage(*run.Range, source, RangeSmoothedPage(*run.Range, run.Smooth, source));
        } else if (StorePage(run, flush)) {
            run.PagesDone = run.PageCounter;
            if (!run.Inline())
                AnnouncePage(run);
        }
        return 0;
    });
}

// Page buffers come from here, so that finished pages can be moved out of them.
void* DisplayMemalloc(void*, void*, size_t size) {
    return pagebuffers::Allocate(size);
}

int DisplayMemfree(void*, void*, void* mem) {
    pagebuffers::Free(mem);
    return 0;
}

int DisplayUpdate(void*, void*, int, int, int, int) {
    return 0;
}

std::string ExecutablePath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("psviewer") : path.string();
}

std::string WithCode(const char* prefix, int code) {
    return prefix + std::to_string(code);
}

// The display device's table: the same for every instance, alive as long as the process.
const TDisplayCallbackV1& CallbackTable() {
    static const TDisplayCallbackV1 table = [] {
        TDisplayCallbackV1 t{};
        t.size = sizeof(TDisplayCallbackV1);
        t.version_major = DISPLAY_VERSION_MAJOR_V1;
        t.version_minor = DISPLAY_VERSION_MINOR_V1;
        t.display_open = DisplayOpen;
        t.display_preclose = DisplayPreclose;
        t.display_close = DisplayClose;
        t.display_presize = DisplayPresize;
        t.display_size = DisplaySize;
        t.display_sync = DisplaySync;
        t.display_page = DisplayPage;
        t.display_update = DisplayUpdate;
        t.display_memalloc = DisplayMemalloc;
        t.display_memfree = DisplayMemfree;
        return t;
    }();
    return table;
}

} // namespace

// --- The instance operations, on the run's own thread ---------------------------------

namespace {

// Removes what the run left in the private folder, all but `keep`.
void EmptyTempDirOf(TRunContext&, const std::set<std::string>& keep) {
    EmptyProcessTempDir(keep);
}

} // namespace

void CloseInstanceOf(TRunContext& run) {
    TRunScope scope(run);
    gsapi_delete_instance(run.Instance);
    // Whatever the document left in the temporary folder goes with the instance (with the
    // run's, for an instance of a run in ranges: the others may still use theirs).
    run.Document.reset();
    if (!run.Range)
        EmptyTempDirOf(run, run.KeptTempEntries);
    if (run.InstanceOpen)
        --OpenCount;
    run.Instance = nullptr;
    run.InstanceOpen = false;
}

int OpenInstances() {
    return OpenCount;
}

void OpenInstanceOf(TRunContext& run) {
    TRunScope scope(run);
    run.PendingError = nullptr;
    run.Fault = nullptr;
    run.FirstErrorLine.clear();
    run.PartialLine.clear();
    // The library reads this handle: a stale one would be taken as an instance to share.
    run.Instance = nullptr;
    run.ChildPid = 0;
    // TMPDIR must name the private folder before the instance exists.
    ProcessTempDir();
    run.KeptTempEntries = ProcessTempEntries();
    int code = gsapi_new_instance(&run.Instance, nullptr);
    if (code != 0) {
        run.Instance = nullptr;
        throw Exception(
            WithCode("Impossible to open an instance of ghostscript. Error code: ", code));
    }
    interp::WatchStop(run.Instance, run.StopEvent.Fd());
    code = gsapi_set_stdio(run.Instance, gsStdIn, gsStdOut, gsStdErr);
    if (code < 0) {
        CloseInstanceOf(run);
        throw Exception(WithCode("Impossible to assign callback stdio functions: ", code));
    }
    code = gsapi_set_poll(run.Instance, gsPoll);
    if (code < 0) {
        CloseInstanceOf(run);
        throw Exception(WithCode("Impossible to assign callback poll function: ", code));
    }
    // The library keeps the pointer and never writes through it.
    code = gsapi_set_display_callback(
        run.Instance,
        reinterpret_cast<display_callback*>(const_cast<TDisplayCallbackV1*>(&CallbackTable())));
    if (code < 0) {
        CloseInstanceOf(run);
        throw Exception(WithCode("Impossible to assign callback display functions: ", code));
    }
    run.InstanceOpen = true;
    ++OpenCount;
}

void InitInstanceOf(TRunContext& run) {
    TRunScope scope(run);
    std::vector<std::string> strings = run.Args;
    // Only documents of the kinds that need them add options.
    if (run.Document)
        for (auto& extra : run.Document->ExtraArguments())
            strings.push_back(std::move(extra));
    PPChar argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    // The instance's process reads the document and writes into the private folder only.
    interp::TAccess access;
    if (run.Document)
        access.Read = {run.Document->File(), run.Document->RunPath()};
    access.Read.insert(access.Read.end(), run.Readable.begin(), run.Readable.end());
    access.Write = {ProcessTempDir()};
    interp::SetAccess(run.Instance, std::move(access));
    // Nothing comes out of the library but its answer: the callbacks catch their errors, and
    // a fault inside it ends its process, which ends the call.
    const int code = gsapi_init_with_args(run.Instance, int(argv.size()), argv.data());
    run.ChildPid = interp::ProcessId(run.Instance);
    TellMissingLayers(run);
    RaisePending(run);
    RaiseIfDied(run);
    if (code < 0) {
        // A first page refused for its size is why the library could not open its device.
        if (const std::exception_ptr fault = std::exchange(run.Fault, nullptr))
            std::rethrow_exception(fault);
        throw Exception(WithCode("ERROR: init_args: ", code));
    }
}

namespace {

// The number a %%Pages: comment gives in `text`; 0 when none, -1 for "(atend)".
int DeclaredIn(std::string_view text) {
    const std::string_view key = "%%Pages:";
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        if (at != 0 && text[at - 1] != '\n' && text[at - 1] != '\r')
            continue;
        std::size_t i = at + key.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (text.substr(i, 7) == "(atend)")
            return -1;
        int pages = 0;
        bool digits = false;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
               pages < 10000000) {
            pages = pages * 10 + (text[i++] - '0');
            digits = true;
        }
        if (digits)
            return pages;
    }
    return 0;
}

// The page count the document's structure comments declare; 0 when they declare none.
int DeclaredPages(const std::string& path) {
    constexpr std::size_t Window = 64 * 1024;
    std::ifstream in(path, std::ios::binary);
    std::string head(Window, '\0');
    in.read(head.data(), std::streamsize(Window));
    head.resize(std::size_t(in.gcount()));
    const int declared = DeclaredIn(head);
    if (declared >= 0)
        return declared;
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(std::max<std::streamoff>(0, size - std::streamoff(Window)));
    std::string tail(Window, '\0');
    in.read(tail.data(), std::streamsize(Window));
    tail.resize(std::size_t(in.gcount()));
    return std::max(DeclaredIn(tail), 0);
}

// The name the library is given for `path`: an absolute one, which it never reads as a device
// (a name starting with %) nor looks up in its own search path first (a user's lines.ps
// would otherwise run the library's demo of that name).
std::string LiteralName(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec)
        throw Exception(std::string("I/O error: ") + ec.message());
    return absolute.lexically_normal().string();
}

void PrepareFileOf(TRunContext& run, const std::string& FileName) {
    run.Document.reset();
    const std::string scratch = run.InstanceOpen ? ProcessTempDir() : SystemTempFolder();
    // A stop ends a long unpacking too.
    run.Document =
        std::make_unique<TPreparedDocument>(FileName, scratch, run.UnpackCap, &run.StopRequested);
}

bool RunFileOf(TRunContext& run, const std::string& FileName, bool ClearFirst) {
    TRunScope scope(run);
    if (ClearFirst) {
        PageList.Clear();
        run.PageCounter = 0;
        run.Post([self = run.shared_from_this()] {
            if (self->Owner)
                self->Owner->PagesCleared();
        });
    }
    std::error_code ec;
    const std::filesystem::path path(FileName);
    if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec))
        throw Exception("File " + FileName + " does not exist.");
    if (!run.Document || run.Document->File() != FileName)
        PrepareFileOf(run, FileName);
    const TPreparedDocument& document = *run.Document;
    const std::filesystem::path running(document.RunPath());
    run.PagesDeclared = DeclaredPages(document.RunPath());
    run.FileSize = std::filesystem::file_size(running, ec);
    {
        std::lock_guard lock(run.FileMutex);
        run.OpenedFile = std::filesystem::canonical(running, ec).string();
    }
    int exitCode = 0;
    const std::string prelude = document.Prelude();
    if (prelude.empty() ||
        gsapi_run_string(run.Instance, prelude.c_str(), 0, &exitCode) > gs_error_Fatal) {
        gsapi_run_file(run.Instance, LiteralName(document.RunPath()).c_str(), 0, &exitCode);
    }
    {
        std::lock_guard lock(run.FileMutex);
        run.OpenedFile.clear();
    }
    RaisePending(run);
    RaiseIfDied(run);
    if (const std::string damage = document.DamageMessage(); !damage.empty())
        throw Exception(damage);
    return exitCode == 0;
}

} // namespace

void ExitInstanceOf(TRunContext& run) {
    TRunScope scope(run);
    gsapi_exit(run.Instance);
    RaisePending(run);
    RaiseIfDied(run);
}

std::string DeathMessage(const std::string& why, int pagesKept) {
    std::string message = "The interpreter stopped unexpectedly (" + why + ") while drawing page " +
                          std::to_string(pagesKept + 1) + "; ";
    if (pagesKept == 0)
        return message + "no page was drawn.";
    if (pagesKept == 1)
        return message + "page 1 is kept.";
    return message + "pages 1 to " + std::to_string(pagesKept) + " are kept.";
}

void RaiseIfDied(TRunContext& run) {
    if (run.StopRequested || !run.Instance)
        return;
    if (const std::string why = interp::StartFailure(run.Instance); !why.empty())
        throw Exception("The interpreter could not be started (" + why + ").");
    if (interp::MemoryCapReached(run.Instance))
        throw Exception("The document needed more memory than the interpreter may use (" +
                        std::to_string(interp::MemoryCap() >> 20) + " MB); " +
                        (run.PageCounter == 0 ? std::string("no page was drawn.")
                                              : "the pages before it are kept."));
    if (const std::string why = interp::Death(run.Instance); !why.empty())
        throw Exception(DeathMessage(why, run.PageCounter));
}

void AnnouncePage(TRunContext& run) {
    run.PagesDone = run.PageCounter;
    if (run.Inline()) {
        if (run.Owner)
            run.Owner->PageArrived(run.PageCounter);
        return;
    }
    run.Post([n = run.PageCounter, self = run.shared_from_this()] {
        if (self->Owner)
            self->Owner->PageArrived(n);
    });
}

void AnnounceCleared(TRunContext& run) {
    run.Post([self = run.shared_from_this()] {
        if (self->Owner)
            self->Owner->PagesCleared();
    });
}

void AnnounceInOneInstance(TRunContext& run) {
    run.Parallel = false;
    run.Post([self = run.shared_from_this()] { self->EarlyPages.clear(); });
}

void AnnounceEarly(TRunContext& run, int n, std::shared_ptr<const pagecodec::TEncodedPage> page) {
    run.Post([n, page = std::move(page), self = run.shared_from_this()] {
        self->EarlyPages[n] = page;
        if (self->Owner)
            self->Owner->EarlyPageArrived(n);
    });
}

namespace {

// A structured PostScript file with several instances, when it is one and it may: the
// document prepared first (a compressed file is read unpacked), each instance fed the same
// prelude and started with the same options as one would be.
std::optional<bool> RunInRangesOf(TRunContext& run, const std::string& FileName) {
    std::error_code ec;
    if (run.Jobs == 1 || !std::filesystem::is_regular_file(FileName, ec))
        return std::nullopt;
    // A stop ends a long unpacking too; the run then ends as any stopped one.
    run.Document = std::make_unique<TPreparedDocument>(FileName, ProcessTempDir(), run.UnpackCap,
                                                       &run.StopRequested);
    const TPreparedDocument& document = *run.Document;
    if (run.StopRequested || document.Facts().NeedsWholeFile())
        return std::nullopt;
    TRangeRunSetup setup;
    setup.File = std::filesystem::absolute(document.RunPath(), ec).string();
    setup.Prelude = document.Prelude();
    setup.Arguments = document.ExtraArguments();
    setup.Instances = run.Jobs;
    setup.FirstPage = run.FirstPage;
    setup.Resolution = run.Resolution;
    run.FileSize = std::filesystem::file_size(document.RunPath(), ec);
    const std::set<std::string> kept = ProcessTempEntries();
    const auto completed = RunInRanges(run, setup);
    // What the instances left in the temporary folder goes with them.
    EmptyTempDirOf(run, kept);
    if (!completed)
        return std::nullopt;
    const std::string damage = document.DamageMessage();
    run.Document.reset();
    if (!damage.empty())
        throw Exception(damage);
    return completed;
}

// The five operations; on any failure the instance is ended and deleted before the error
// goes on. A page that could not be shown or kept is raised last.
bool RunSequence(TRunContext& run, const std::string& FileName) {
    run.SkipPages = 0;
    run.SkipLines = 0;
    run.Parallel = false;
    run.Document.reset();
    if (const auto completed = RunInRangesOf(run, FileName)) {
        if (run.Fault)
            std::rethrow_exception(std::exchange(run.Fault, nullptr));
        return *completed;
    }
    // After a run in ranges, the pages the host has stay; they are counted again.
    const bool again = run.SkipPages > 0 || run.SkipLines > 0;
    if (again)
        run.PageCounter = 0;
    OpenInstanceOf(run);
    bool exitCalled = false;
    bool completed = false;
    try {
        if (!run.Document || run.Document->File() != FileName)
            PrepareFileOf(run, FileName);
        InitInstanceOf(run);
        completed = RunFileOf(run, FileName, !again);
        exitCalled = true;
        ExitInstanceOf(run);
    } catch (...) {
        if (!exitCalled) {
            try {
                ExitInstanceOf(run);
            } catch (...) {
            }
        }
        CloseInstanceOf(run);
        throw;
    }
    CloseInstanceOf(run);
    if (run.Fault) {
        std::exception_ptr fault = run.Fault;
        run.Fault = nullptr;
        std::rethrow_exception(fault);
    }
    return completed;
}

// The render thread of a run started by StartRun.
void RenderThread(const std::shared_ptr<TRunContext>& run, const std::string& FileName) {
    TRunScope scope(*run);
    TRunResult result;
    try {
        result.ExitCodeZero = RunSequence(*run, FileName);
    } catch (...) {
        result.End = TRunResult::TEnd::Failed;
        result.Error = std::current_exception();
    }
    result.Pages = run->PageCounter;
    result.FirstErrorLine = run->FirstErrorLine;
    run->Result = std::move(result);
    {
        std::lock_guard lock(run->AnswerMutex);
        run->ThreadDone = true;
    }
    run->AnswerChanged.notify_all();
    run->Queue->Push([run] {
        if (run->Owner)
            run->Owner->RunEnded(run);
    });
}

// Where the library reads `file` now: the position of the descriptor its process `pid`
// holds on it.
std::uint64_t ReadPosition(int pid, const std::string& file) {
    if (file.empty() || pid <= 0)
        return 0;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(it->path(), linkError).string() != file || linkError)
            continue;
        std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
        std::string key;
        std::uint64_t pos = 0;
        if (info >> key >> pos && key == "pos:")
            return pos;
    }
    return 0;
}

} // namespace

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

// --- The run's handler calls ----------------------------------------------------------

void TEventQueue::Push(std::function<void()> action) {
    bool wake = false;
    {
        std::lock_guard lock(FMutex);
        FActions.push_back(std::move(action));
        wake = !std::exchange(FWakePending, true);
    }
    if (wake)
        FDispatcher([self = shared_from_this()] { self->Drain(); }, 0);
}

void TEventQueue::Drain() {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(FMutex);
            if (FActions.empty()) {
                FWakePending = false;
                return;
            }
            action = std::move(FActions.front());
            FActions.pop_front();
        }
        action();
    }
}

void TEventQueue::Clear() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(FMutex);
        dropped.swap(FActions);
    }
}

void TRunContext::Post(std::function<void()> action) {
    if (Inline()) {
        action();
        return;
    }
    Queue->Push([self = shared_from_this(), action = std::move(action)] {
        if (!self->Delivering)
            return;
        try {
            action();
        } catch (...) {
            KeepFirst(self->HostFault, std::current_exception());
        }
    });
}

bool TRunContext::Ask(const std::function<void()>& action) {
    if (Inline()) {
        action();
        return true;
    }
    {
        std::lock_guard lock(AnswerMutex);
        if (Abandoned)
            return false;
        Answered = false;
        AskRan = false;
        AskError = nullptr;
    }
    // Answered once the call has run, or once it is dropped unrun.
    auto self = shared_from_this();
    std::shared_ptr<void> answered(nullptr, [self](void*) {
        {
            std::lock_guard lock(self->AnswerMutex);
            self->Answered = true;
        }
        self->AnswerChanged.notify_all();
    });
    Queue->Push([self, action, answered] {
        if (!self->Delivering)
            return;
        {
            std::lock_guard lock(self->AnswerMutex);
            self->AskRunning = true;
        }
        std::exception_ptr error;
        try {
            action();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(self->AnswerMutex);
            self->AskRunning = false;
            self->AskRan = true;
            self->AskError = error;
        }
        self->AnswerChanged.notify_all();
    });
    answered.reset();
    std::unique_lock lock(AnswerMutex);
    // A handler that stops the run still has what it was handed until it returns.
    AnswerChanged.wait(lock, [&] { return Answered || (Abandoned && !AskRunning); });
    if (!Answered || !AskRan)
        return false;
    if (AskError)
        std::rethrow_exception(AskError);
    return true;
}

void TRunContext::Abandon() {
    Delivering = false;
    {
        std::lock_guard lock(AnswerMutex);
        Abandoned = true;
    }
    AnswerChanged.notify_all();
}

// Keeps the first line starting "Error: " for the host's report of a failed run.
void TRunContext::ConsoleText(std::string_view text) {
    if (!FirstErrorLine.empty())
        return;
    PartialLine.append(text);
    for (std::size_t end = PartialLine.find('\n'); end != std::string::npos;
         end = PartialLine.find('\n')) {
        std::string line = PartialLine.substr(0, end);
        PartialLine.erase(0, end + 1);
        if (line.rfind("Error: ", 0) == 0) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            FirstErrorLine = std::move(line);
            PartialLine.clear();
            return;
        }
    }
    // A line without its end stays short: only its start can matter.
    if (PartialLine.size() > 4096)
        PartialLine.erase(0, PartialLine.size() - 4096);
}

double TRunProgress::Fraction() const {
    if (PagesDeclared > 0)
        return std::min(1.0, double(PagesDone) / PagesDeclared);
    if (FileSize > 0)
        return std::min(1.0, double(BytesRead) / double(FileSize));
    return 0;
}

// --- TGhostScript ---------------------------------------------------------------------

TGhostScript::TGhostScript(void*) : FInline(std::make_shared<TRunContext>()) {
    FInline->Owner = this;
}

TGhostScript::~TGhostScript() {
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
    run->RequestStop();
    Detach(run);
    run->Thread.join();
    run->Queue->Clear(); // its end, which nobody receives now
}

TRunContext& TGhostScript::Inline() {
    return *FInline;
}

void TGhostScript::Detach(const std::shared_ptr<TRunContext>& run) {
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
        arguments[2] = DisplayFormatArg(smooth::RenderDepth(platform::ScreenColourDepth()));
        arguments[3] = "-r" + std::to_string(plan.renderDpi);
    }
    return arguments;
}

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
    if (FRun || !FDispatcher)
        return false;
    auto run = std::make_shared<TRunContext>();
    run->Queue = std::make_shared<TEventQueue>(FDispatcher);
    run->Owner = this;
    run->OnEnd = std::move(OnEnd);
    PrepareArguments(*run);
    run->UnpackCap = FInline->UnpackCap;
    run->Jobs = FInstances;
    run->FirstPage = std::exchange(FRemembered, 0);
    run->Resolution = FDpi;
    // The host's side starts from an empty store at once; the thread clears the store.
    FShown = 0;
    CurrentPage = 0;
    FRun = run;
    try {
        run->Thread = std::thread([run, FileName] { RenderThread(run, FileName); });
    } catch (...) {
        FRun.reset();
        throw;
    }
    return true;
}

void TGhostScript::Stop() {
    if (!FRun || FRun->StopRequested)
        return;
    const std::shared_ptr<TRunContext> run = FRun;
    // Its instances' processes are killed; the run's end follows within milliseconds.
    run->RequestStop();
    // From here nothing of the run reaches the host but its end.
    run->Abandon();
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
        std::lock_guard lock(FRun->FileMutex);
        file = FRun->OpenedFile;
    }
    progress.BytesRead = ReadPosition(FRun->ChildPid, file);
    return progress;
}

void TGhostScript::RunEnded(const std::shared_ptr<TRunContext>& run) {
    if (run != FRun)
        return;
    run->Thread.join(); // its last act was to post this
    TRunResult result = std::move(run->Result);
    if (run->StopRequested) {
        result.End = TRunResult::TEnd::Stopped;
        result.Error = nullptr;
    } else if (run->HostFault && result.End == TRunResult::TEnd::Completed) {
        result.End = TRunResult::TEnd::Failed;
        result.Error = run->HostFault;
    }
    result.Pages = FShown;
    TRunEndEvent onEnd = std::move(run->OnEnd);
    Detach(run);
    if (onEnd)
        onEnd(result);
}

void TGhostScript::PageArrived(int n) {
    FShown = n;
    if (PageGeneratedSlot)
        PageGeneratedSlot(n);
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
    return n >= 1 && (n <= FShown || (FRun && FRun->EarlyPages.count(n)));
}

void TGhostScript::PagesCleared() {
    FShown = 0;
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
    PageList.Clear();
    FInline->PageCounter = 0;
    FShown = 0;
    CurrentPage = 0;
}

std::optional<platform::TBitmap> TGhostScript::GetPage(int n) const {
    if (n <= FShown)
        return PageList.At(n - 1);
    if (!Readable(n))
        return std::nullopt;
    platform::TBitmap page;
    pagecodec::Decode(*FRun->EarlyPages.at(n), page, &TWorkerPool::Shared());
    return page;
}

int TGhostScript::PageCount() const {
    return FShown;
}

bool TGhostScript::Show(int n) {
    // Read first: a page that cannot be read changes nothing.
    const auto page = GetPage(n);
    if (!page)
        return false;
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
    if (CurrentPage > FShown && Readable(CurrentPage))
        return FRun->EarlyPages.at(CurrentPage)->Width();
    return PageList.Width(CurrentPage - 1);
}

int TGhostScript::PageHeight() const {
    if (CurrentPage > FShown && Readable(CurrentPage))
        return FRun->EarlyPages.at(CurrentPage)->Height();
    return PageList.Height(CurrentPage - 1);
}

void RenderRun(TGhostScript& gs, const std::string& FileName) {
    TRunContext& run = gs.Inline();
    gs.PrepareArguments(run);
    run.Jobs = gs.FInstances;
    run.FirstPage = std::exchange(gs.FRemembered, 0);
    run.Resolution = gs.FDpi;
    RunSequence(run, FileName);
}
