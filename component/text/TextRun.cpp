#include "TextRun.h"

#include "TextOutput.h"
#include "component/Document.h"
#include "component/FileCheck.h"
#include "component/gsapi.h"
#include "platform/Exception.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace pstext {

namespace {

using platform::Exception;

// The marker the page-end hook writes before each page's size on the console.
constexpr std::string_view SizeMarker = "%%psviewer-page-size ";

// Prints each page's size in device pixels as the page ends (the device writes no size of
// its own), then reads the console's input, which answers the end of input or, once the
// run is to stop, an I/O error that ends the job. It answers what the default page-end
// procedure answers. An error while finding the size leaves that page without one.
constexpr const char* PageHook =
    "<< /EndPage { dup 2 ne { "
    "mark { currentpagedevice /PageSize get aload pop matrix defaultmatrix dtransform "
    "abs exch abs exch exch 20 string cvs ( ) concatstrings exch 20 string cvs "
    "concatstrings } stopped { cleartomark (0 0) } { exch pop } ifelse "
    "(\\n%%psviewer-page-size ) print print (\\n) print flush "
    "(%stdin) (r) file read { pop } if } if exch pop 2 ne } bind "
    ">> setpagedevice";

// The console of one text run: reached through the caller handle, as no other run shares it.
struct TConsole {
    const std::atomic<bool>* Stop = nullptr;
    std::string Out;
    std::vector<TPageSize> Sizes;

    // Takes the complete lines that carry a page size; keeps the rest of a line for later.
    void Take(std::string_view text) {
        Out.append(text);
        std::size_t start = 0;
        for (std::size_t end; (end = Out.find('\n', start)) != std::string::npos; start = end + 1)
            ReadLine(std::string_view(Out).substr(start, end - start));
        Out.erase(0, start);
        // A document that prints without line ends must not grow this without bound.
        if (Out.size() > 4096)
            Out.erase(0, Out.size() - 256);
    }

