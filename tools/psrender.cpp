// psrender: the viewer's render run without windows. Renders FILE (or the pages asked for)
// once per -r given, in order, on one component, and writes the pages of the last run as
// PPM or PNG files; --help tells the whole of it.
#include "component/DocumentPages.h"
#include "component/FileCheck.h"
#include "component/GhostScript.h"
#include "component/Heap.h"
#include "component/Signals.h"
#include "component/StopEvent.h"
#include "component/TempDir.h"
#include "component/child/Remote.h"
#include "component/text/TextLayout.h"
#include "component/text/TextRun.h"
#include "platform/Screen.h"
#include "tools/PeakRss.h"
#include "tools/QueueHost.h"

#include <QGuiApplication>
#include <QImageWriter>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* UsageLine =
    "usage: psrender [-r DPI]... [-j N] [--depth BITS] [--smooth] [--pages SET]\n"
    "                [-o DIR] [--format ppm|png] FILE\n"
    "       psrender --text FILE\n";

void Usage() {
    std::fprintf(stderr, "%spsrender --help describes the options.\n", UsageLine);
}

void Help() {
    std::fputs(UsageLine, stdout);
    std::fputs(R"(
Renders FILE (PostScript, EPS or PDF) as the viewer does, through the same interpreter
component, without windows.

  -r DPI        Render at DPI dots per inch (a whole number from 1 to 100000; 75 when
                no -r is given). Given more than once, FILE is rendered once per -r, in
                the order given, on one component, as when the viewer's resolution is
                changed; the pages kept are those of the last -r.
  -j N          Render a PostScript file whose structure comments mark its pages with N
                interpreter instances at once, each on its own ranges of pages (at most
                8, never more than there are pages); the pages, their order and the
                console text are those of one instance. -j 1 renders with one instance,
                as any other file is. Without -j: one instance per processor the
                process may run on.
  --depth BITS  Render as for a screen of BITS colour bits: 1 to 3 give 1-bit, 4 to 7
                4-bit and 8 8-bit colour-mapped pages, 16 gives 16-bit pages, anything
                higher 24-bit ones. Without it: the screen's depth when there is a
                display (DISPLAY or WAYLAND_DISPLAY), else 24.
  --smooth      Smooth the pages as the viewer's "Smooth" box does: drawn at a multiple
                of the resolution and filtered down to the plain page's size, so glyph
                and line edges show the levels in between.
  --pages SET   Render only the pages of SET, such as 3-7,10 (numbers and ranges from
                1, N- for page N to the last; blanks allowed; each page once, in the
                document's order). A PostScript file whose structure comments mark its
                pages has those pages cut out by them and only they are run; any other
                file (no marks, marks that do not hold together, EPS, PDF) is run with
                the interpreter's own page list, which for PostScript still reads the
                pages between (and so is a cut whose pages draw more or fewer pages than
                their marks say). A page past the end fails: where the marks give the
                count, before anything is rendered; else after the run, the pages there
                written.
  -o DIR        Write the pages of the last run into DIR, made when missing, named by
                their page in the document, page-0001.ppm, page-0002.ppm, ... and
                replacing files of those names. A run that fails has the pages it drew
                before written all the same. Without -o no page is written.
  --format F    The files -o writes: ppm (the default), binary PPM (P6, 8 bits a
                channel), or png (8 bits a channel, no alpha), each the page's pixels
                exactly.
  --text        Print the text of each page of FILE instead of rendering it, each page
                after a line "--- page N ---", its lines as they are on the page (a
                hyphen at a line end kept), read by the interpreter's text device. Where
                the file's structure comments label page N otherwise (%%Page: (iv) 4),
                the line gives the label too: "--- page 4 (iv) ---".
  --            The next argument is FILE, even when it starts with '-'.
  --version     Print the version and the layers that confine the interpreter's
                processes on this machine, and end.
  -h, --help    Print this text and end.

Writes one line to stdout when the runs are done,
  pages=N seconds=S peak_rss_mb=M
N pages in the last run, S seconds for all the runs, M MB of peak resident memory.
The interpreter's console text goes to stderr. A PostScript error in FILE ends its run
as in the viewer: the pages before it are kept and the error report is on stderr.

Exit status: 0 when the runs are done, 1 when one fails (a missing FILE or one that
is no regular file, an interpreter that cannot start, text or a page that cannot be
written; the message is on stderr), 2 for a wrong command line, 128 + N when signal N
(SIGTERM, SIGINT, SIGHUP) ended the run.
)",
               stdout);
}

