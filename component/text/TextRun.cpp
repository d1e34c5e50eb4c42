#include "TextRun.h"

#include "TextOutput.h"
#include "TextPages.h"
#include "component/Document.h"
#include "component/FileCheck.h"
#include "component/LibraryInstance.h"
#include "component/PostScriptString.h"
#include "component/TempDir.h"
#include "component/dsc/DscScanner.h"
#include "component/dsc/RangePlanner.h"
#include "component/gsapi.h"
#include "component/store/WorkerPool.h"
#include "platform/Exception.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <span>
#include <sstream>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace pstext {

namespace {

using platform::Exception;

// The marker the page-end hook writes before each page's size on the console.
constexpr std::string_view SizeMarker = "%%psviewer-page-size ";
// The line the page-begin hook writes: the page before has been written by then.
constexpr std::string_view BeginMarker = "%%psviewer-page-begins";

// Prints each page's size in device pixels as the page ends (the device writes no size of
// its own), then reads the console's input, which answers the end of input or, once the
// run is to stop, an I/O error that ends the job. It answers what the default page-end
// procedure answers. An error while finding the size leaves that page without one. As the
// next page begins, the device has written the page before: a line says so.
constexpr const char* PageHook =
    "<< /EndPage { dup 2 ne { "
    "mark { currentpagedevice /PageSize get aload pop matrix defaultmatrix dtransform "
    "abs exch abs exch exch 20 string cvs ( ) concatstrings exch 20 string cvs "
    "concatstrings } stopped { cleartomark (0 0) } { exch pop } ifelse "
    "(\\n%%psviewer-page-size ) print print (\\n) print flush "
    "(%stdin) (r) file read { pop } if } if exch pop 2 ne } bind "
    "/BeginPage { pop (\\n%%psviewer-page-begins\\n) print flush } bind "
    ">> setpagedevice";

// The text device takes the advances of xyshow, xshow and yshow in the font's text space
// (the size and turn makefont gave it) rather than in user space (in libgs 10.0), so a page
// that PDF converters wrote (every glyph placed by xyshow) has its glyphs run off to the
// right, each box as many times too wide as the font is large. Handed the advances in that
// space, the device places the glyphs where the document does. Composite fonts and
// advances given as an encoded number string keep the operator as it is.
constexpr const char* GlyphHook =
    "/psvGlyphs 8 dict def psvGlyphs begin "
    // user space to the font's text space, for the current font
    "/ToText { currentfont dup /FontMatrix get exch dup /OrigFont known "
    "{ /OrigFont get /FontMatrix get matrix invertmatrix exch matrix concatmatrix } "
    "{ pop pop matrix } ifelse matrix invertmatrix } bind def "
    "/Plain { currentfont /FontType get 0 ne n type dup /arraytype eq exch /packedarraytype eq "
    "or and } bind def "
    "end "
    "/xyshow { //psvGlyphs begin /n exch def Plain { /m ToText def /o n length array def "
    "0 2 n length 2 sub { /i exch def n i get n i 1 add get m dtransform "
    "o i 1 add 3 -1 roll put o i 3 -1 roll put } for o } { n } ifelse end "
    "//systemdict /xyshow get exec } bind def "
    "/xshow { //psvGlyphs begin /n exch def Plain { /m ToText def /o n length array def "
    "0 1 n length 1 sub { /i exch def o i n i get 0 m dtransform pop put } for o } { n } "
    "ifelse end //systemdict /xshow get exec } bind def "
    "/yshow { //psvGlyphs begin /n exch def Plain { /m ToText def /o n length array def "
    "0 1 n length 1 sub { /i exch def o i 0 n i get m dtransform exch pop put } for o } { n } "
    "ifelse end //systemdict /yshow get exec } bind def";

// What the text run runs before the document: the page hook and the glyph hook.
std::string Hooks() {
    return std::string(PageHook) + "\n" + GlyphHook;
}

// The console of one text run: reached through the caller handle, as no other run shares it.
struct TConsole {
    const std::atomic<bool>* Stop = nullptr;
    const std::atomic<bool>* Cut = nullptr;
    // When the pages that ended may have been written: as the next page begins, and as a
    // page ends (should the document have a page-begin procedure of its own).
    std::function<void()> PageWritten;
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
        if (line.find(BeginMarker) != std::string_view::npos) {
            if (PageWritten)
                PageWritten();
            return;
        }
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
        if (PageWritten)
            PageWritten();
    }
};