    void ReadLine(std::string_view line) {
        const std::size_t at = line.find(SizeMarker);
        if (at == std::string_view::npos)
            return;
        line.remove_prefix(at + SizeMarker.size());
        TPageSize size;
        const char* end = line.data() + line.size();
        auto read = std::from_chars(line.data(), end, size.Width);
        if (read.ec == std::errc() && read.ptr < end && *read.ptr == ' ')
            read = std::from_chars(read.ptr + 1, end, size.Height);
        if (read.ec != std::errc())
            size = {};
        Sizes.push_back(size);
    }
};

bool Stopped(const TConsole& console) {
    return console.Stop && console.Stop->load();
}

// The end of input, as for the page run; an error stops the job at once (the page hook
// asks at every page).
int GSDLLCALL TextStdIn(void* handle, char*, int) {
    return Stopped(*static_cast<TConsole*>(handle)) ? -1 : 0;
}

int GSDLLCALL TextStdOut(void* handle, const char* text, int len) {
    auto& console = *static_cast<TConsole*>(handle);
    try {
        console.Take(std::string_view(text, std::size_t(std::max(len, 0))));
    } catch (...) {
        return -1;
    }
    return len;
}

int GSDLLCALL TextStdErr(void*, const char*, int len) {
    return len;
}

// The library reads a % in the output file's name as the start of a page number format.
std::string OutputFileArg(const std::string& path) {
    std::string arg = "-sOutputFile=";
    for (const char c : path) {
        arg += c;
        if (c == '%')
            arg += '%';
    }
    return arg;
}

// A file of our own for the device to write to, removed again with this.
class TOutputFile {
  public:
    explicit TOutputFile(const std::string& folder) {
        std::string name = folder + "/text-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0)
            throw Exception("Cannot make a file for the text in " + folder);
        close(fd);
        FPath = name;
    }
    ~TOutputFile() { std::remove(FPath.c_str()); }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
    const std::string& Path() const { return FPath; }
    std::string Read() const {
        std::ifstream in(FPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string FPath;
};

// One interpreter instance, ended and deleted however the run ends.
class TInstance {
  public:
    // Its process reads `file` and writes into `folder` only.
    TInstance(TConsole& console, const std::string& file, const std::string& folder, int stopFd) {
        const int code = gsapi_new_instance(&FInstance, &console);
        if (code != 0) {
            FInstance = nullptr;
            throw Exception("Impossible to open an instance of ghostscript. Error code: " +
                            std::to_string(code));
        }
        interp::SetAccess(FInstance, {{file}, {folder}, {}});
        if (stopFd >= 0)
            interp::WatchStop(FInstance, stopFd);
        gsapi_set_stdio(FInstance, TextStdIn, TextStdOut, TextStdErr);
    }
    // Why its process ended by itself, when it did.
    std::string Death() const { return interp::Death(FInstance); }
    ~TInstance() {
        if (FInitCalled)
            gsapi_exit(FInstance);
        gsapi_delete_instance(FInstance);
    }
    TInstance(const TInstance&) = delete;
    TInstance& operator=(const TInstance&) = delete;

    int Init(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        FInitCalled = true;
        return gsapi_init_with_args(FInstance, int(argv.size()), argv.data());
    }
    int RunString(const std::string& text) {
        int exitCode = 0;
        return gsapi_run_string(FInstance, text.c_str(), 0, &exitCode);
    }
    int RunFile(const std::string& file) {
        int exitCode = 0;
        return gsapi_run_file(FInstance, file.c_str(), 0, &exitCode);
    }

  private:
    void* FInstance = nullptr;
    bool FInitCalled = false;
};

// A name the library takes as a plain file, whatever it starts with.
std::string PlainFileName(const std::string& file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec);
    return ec ? "./" + file : absolute.string();
}

// A small share of the processors, which the interpreter's process started from this
// thread inherits: a tenth beside a busy thread of the usual priority. Not the idle class
// nor the lowest nice value: behind other busy programs on the machine those get next to
// nothing, and the text would not be ready for minutes.
void LowPriority(pid_t thread) {
    setpriority(PRIO_PROCESS, id_t(thread), 10);
}

// Back to the usual share, so that a run told to stop gets to its next page soon.
void UsualPriority(pid_t thread) {
    sched_param param{};
    sched_setscheduler(thread, SCHED_OTHER, &param);
    setpriority(PRIO_PROCESS, id_t(thread), 0);
}

// The pages the device finished writing.
std::size_t PagesWritten(std::string_view output) {
    std::size_t count = 0;
    for (std::size_t at = output.find("</page>"); at != std::string_view::npos;
         at = output.find("</page>", at + 1))
        ++count;
    return count;
}

// Why the device could write no further into `file` in `folder`: the file size limit or a
// full disk, as far as can be told once it has stopped.
std::string WriteLimitReason(const std::string& file, const std::string& folder) {
    // The device's last write may stop short of the limit by a buffer's worth.
    constexpr std::uint64_t Slack = std::uint64_t(1) << 16;
    constexpr std::uint64_t NearlyFull = std::uint64_t(1) << 20;
    struct stat st {};
    struct rlimit limit {};
    if (stat(file.c_str(), &st) == 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY && std::uint64_t(st.st_size) + Slack >= limit.rlim_cur)
        return "the file size limit was reached";
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) == 0 &&
        (std::uint64_t(fs.f_bavail) * fs.f_frsize < NearlyFull || fs.f_favail == 0))
        return "no space left in the temporary folder";
    return "the text device could not write all of it";
}

} // namespace