bool ParseInt(const char* text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!text[0] || *end || v <= 0 || v > 100000)
        return false;
    value = int(v);
    return true;
}

enum class TFormat { Ppm, Png };

// Writes the page as PNG: exactly the bitmap's pixels, no alpha.
void WritePng(const std::filesystem::path& path, const platform::TBitmap& page) {
    QImageWriter writer(QString::fromStdString(path.string()), "png");
    if (!writer.write(page.Image().convertToFormat(QImage::Format_RGB888)))
        throw std::runtime_error("cannot write " + path.string() + ": " +
                                 writer.errorString().toStdString());
}

// Writes the page as P6: exactly the bitmap's pixels.
void WritePpm(const std::filesystem::path& path, const platform::TBitmap& page) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << page.Width() << ' ' << page.Height() << "\n255\n";
    std::vector<char> row(std::size_t(page.Width()) * 3);
    for (int y = 0; y < page.Height(); ++y) {
        const std::uint32_t* src = page.ConstScanLine(y);
        for (int x = 0; x < page.Width(); ++x) {
            row[3 * x] = char((src[x] >> 16) & 0xff);
            row[3 * x + 1] = char((src[x] >> 8) & 0xff);
            row[3 * x + 2] = char(src[x] & 0xff);
        }
        out.write(row.data(), std::streamsize(row.size()));
    }
    // Closed here, so that the last bytes failing to go (a full disk, the file size limit)
    // are seen.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// Waits on a thread of its own for a termination signal while the program works, and calls
// `onSignal` on that thread when one comes.
class TTerminationWatch {
  public:
    TTerminationWatch(int signalFd, std::function<void()> onSignal)
        : FThread([this, signalFd, onSignal = std::move(onSignal)] {
              pollfd fds[2] = {{signalFd, POLLIN, 0}, {FDone.Fd(), POLLIN, 0}};
              while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
                  if (fds[1].revents)
                      return;
                  if (const int signal = TakeTerminationSignal(signalFd); signal != 0) {
                      FSignal = signal;
                      onSignal();
                      return;
                  }
              }
          }) {}
    ~TTerminationWatch() {
        FDone.Signal();
        FThread.join();
    }
    TTerminationWatch(const TTerminationWatch&) = delete;
    TTerminationWatch& operator=(const TTerminationWatch&) = delete;
    // The signal that came, 0 for none.
    int Signal() const { return FSignal; }

  private:
    TStopEvent FDone;
    std::atomic<int> FSignal = 0;
    std::thread FThread;
};

// The document's page that page `n` (from 1) of a run over the pages of `set` is; none when
// the set holds fewer. `mayBeMissing` tells whether it lies in a range to the end past that
// range's first page, which the document need not have.
std::optional<int> NthPage(const dsc::TPageSet& set, int n, bool* mayBeMissing = nullptr) {
    for (const dsc::TPageRange& range : set.ranges) {
        const int size = range.last ? *range.last - range.first + 1 : n;
        if (n <= size) {
            if (mayBeMissing)
                *mayBeMissing = !range.last && n > 1;
            return range.first + n - 1;
        }
        n -= size;
    }
    return std::nullopt;
}

// The file a run renders the pages asked for from.
struct TSelection {
    std::string Path;
    std::size_t CutPages = 0; // the pages of the cut; 0 for the file itself
};

// What a run over `path` renders of `pages`: the cut of a PostScript file whose marks allow
// one, written into a private folder, is what runs; any other file runs as it is with the
// library's page list. Throws when the pages are past the end of a file that gives its
// count.
TSelection SelectPages(TGhostScript& gs, const std::string& path, const dsc::TPageSet& pages) {
    const TPreparedDocument document(path, ProcessTempDir());
    if (!PageChoiceOf(document).PagesCanBeChosen) {
        gs.SetPageList(pages.ListText());
        return {path};
    }
    // Kept over the runs: the folders made before a run stay.
    const std::string cut = MakePrivateFolder(ProcessTempDir()) + '/' +
                            WithoutCompressionSuffix(std::filesystem::path(path).filename());
    const int fd = ::open(cut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + cut + ": " + std::strerror(errno));
    try {
        WriteDocumentPages(document, pages, fd, cut);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0)
        throw std::runtime_error("cannot write " + cut + ": " + std::strerror(errno));
    return {cut, pages.Pages(int(document.Facts().Structure.pages.size())).size()};
}