bool Stopped(const TConsole& console) {
    return console.Stop && console.Stop->load();
}

bool CutShort(const TConsole& console) {
    return console.Cut && console.Cut->load();
}

// The end of input, as for the page run; an error stops the job at once (the page hook
// asks at every page).
int GSDLLCALL TextStdIn(void* handle, char*, int) {
    const auto& console = *static_cast<TConsole*>(handle);
    return Stopped(console) || CutShort(console) ? -1 : 0;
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

// The device writes a file per page, closed as the page is finished, so the pages are read
// while the run goes on: each is read and removed once the next page begins. Whatever of
// them is left goes with this.
class TPageFiles {
  public:
    using TSink = std::function<void(std::string_view output)>;

    explicit TPageFiles(const std::string& folder) : FFolder(folder) {
        std::string name = folder + "/text-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0)
            throw Exception("Cannot make a file for the text in " + folder);
        close(fd);
        FBase = name;
    }
    ~TPageFiles() {
        std::remove(FBase.c_str());
        // The pages not read: after a stop, or past one the device could not write.
        const std::string prefix = std::filesystem::path(FBase).filename().string() + "-";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(FFolder, ec))
            if (entry.path().filename().string().starts_with(prefix))
                std::filesystem::remove(entry.path(), ec);
    }
    TPageFiles(const TPageFiles&) = delete;
    TPageFiles& operator=(const TPageFiles&) = delete;

    // The text device's arguments, writing a file a page: the library puts the page number
    // where %d is.
    std::vector<std::string> Arguments() const {
        return {"psviewer",
                "-dNOPAUSE",
                "-dQUIET",
                "-sDEVICE=txtwrite",
                "-dTextFormat=0",
                "-r" + std::to_string(TextDpi),
                OutputFileArg(FBase) + "-%d"};
    }
    // Reads the pages not read yet up to page `last` (all there are when below 0), in
    // order, to the first that is missing or not written to its end.
    void ReadUpTo(int last, const TSink& sink) {
        while (last < 0 || FRead < last) {
            const std::string path = NextPath();
            std::ifstream in(path, std::ios::binary);
            if (!in)
                return;
            std::ostringstream text;
            text << in.rdbuf();
            const std::string output = text.str();
            if (output.find("</page>") == std::string::npos)
                return;
            std::remove(path.c_str());
            ++FRead;
            sink(output);
        }
    }
    int Read() const { return FRead; }
    // The file of the first page not read.
    std::string NextPath() const { return FBase + "-" + std::to_string(FRead + 1); }

  private:
    std::string FFolder;
    std::string FBase;
    int FRead = 0;
};