namespace {

// What the device wrote and the pages' sizes the hook reported.
struct TRawText {
    std::string Output;
    std::vector<TPageSize> Sizes;
};

// What to run: the file as the page run runs it (an unpacked copy, say), the arguments the
// page run adds for it (-dEPSCrop, ...) and PostScript it runs before the file.
struct TTextSource {
    std::string File;
    std::vector<std::string> Arguments;
    std::string Prelude;
};

TRawText RunDevice(const TTextSource& source, const std::string& folder,
                   const std::atomic<bool>* stop, int stopFd) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source.File, ec))
        throw Exception("File " + source.File + " does not exist.");
    TOutputFile output(folder);
    TConsole console;
    console.Stop = stop;
    {
        TInstance instance(console, source.File, folder, stopFd);
        std::vector<std::string> args{"psviewer",
                                      "-dNOPAUSE",
                                      "-dQUIET",
                                      "-sDEVICE=txtwrite",
                                      "-dTextFormat=0",
                                      "-r" + std::to_string(TextDpi),
                                      OutputFileArg(output.Path())};
        args.insert(args.end(), source.Arguments.begin(), source.Arguments.end());
        int code = instance.Init(std::move(args));
        if (code < 0)
            throw Exception(StartFailureMessage(code));
        code = instance.RunString(PageHook);
        if (code >= 0 && !source.Prelude.empty())
            code = instance.RunString(source.Prelude);
        // An error in the document ends the run; the pages before it still have their text.
        if (code >= 0)
            instance.RunFile(PlainFileName(source.File));
        if (const std::string why = instance.Death(); !why.empty() && !Stopped(console))
            throw Exception("The text could not be read: the interpreter stopped unexpectedly (" +
                            why + ").");
    }
    if (Stopped(console))
        throw Exception("The text run was stopped.");
    std::string written = output.Read();
    // Every page that ended has its size on the console; one the device did not finish
    // would leave find answering "No match" from text nobody read.
    if (const std::size_t pages = PagesWritten(written); pages < console.Sizes.size())
        throw Exception("The text could not be read: " + WriteLimitReason(output.Path(), folder) +
                        " (" + std::to_string(pages) + " of " +
                        std::to_string(console.Sizes.size()) + " pages were written).");
    return {std::move(written), std::move(console.Sizes)};
}

TRawText RunDeviceOnFile(const std::string& file, const std::string& folder,
                         const std::atomic<bool>* stop, int stopFd) {
    const TPreparedDocument document(file, folder);
    // What is no document has no text, and the interpreter is not run on it.
    if (document.Facts().NotADocument)
        return {};
    return RunDevice({document.RunPath(), document.ExtraArguments(), document.Prelude()}, folder,
                     stop, stopFd);
}

TDocumentText Parse(const TRawText& raw) {
    return ParseTextOutput(raw.Output, raw.Sizes, TextDpi);
}

} // namespace

TDocumentText ReadFileText(const std::string& file, const std::string& folder,
                           const std::atomic<bool>* stop, int stopFd) {
    return Parse(RunDeviceOnFile(file, folder, stop, stopFd));
}

void TTextReader::TJob::Begin() {
    std::lock_guard lock(ThreadLock);
    Thread = pid_t(gettid());
    if (!Stop)
        LowPriority(Thread);
}

void TTextReader::TJob::Hurry() {
    std::lock_guard lock(ThreadLock);
    if (Thread != 0 && !Finished)
        UsualPriority(Thread);
}

TTextReader::~TTextReader() {
    Cancel();
    for (auto& run : FRuns)
        run.Job->Hurry();
    for (auto& run : FRuns)
        run.Thread.join();
}

void TTextReader::Reap() {
    std::erase_if(FRuns, [](TRun& run) {
        if (!run.Job->Finished)
            return false;
        run.Thread.join();
        return true;
    });
}

void TTextReader::Cancel() {
    if (!FJob)
        return;
    FJob->Stop = true;
    FJob->StopEvent.Signal();
    std::lock_guard lock(FJob->Lock);
    FJob->Cancelled = true;
    FJob.reset();
}

void TTextReader::Start(std::string file, std::string folder, TDone done) {
    Cancel();
    Reap();
    auto job = std::make_shared<TJob>();
    FJob = job;
    std::thread thread(
        [job, file = std::move(file), folder = std::move(folder), done = std::move(done)] {
            job->Begin();
            std::shared_ptr<const TTextIndex> index;
            std::string error;
            try {
                const TRawText raw = RunDeviceOnFile(file, folder, &job->Stop, job->StopEvent.Fd());
                // Reading the output and making the index take a while on a long document.
                if (!job->Stop)
                    index = std::make_shared<const TTextIndex>(Parse(raw));
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "The text could not be read.";
            }
            {
                std::lock_guard lock(job->Lock);
                try {
                    if (!job->Cancelled && done)
                        done(std::move(index), error);
                } catch (...) {
                }
            }
            job->Finished = true;
        });
    FRuns.push_back({std::move(thread), job});
}

} // namespace pstext
