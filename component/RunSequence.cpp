// A run's sequence on its own thread (or the caller's): the five instance operations over
// the prepared document, one instance or several on page ranges, and how a run ends.
#include "Callbacks.h"
#include "Document.h"
#include "FileCheck.h"
#include "RangeRun.h"
#include "RunContext.h"
#include "TempDir.h"
#include "child/Remote.h"
#include "dsc/RangePlanner.h"
#include "gsapi.h"
#include "platform/Exception.h"
#include "store/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>

namespace {

using platform::Exception;

std::atomic<int> OpenCount{0};
std::atomic<int> MostOpen{0}; // since it was last taken

std::string WithCode(const char* prefix, int code) {
    return prefix + std::to_string(code);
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
        if (run.Owner && run.Owner->OnError())
            run.Owner->OnError()(text, int(text.size()));
    });
}

// Says in the log, as the console would, why the file is not run, and makes it the run's
// report.
void Refuse(TRunContext& run, const std::string& sentence) {
    std::string text = sentence + "\n";
    run.Ask([&] {
        if (run.Owner && run.Owner->OnError())
            run.Owner->OnError()(text, int(text.size()));
    });
    run.FirstErrorLine = sentence;
    run.NotADocument = true;
}

void RaisePending(TRunContext& run) {
    if (run.PendingError) {
        std::exception_ptr error = run.PendingError;
        run.PendingError = nullptr;
        std::rethrow_exception(error);
    }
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

int TakeMostOpenInstances() {
    return MostOpen.exchange(OpenCount);
}

void OpenInstanceOf(TRunContext& run) {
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
    int code = gsapi_new_instance(&run.Instance, &run);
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
    // Only a handler the library waits for can shorten what it was handed, or hold the
    // library after a page.
    interp::SetConsoleAnswered(run.Instance, run.OutputWaited(), run.InputWaited());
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
    const int open = ++OpenCount;
    for (int most = MostOpen; open > most && !MostOpen.compare_exchange_weak(most, open);) {
    }
}

void InitInstanceOf(TRunContext& run) {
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
    access.Descriptors = run.Descriptors;
    interp::SetAccess(run.Instance, std::move(access));
    interp::SetPagePool(run.Instance, run.PagePool,
                        run.Document ? run.Document->File() : run.PageTenant);
    // The library's start would take the processors the run is held for.
    interp::WaitWhileHeld(run.Hold.get(), run.StopEvent.Fd());
    // Nothing comes out of the library but its answer: the callbacks catch their errors, and
    // a fault inside it ends its process, which ends the call.
    const int code = gsapi_init_with_args(run.Instance, int(argv.size()), argv.data());
    run.ChildPid = interp::ProcessId(run.Instance);
    interp::JoinHold(run.Instance, run.Hold);
    TellMissingLayers(run);
    RaisePending(run);
    RaiseIfDied(run);
    if (code < 0) {
        // A first page refused for its size is why the library could not open its device.
        if (const std::exception_ptr fault = std::exchange(run.Fault, nullptr))
            std::rethrow_exception(fault);
        throw Exception(StartFailureMessage(code));
    }
}

namespace {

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

} // namespace

void PrepareFileOf(TRunContext& run, const std::string& FileName) {
    run.Document.reset();
    const std::string scratch = run.InstanceOpen ? ProcessTempDir() : SystemTempFolder();
    // A stop ends a long unpacking too.
    run.Document =
        std::make_unique<TPreparedDocument>(FileName, scratch, run.UnpackCap, &run.StopRequested);
}

bool RunFileOf(TRunContext& run, const std::string& FileName, bool ClearFirst) {
    if (ClearFirst) {
        run.Store->Clear();
        run.PageCounter = 0;
        run.Post([self = run.shared_from_this()] {
            if (self->Owner)
                self->Owner->PagesCleared();
        });
    }
    std::error_code ec;
    CheckDocumentFile(FileName);
    if (!run.Document || run.Document->File() != FileName)
        PrepareFileOf(run, FileName);
    const TPreparedDocument& document = *run.Document;
    const std::filesystem::path running(document.RunPath());
    run.PagesDeclared = document.DeclaredPages();
    run.FileSize = std::filesystem::file_size(running, ec);
    {
        std::lock_guard lock(run.FileMutex);
        run.OpenedFile = std::filesystem::canonical(running, ec).string();
    }
    if (document.Facts().NotADocument) {
        Refuse(run, NotADocumentMessage(FileName));
        return false;
    }
    std::vector<std::string> labels = dsc::PageLabels(document.Facts().Structure);
    const std::size_t marked = labels.size();
    AnnounceLabels(run, std::move(labels));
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
    // Pages the marks do not account for: the labels may name the wrong ones.
    const std::size_t drawn = std::size_t(run.PageCounter);
    if (marked > 0 && (drawn > marked || (exitCode == 0 && drawn != marked)))
        AnnounceLabels(run, {});
    RaisePending(run);
    RaiseIfDied(run);
    // Text that is not PostScript, which the interpreter stopped on at once.
    if (document.Facts().NoHeader && run.PageCounter == 0 && !run.FirstErrorLine.empty()) {
        const std::string line = run.FirstErrorLine;
        Refuse(run, NotADocumentMessage(FileName));
        run.FirstErrorLine += ": " + line;
    }
    if (const std::string damage = document.DamageMessage(); !damage.empty())
        throw Exception(damage);
    return exitCode == 0;
}

void ExitInstanceOf(TRunContext& run) {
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

void AnnounceLabels(TRunContext& run, std::vector<std::string> labels) {
    run.Post([labels = std::move(labels), self = run.shared_from_this()]() mutable {
        if (self->Owner)
            self->Owner->LabelsRead(std::move(labels));
    });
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
    if (run.StopRequested || document.Facts().NeedsWholeFile() || document.Facts().NotADocument ||
        document.Facts().NoHeader)
        return std::nullopt;
    TRangeRunSetup setup;
    setup.File = std::filesystem::absolute(document.RunPath(), ec).string();
    setup.Structure = &document.Facts().Structure;
    setup.Held = document.Held();
    setup.HeldAtStart = document.HeldAtStart();
    setup.Prelude = document.Prelude();
    setup.Arguments = document.ExtraArguments();
    setup.Instances = run.Jobs;
    setup.FirstPage = run.FirstPage;
    setup.Resolution = run.Resolution;
    run.FileSize = std::filesystem::file_size(document.RunPath(), ec);
    // The ranges match their marks page for page, or one instance makes the run again.
    AnnounceLabels(run, dsc::PageLabels(document.Facts().Structure));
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

// The instances a run of `file` is likely to start: one, or one per processor where a
// structured file may run on page ranges.
int InstancesAhead(const TRunContext& run, const std::string& file) {
    if (run.Jobs == 1)
        return 1;
    std::ifstream in(file, std::ios::binary);
    char head[11] = {};
    in.read(head, sizeof head);
    if (std::string_view(head, std::size_t(in.gcount())) != "%!PS-Adobe-")
        return 1;
    const int wanted = run.Jobs > 1 ? run.Jobs : int(TWorkerPool::UsableProcessors());
    return std::clamp(wanted, 1, dsc::MaxInstances);
}

} // namespace

// The five operations; on any failure the instance is ended and deleted before the error
// goes on. A page that could not be shown or kept is raised last.
bool RunSequence(TRunContext& run, const std::string& FileName) {
    run.NotADocument = false;
    // Refused before any instance exists: nothing reads a name that is no file to read.
    CheckDocumentFile(FileName);
    // The instances' processes start while the document is read and prepared; those the run
    // did not take end with it, a stop's end among them.
    interp::StartAhead(InstancesAhead(run, FileName));
    const std::shared_ptr<void> endAhead(nullptr, [](void*) { interp::EndAhead(); });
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
    TRunResult result;
    try {
        result.ExitCodeZero = RunSequence(*run, FileName);
    } catch (...) {
        result.End = TRunResult::TEnd::Failed;
        result.Error = std::current_exception();
    }
    result.Pages = run->PageCounter;
    result.FirstErrorLine = run->FirstErrorLine;
    result.NotADocument = run->NotADocument;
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