// One interpreter instance, ended and deleted however the run ends.
class TInstance : public TLibraryInstance {
  public:
    // Its process reads `file` and writes into `folder` only.
    TInstance(TConsole& console, const std::string& file, const std::string& folder, int stopFd)
        : TLibraryInstance(&console) {
        if (!Made())
            throw Exception("Impossible to open an instance of ghostscript. Error code: " +
                            std::to_string(Code()));
        interp::SetAccess(Get(), {{file}, {folder}, {}});
        if (stopFd >= 0)
            interp::WatchStop(Get(), stopFd);
        gsapi_set_stdio(Get(), TextStdIn, TextStdOut, TextStdErr);
    }
    // Why its process ended by itself, when it did.
    std::string Death() const { return interp::Death(Get()); }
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

// What may end a text run from another thread; `Fd` turns readable when either is set.
struct TRunStops {
    const std::atomic<bool>* Stop = nullptr; // thrown away: the run fails as stopped
    const std::atomic<bool>* Cut = nullptr;  // ended at a limit: what it read is its text
    int Fd = -1;
    int AllProcessors = -1; // readable once the run may take every processor
};

// What to run: the file as the page run runs it (an unpacked copy, say), the arguments the
// page run adds for it (-dEPSCrop, ...) and PostScript it runs before the file.
struct TTextSource {
    std::string File;
    std::vector<std::string> Arguments;
    std::string Prelude;
};

// Each finished page's output as it is read, with the sizes of the pages that ended so far.
using TPageSink = std::function<void(std::string_view output, std::span<const TPageSize> sizes)>;

// Runs the device over the source, handing `sink` each page as it is finished. Answers the
// pages' sizes the hook reported.
std::vector<TPageSize> RunDevice(const TTextSource& source, const std::string& folder,
                                 const TRunStops& stops, const TPageSink& sink) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source.File, ec))
        throw Exception("File " + source.File + " does not exist.");
    TPageFiles files(folder);
    TConsole console;
    console.Stop = stops.Stop;
    console.Cut = stops.Cut;
    const auto toSink = [&](std::string_view output) { sink(output, console.Sizes); };
    console.PageWritten = [&] { files.ReadUpTo(int(console.Sizes.size()), toSink); };
    {
        TInstance instance(console, source.File, folder, stops.Fd);
        std::vector<std::string> args = files.Arguments();
        args.insert(args.end(), source.Arguments.begin(), source.Arguments.end());
        int code = instance.Init(std::move(args));
        // Ended at its limit before it began: no page is its whole text.
        if (code < 0 && CutShort(console))
            return {};
        if (code < 0)
            throw Exception(StartFailureMessage(code));
        code = instance.RunString(Hooks());
        if (code >= 0 && !source.Prelude.empty())
            code = instance.RunString(source.Prelude);
        // An error in the document ends the run; the pages before it still have their text.
        if (code >= 0)
            instance.RunFile(PlainFileName(source.File));
        if (const std::string why = instance.Death();
            !why.empty() && !Stopped(console) && !CutShort(console))
            throw Exception("The text could not be read: the interpreter stopped unexpectedly (" +
                            why + ").");
    }
    if (Stopped(console))
        throw Exception("The text run was stopped.");
    if (CutShort(console))
        return std::move(console.Sizes);
    // What was written after the last page began, if anything, is read now.
    console.PageWritten = nullptr;
    files.ReadUpTo(-1, toSink);
    // Every page that ended has its size on the console; one the device did not finish
    // would leave find answering "No match" from text nobody read.
    if (const int pages = files.Read(); std::size_t(pages) < console.Sizes.size())
        throw Exception("The text could not be read: " +
                        WriteLimitReason(files.NextPath(), folder) + " (" + std::to_string(pages) +
                        " of " + std::to_string(console.Sizes.size()) + " pages were written).");
    return std::move(console.Sizes);
}

// An eventfd that wakes the thread that merges the ranges: a page is there, or an instance
// is done.
class TNews {
  public:
    TNews() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (FFd < 0)
            throw Exception("Cannot make an event for the text run.");
    }
    ~TNews() { close(FFd); }
    TNews(const TNews&) = delete;
    TNews& operator=(const TNews&) = delete;
    int Fd() const { return FFd; }
    void Tell() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(FFd, &one, sizeof one);
    }
    void Take() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(FFd, &count, sizeof count);
    }

  private:
    int FFd;
};

// What the instances on page ranges share: the ranges they take in order, and the pages
// they read, held until every page before them is there.
class TRangeShare {
  public:
    TRangeShare(const dsc::TStructure& doc, int instances)
        : Doc(doc), FInstances(instances),
          FLongest(std::clamp(int(doc.pages.size()) / (instances * 8), 2, 8)) {}

    const dsc::TStructure& Doc;
    TStopEvent Stop; // ends every instance's process
    std::atomic<bool> Stopping = false;
    TNews News;