// Why the pages of `set` a page-list run over a file did not all come, `drawn` of them
// having come; empty when they did.
std::string MissingPages(const dsc::TPageSet& set, int drawn) {
    bool mayBeMissing = false;
    const std::optional<int> next = NthPage(set, drawn + 1, &mayBeMissing);
    if (!next || mayBeMissing)
        return {};
    return "Page " + std::to_string(*next) + " is past the end of the document.";
}

// The exit status for a run that signal `signal` ended, said on stderr.
int EndedBy(int signal) {
    std::fprintf(stderr, "psrender: ended by signal %d (%s); the run was stopped.\n", signal,
                 strsignal(signal));
    return 128 + signal;
}

// The text run over the file, in a private folder of its own; a termination signal stops
// it.
int PrintText(const std::string& file, int signalFd) {
    std::atomic<bool> stop = false;
    TStopEvent stopEvent;
    std::optional<pstext::TDocumentText> text;
    std::string error;
    {
        TTerminationWatch watch(signalFd, [&] {
            stop = true;
            stopEvent.Signal();
        });
        try {
            text = pstext::ReadFileText(file, MakePrivateFolder(ProcessTempDir()), &stop,
                                        stopEvent.Fd());
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (watch.Signal() != 0)
            return EndedBy(watch.Signal());
    }
    if (!text) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (std::size_t n = 0; n < text->Pages.size(); ++n) {
        // The document's own label where it is not the page's number.
        const std::string label = n < text->Labels.size() ? text->Labels[n] : std::string();
        if (label.empty() || label == std::to_string(n + 1))
            std::printf("--- page %zu ---\n", n + 1);
        else
            std::printf("--- page %zu (%s) ---\n", n + 1, label.c_str());
        const std::string lines = pstext::PageLines(text->Pages[n], text->Dpi);
        std::fwrite(lines.data(), 1, lines.size(), stdout);
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "The text could not be written: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

// Renders `path` once per resolution on the program's thread as the host's: the component
// runs it on a thread of its own, and a termination signal stops it. Throws the run's error.
// Answers the signal that ended it, 0 when none did.
int RenderRuns(TGhostScript& gs, const std::string& path, const std::vector<int>& resolutions,
               int signalFd) {
    TQueueHost host;
    gs.SetDispatcher(host.Dispatcher());
    TDispatcher toHost = host.Dispatcher();
    TTerminationWatch watch(signalFd, [&] { toHost([&gs] { gs.Stop(); }, 0); });
    for (const int dpi : resolutions) {
        gs.SetResolution(dpi);
        std::optional<TRunResult> result;
        if (!gs.StartRun(path, [&result](const TRunResult& r) { result = r; }))
            throw std::runtime_error("The run could not be started.");
        host.RunUntil([&result] { return result.has_value(); }, std::chrono::hours(24 * 365));
        if (watch.Signal() != 0)
            return watch.Signal();
        if (result->End == TRunResult::TEnd::Failed && result->Error)
            std::rethrow_exception(result->Error);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> resolutions;
    int depth = 0;
    int jobs = 0;
    bool smooth = false;
    std::string outDir;
    std::string file;
    bool text = false;
    std::optional<dsc::TPageSet> pages;
    TFormat format = TFormat::Ppm;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int value = 0;
        if (arg == "-h" || arg == "--help") {
            Help();
            return 0;
        } else if (arg == "--version") {
            std::printf(
                "psrender %s\nThe interpreter runs in a process of its own, confined by: %s\n",
                PSV_VERSION, interp::ConfinementSummary().c_str());
            return 0;
        } else if (arg == "-r" && i + 1 < argc && ParseInt(argv[i + 1], value)) {
            resolutions.push_back(value);
            ++i;
        } else if (arg == "-j" && i + 1 < argc && ParseInt(argv[i + 1], value)) {
            jobs = value;
            ++i;
        } else if (arg == "--depth" && i + 1 < argc && ParseInt(argv[i + 1], value)) {
            depth = value;
            ++i;
        } else if (arg == "--text") {
            text = true;
        } else if (arg == "--smooth") {
            smooth = true;
        } else if (arg == "--pages" && i + 1 < argc) {
            const dsc::TPageSetText read = dsc::ParsePageSet(argv[++i]);
            if (!read.set) {
                std::fprintf(stderr, "psrender: --pages %s: %s\n", argv[i], read.error.c_str());
                Usage();
                return 2;
            }
            pages = read.set;
        } else if (arg == "--format" && i + 1 < argc &&
                   (argv[i + 1] == std::string("ppm") || argv[i + 1] == std::string("png"))) {
            format = argv[++i] == std::string("png") ? TFormat::Png : TFormat::Ppm;
        } else if (arg == "-o" && i + 1 < argc) {
            outDir = argv[++i];
        } else if (arg == "--") {
            if (i + 1 < argc && file.empty())
                file = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            Usage();
            return 2;
        } else if (file.empty()) {
            file = arg;
        } else {
            Usage();
            return 2;
        }
    }
    // The text is every page's.
    if (file.empty() || (text && pages)) {
        Usage();
        return 2;
    }
    if (resolutions.empty())
        resolutions.push_back(75);

    // Before any thread exists: TMPDIR names the process's private folder from here on, and
    // the signals are set for every thread.
    LimitHeapArenas();
    IgnoreFileSizeSignal();
    int signalFd = -1;
    try {
        signalFd = InstallTerminationPipe();
        ProcessTempDir();
        // Nothing opens a FIFO, a device or a folder for reading.
        CheckDocumentFile(file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (text)
        return PrintText(file, signalFd);

    // The real screen's depth only where there is a screen to ask.
    std::unique_ptr<QGuiApplication> app;
    if (depth > 0)
        platform::OverrideScreenColourDepth(depth);
    else if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        platform::OverrideScreenColourDepth(24);

    std::string path = file;
    std::error_code ec;
    if (const auto absolute = std::filesystem::absolute(file, ec); !ec)
        path = absolute.string();
    std::filesystem::path out =
        outDir.empty() ? std::filesystem::current_path() : std::filesystem::absolute(outDir);

    TGhostScript gs;
    gs.SetInstances(jobs);
    gs.SetSmooth(smooth);
    auto toStderr = [](std::string& Value, int) {
        std::fwrite(Value.data(), 1, Value.size(), stderr);
    };
    gs.SetOnOutput(toStderr);
    gs.SetOnError(toStderr);
    // The text is only copied out: the library need not wait for this thread to take it.
    gs.SetWaitForConsole(false);

    const auto start = std::chrono::steady_clock::now();
    TSelection selection{path};
    if (pages) {
        try {
            selection = SelectPages(gs, path, *pages);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    // A run that fails keeps the pages it drew before: they are written all the same.
    std::string failure;
    try {
        if (const int signal = RenderRuns(gs, selection.Path, resolutions, signalFd); signal != 0)
            return EndedBy(signal);
        // A page section that draws more or less than its page: the marks misled the cut,
        // and the library's page list counts the pages as they are drawn.
        if (selection.CutPages > 0 && std::size_t(gs.PageCount()) != selection.CutPages) {
            gs.SetPageList(pages->ListText());
            if (const int signal = RenderRuns(gs, path, resolutions, signalFd); signal != 0)
                return EndedBy(signal);
        }
        if (pages && !gs.PageList().empty())
            failure = MissingPages(*pages, gs.PageCount());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    try {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outDir.empty())
            std::filesystem::create_directories(out);
        for (int n = 1; !outDir.empty() && n <= gs.PageCount(); ++n) {
            const int page = pages ? NthPage(*pages, n).value_or(n) : n;
            char name[32];
            std::snprintf(name, sizeof name, "page-%04d.%s", page,
                          format == TFormat::Png ? "png" : "ppm");
            if (format == TFormat::Png)
                WritePng(out / name, *gs.GetPage(n));
            else
                WritePpm(out / name, *gs.GetPage(n));
        }
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        std::printf("pages=%d seconds=%.3f peak_rss_mb=%ld\n", gs.PageCount(), seconds,
                    PeakRssMb());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s%s%s\n", failure.c_str(), failure.empty() ? "" : "\n", e.what());
        return 1;
    }
}