    // The next range of pages [first, last) from 0; none when all are handed out. The
    // first ranges are short, so that the first pages are read by all instances at once.
    std::optional<dsc::TPageRange> Next() {
        std::lock_guard lock(FLock);
        const int pages = int(Doc.pages.size());
        if (FNext >= pages)
            return std::nullopt;
        const int length = std::min(FLongest, 2 << std::min(FHanded++ / FInstances, 3));
        const dsc::TPageRange range{FNext, std::min(FNext + length, pages)};
        FNext = range.last;
        return range;
    }
    void Put(int page, std::string output, TPageSize size) {
        {
            std::lock_guard lock(FLock);
            FPages.emplace(page, std::pair(std::move(output), size));
        }
        News.Tell();
    }
    // The marks did not hold, or a range failed: one instance reads the file instead.
    void GiveUp() {
        {
            std::lock_guard lock(FLock);
            FGaveUp = true;
        }
        StopAll();
    }
    void Done() {
        {
            std::lock_guard lock(FLock);
            ++FDone;
        }
        News.Tell();
    }
    void StopAll() {
        Stopping = true;
        Stop.Signal();
        News.Tell();
    }
    // Takes page `page` and those after it that are there, in order.
    std::vector<std::pair<std::string, TPageSize>> TakeFrom(int page) {
        std::lock_guard lock(FLock);
        std::vector<std::pair<std::string, TPageSize>> taken;
        for (auto it = FPages.find(page); it != FPages.end() && it->first == page;
             it = FPages.find(++page)) {
            taken.push_back(std::move(it->second));
            FPages.erase(it);
        }
        return taken;
    }
    bool GaveUp() {
        std::lock_guard lock(FLock);
        return FGaveUp;
    }
    int InstancesDone() {
        std::lock_guard lock(FLock);
        return FDone;
    }
    bool PagesLeft() {
        std::lock_guard lock(FLock);
        return FNext < int(Doc.pages.size());
    }
    // One more instance takes ranges from now on.
    void AddInstance() {
        std::lock_guard lock(FLock);
        ++FInstances;
    }

  private:
    int FInstances;
    const int FLongest; // pages in a range at most
    std::mutex FLock;   // guards what follows
    int FNext = 0;      // the first page not handed out
    int FHanded = 0;    // ranges handed out
    std::map<int, std::pair<std::string, TPageSize>> FPages;
    bool FGaveUp = false;
    int FDone = 0;
};

// One instance on ranges: the prolog and setup, then ranges as long as there are any. A
// range whose pages do not come out one for one with its marks gives the ranges up.
void ReadRanges(TRangeShare& share, const TTextSource& source, const std::string& link,
                const std::string& folder) {
    platform::NameThisThread("psv-text-range");
    LowPriority(pid_t(gettid()));
    try {
        TPageFiles files(folder);
        TConsole console;
        console.Stop = &share.Stopping;
        // The range being read: its first page, its count, the instance's pages before it,
        // and its pages as they are read, handed on once the range came out whole.
        int first = -1, count = 0, start = 0;
        std::vector<std::pair<std::string, TPageSize>> read;
        bool wrong = false;
        const auto put = [&](std::string_view output) {
            const int page = files.Read() - 1; // the instance's own count, from 0
            if (first < 0 || page - start >= count || std::size_t(page) >= console.Sizes.size()) {
                wrong = true;
                return;
            }
            read.emplace_back(std::string(output), console.Sizes[std::size_t(page)]);
        };
        console.PageWritten = [&] { files.ReadUpTo(int(console.Sizes.size()), put); };
        TInstance instance(console, source.File, folder, share.Stop.Fd());
        std::vector<std::string> args = files.Arguments();
        args.push_back("--permit-file-read=" + link);
        args.insert(args.end(), source.Arguments.begin(), source.Arguments.end());
        const std::string file = PostScriptString(link);
        const auto run = [&](dsc::TByteRange part) {
            if (part.Size() == 0)
                return 0;
            return instance.RunString("{ " + file + " (r) file dup " + std::to_string(part.begin) +
                                      " setfileposition << /EODCount " +
                                      std::to_string(part.Size()) +
                                      " /EODString () >> /SubFileDecode filter run } execute0");
        };
        bool failed = instance.Init(std::move(args)) < 0 || instance.RunString(Hooks()) < 0 ||
                      (!source.Prelude.empty() && instance.RunString(source.Prelude) < 0) ||
                      run(share.Doc.prolog) < 0 || !console.Sizes.empty();
        while (!failed && !share.Stopping) {
            const auto range = share.Next();
            if (!range)
                break;
            first = range->first;
            count = range->Count();
            start = files.Read();
            read.clear();
            failed = run(dsc::PagesBytes(share.Doc, range->first, range->last)) < 0;
            files.ReadUpTo(int(console.Sizes.size()), put);
            // Pages that are not those of the marks would put the next ranges' out of place.
            failed = failed || wrong || files.Read() - start != count ||
                     console.Sizes.size() != std::size_t(files.Read());
            for (std::size_t k = 0; !failed && k < read.size(); ++k)
                share.Put(first + int(k), std::move(read[k].first), read[k].second);
        }
        if (failed && !share.Stopping)
            share.GiveUp();
    } catch (...) {
        share.GiveUp();
    }
    share.Done();
}

// Instances for a text run on ranges: a share of the processors, so that the page runs
// keep most of them; one where there are few. Every processor while the page runs wait.
int TextInstances(int pages, bool all = false) {
    const int processors = int(TWorkerPool::UsableProcessors());
    return std::clamp(all ? processors : processors / 2, 1, std::max(1, std::min(4, pages / 4)));
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The pages after the first `skip` to `sink`.
TPageSink After(int skip, const TPageSink& sink) {
    return
        [skip, &sink, seen = 0](std::string_view output, std::span<const TPageSize> sizes) mutable {
            if (++seen > skip)
                sink(output, sizes);
        };
}

// The text on page ranges, several instances at once, the pages handed to `sink` in
// order; the instances give up for one instance on the whole file, which hands on the
// pages after those handed on already. False when the file cannot be cut.
bool RunDeviceInRanges(const TTextSource& source, const TPreparedDocument& document,
                       const std::string& folder, const TRunStops& stops, const TPageSink& sink) {
    const auto& facts = document.Facts();
    if (facts.NeedsWholeFile() || facts.NoHeader)
        return false;
    const dsc::TMappedFile mapped(source.File);
    const dsc::TStructure doc = mapped.Valid() ? dsc::Scan(mapped.Text()) : dsc::TStructure();
    const int pages = int(doc.pages.size());
    // On one instance it may be given more later, while the page runs wait.
    const int most = doc.Splittable() ? TextInstances(pages, true) : 1;
    const int instances = std::min(most, TextInstances(pages, Readable(stops.AllProcessors)));
    if (most < 2)
        return false;
    const TPlainLink link(source.File, folder);
    TRangeShare share(doc, instances);
    std::vector<std::thread> threads;
    const auto end = [&] {
        share.StopAll();
        for (auto& thread : threads)
            thread.join();
        threads.clear();
    };
    int handed = 0;
    std::vector<TPageSize> sizes;
    const auto startOne = [&] {
        threads.emplace_back(ReadRanges, std::ref(share), std::cref(source), std::cref(link.Path()),
                             std::cref(folder));
    };
    bool grown = instances == most; // as many as it may have
    try {
        for (int k = 0; k < instances; ++k)
            startOne();
        while (handed < pages && !share.GaveUp()) {
            const bool allDone = share.InstancesDone() == int(threads.size());
            for (auto& [output, size] : share.TakeFrom(handed)) {
                sizes.push_back(size);
                sink(output, sizes);
                ++handed;
            }
            if (handed == pages || allDone)
                break;
            pollfd fds[3] = {{share.News.Fd(), POLLIN, 0},
                             {stops.Fd, POLLIN, 0},
                             {grown ? -1 : stops.AllProcessors, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 && errno != EINTR)
                break;
            if (stops.Fd >= 0 && (fds[1].revents & POLLIN))
                break;
            if (fds[2].revents & POLLIN) {
                // The page runs wait: the processors they leave read ranges too.
                grown = true;
                while (int(threads.size()) < most && share.PagesLeft()) {
                    share.AddInstance();
                    startOne();
                }
            }
            share.News.Take();
        }
        const bool whole = handed == pages;
        end();
        if (stops.Stop && *stops.Stop)
            throw Exception("The text run was stopped.");
        if (whole || (stops.Cut && *stops.Cut))
            return true;
    } catch (...) {
        end();
        throw;
    }
    RunDevice(source, folder, stops, After(handed, sink));
    return true;
}

// The file made ready as the page run makes it, then RunDevice over it, on page ranges
// when `ranges` allows and the file does. Answers the pages' labels (dsc::PageLabels).
std::vector<std::string> RunDeviceOnFile(const std::string& file, const std::string& folder,
                                         const TRunStops& stops, const TPageSink& sink,
                                         bool ranges = false) {
    const TPreparedDocument document(file, folder);
    // What is no document has no text, and the interpreter is not run on it.
    if (document.Facts().NotADocument)
        return {};
    const TTextSource source{document.RunPath(), document.ExtraArguments(), document.Prelude()};
    if (!ranges || !RunDeviceInRanges(source, document, folder, stops, sink))
        RunDevice(source, folder, stops, sink);
    return dsc::PageLabels(document.Facts().Structure);
}

// The whole output gathered, then read at once.
class TWholeOutput {
  public:
    TPageSink Sink() {
        return [this](std::string_view output, std::span<const TPageSize> sizes) {
            FOutput.append(output);
            FSizes.assign(sizes.begin(), sizes.end());
        };
    }
    // The last page comes with every page's size.
    TDocumentText Parse() const { return ParseTextOutput(FOutput, FSizes, TextDpi); }

  private:
    std::string FOutput;
    std::vector<TPageSize> FSizes;
};

} // namespace

TDocumentText ReadFileText(const std::string& file, const std::string& folder,
                           const std::atomic<bool>* stop, int stopFd) {
    TWholeOutput whole;
    std::vector<std::string> labels =
        RunDeviceOnFile(file, folder, {stop, nullptr, stopFd}, whole.Sink());
    TDocumentText text = whole.Parse();
    if (labels.size() == text.Pages.size())
        text.Labels = std::move(labels);
    return text;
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

void TTextReader::TakeProcessors() {
    if (FJob)
        FJob->AllProcessors.Signal();
}

void TTextReader::Limit(int pages) {
    if (!FJob)
        return;
    FJob->Limit = pages;
    FJob->CutIfRead();
}

void TTextReader::TJob::CutIfRead() {
    const int limit = Limit;
    if (limit >= 0 && PagesRead >= limit && !Cut.exchange(true))
        StopEvent.Signal();
}

void TTextReader::TJob::Call(const std::function<void()>& handler) {
    std::lock_guard lock(Lock);
    try {
        if (!Cancelled)
            handler();
    } catch (...) {
    }
}

void TTextReader::Start(std::string file, std::string folder, TDone done, TProgress progress) {
    Cancel();
    Reap();
    auto job = std::make_shared<TJob>();
    FJob = job;
    std::thread thread([job, file = std::move(file), folder = std::move(folder),
                        done = std::move(done), progress = std::move(progress)] {
        platform::NameThisThread("psv-text");
        job->Begin();
        TTextRead read;
        try {
            TTextPages pages(TextDpi);
            const auto sink = [&](std::string_view output, std::span<const TPageSize> sizes) {
                pages.Add(output, sizes);
                job->PagesRead = pages.Count();
                if (progress)
                    job->Call([&] { progress(pages.SoFar()); });
                job->CutIfRead();
            };
            RunDeviceOnFile(file, folder,
                            {&job->Stop, &job->Cut, job->StopEvent.Fd(), job->AllProcessors.Fd()},
                            sink, true);
            if (!job->Stop) {
                const int limit = job->Limit;
                const int count = limit >= 0 ? std::min(limit, pages.Count()) : pages.Count();
                read.Text = pages.Finish(count);
                read.Whole = !job->Cut && count == pages.Count();
            }
        } catch (const std::exception& e) {
            read.Error = e.what();
        } catch (...) {
            read.Error = "The text could not be read.";
        }
        if (done)
            job->Call([&] { done(std::move(read)); });
        job->Finished = true;
    });
    FRuns.push_back({std::move(thread), job});
}

} // namespace pstext
