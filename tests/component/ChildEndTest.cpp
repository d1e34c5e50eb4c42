// Every way an interpreter's process can end, through the real component and the real child
// program over a scripted fake of the library (psv-fake-interpreter): a crash, an abort, a
// document that eats the memory cap, a lost connection and a missing program end the run in
// words, with the pages before kept; a document that loops, draws or writes for ever is
// ended by Stop, and nothing of it is left running.
#include "component/GhostScript.h"
#include "component/RunContext.h"
#include "component/child/Remote.h"
#include "component/gsapi.h"
#include "platform/Screen.h"
#include "support/Files.h"
#include "support/Pictures.h"
#include "support/ProcessState.h"
#include "support/TestProgram.h"
#include "tools/QueueHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using testsupport::Difference;
using testsupport::FromBitmap;
using TEnd = TRunResult::TEnd;

constexpr std::uint64_t SmallCap = std::uint64_t(64) << 20;

std::string FakeHelper() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "psv-fake-interpreter")
        .string();
}

// Page n as the fake draws it: red n * 20, green the row, blue the column.
testsupport::Picture Expected(int n) {
    testsupport::Picture p{40, 30, {}};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.pixels.push_back(0xff000000u | std::uint32_t(n * 20 & 0xff) << 16 |
                               std::uint32_t(y * 4) << 8 | std::uint32_t(x * 4));
    return p;
}

// Processes of ours still there: the children of every thread.
std::string Children() {
    std::string all;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        std::string pids;
        std::getline(in, pids);
        all += pids;
    }
    return all;
}

// Processor time this process has used, all threads, in clock ticks.
long long CpuTicks() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the name, which may hold anything up to its last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

struct TEnding {
    TEnd end = TEnd::Completed;
    std::string message;
    std::string firstError; // threaded runs only
};

std::string MessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

enum class EMode { Inline, Threaded };

class ChildEndTest : public testing::Test {
  protected:
    ChildEndTest() {
        interp::testing::SetHelper(FakeHelper());
        interp::testing::SetMemoryCap(SmallCap);
        platform::OverrideScreenColourDepth(24);
        gs.SetDispatcher(host.Dispatcher());
        gs.SetOnOutput([this](std::string& v, int) { output += v; });
        gs.SetOnPageGenerated([this](int n) { generated.push_back(n); });
    }
    ~ChildEndTest() override {
        interp::testing::SetHelper({});
        interp::testing::SetMemoryCap(0);
    }

    TEnding Run(const std::string& path, EMode mode) {
        output.clear();
        generated.clear();
        if (mode == EMode::Inline) {
            try {
                RenderRun(gs, path);
                return {};
            } catch (const std::exception& e) {
                return {TEnd::Failed, e.what(), {}};
            }
        }
        std::optional<TRunResult> result;
        EXPECT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
        EXPECT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        if (!result)
            return {TEnd::Failed, "no end", {}};
        return {result->End, result->Error ? MessageOf(result->Error) : std::string(),
                result->FirstErrorLine};
    }

    void ExpectPages(int count) {
        ASSERT_EQ(gs.PageCount(), count);
        for (int n = 1; n <= count; ++n) {
            const auto page = gs.GetPage(n);
            ASSERT_TRUE(page) << "page " << n;
            EXPECT_EQ(Difference(FromBitmap(*page), Expected(n)), "") << "page " << n;
        }
        std::vector<int> order;
        for (int n = 1; n <= count; ++n)
            order.push_back(n);
        EXPECT_EQ(generated, order);
    }

    // The component is whole after the end: the next run on it draws every page.
    void ExpectNextRunWorks(EMode mode) {
        const TEnding next = Run(dir.Write("next.ps", "pages 2\n"), mode);
        EXPECT_EQ(next.end, TEnd::Completed) << next.message;
        ExpectPages(2);
    }

    testsupport::ProcessState state;
    testsupport::TempDir dir;
    TQueueHost host;
    TGhostScript gs;
    std::string output;
    std::vector<int> generated;
};

// --- Ends by itself: the run fails in words, the pages before stay -----------------------

struct TFailCase {
    const char* name;
    const char* script;
    int kept;
    std::string message; // "HELPER" stands for the program that was to be started
    const char* firstError = "";
    bool missingHelper = false;
};

std::ostream& operator<<(std::ostream& out, const TFailCase& c) {
    return out << c.name;
}

const TFailCase FailCases[] = {
    {"crash_on_page_3", "pages 2\ncrash\npages 1\n", 2,
     "The interpreter stopped unexpectedly (signal 11, segmentation fault) while drawing page "
     "3; pages 1 to 2 are kept."},
    {"crash_on_page_2", "pages 1\ncrash\n", 1,
     "The interpreter stopped unexpectedly (signal 11, segmentation fault) while drawing page "
     "2; page 1 is kept."},
    {"crash_before_page_1", "say starting\ncrash\n", 0,
     "The interpreter stopped unexpectedly (signal 11, segmentation fault) while drawing page "
     "1; no page was drawn."},
    {"abort_on_page_4", "pages 3\nabort\n", 3,
     "The interpreter stopped unexpectedly (signal 6, aborted) while drawing page 4; pages 1 "
     "to 3 are kept."},
    {"memory_cap", "pages 2\nalloc\npages 1\n", 2,
     "The document needed more memory than the interpreter may use (64 MB); the pages before "
     "it are kept.",
     "Error: /VMerror in --alloc--"},
    {"memory_cap_before_page_1", "alloc\n", 0,
     "The document needed more memory than the interpreter may use (64 MB); no page was "
     "drawn.",
     "Error: /VMerror in --alloc--"},
    {"connection_lost", "pages 1\nlose\n", 1,
     "The interpreter stopped unexpectedly (it closed the connection and exited with code 0) "
     "while drawing page 2; page 1 is kept."},
    {"program_missing", "pages 1\n", 0,
     "The interpreter could not be started (HELPER: No such file or directory).", "", true},
};

class ChildEndsByItself : public ChildEndTest,
                          public testing::WithParamInterface<std::tuple<TFailCase, EMode>> {};

TEST_P(ChildEndsByItself, FailsInWordsAndKeepsThePagesBefore) {
    const auto& [c, mode] = GetParam();
    std::string message = c.message;
    if (c.missingHelper) {
        const std::string missing = (dir.Path() / "no-such-program").string();
        message.replace(message.find("HELPER"), 6, missing);
        interp::testing::SetHelper(missing);
    }
    const TEnding end = Run(dir.Write("doc.ps", c.script), mode);
    EXPECT_EQ(end.end, TEnd::Failed);
    EXPECT_EQ(end.message, message);
    if (mode == EMode::Threaded) {
        EXPECT_EQ(end.firstError, c.firstError);
    }
    ExpectPages(c.kept);
    EXPECT_EQ(OpenInstances(), 0);
    EXPECT_EQ(Children(), "");
    interp::testing::SetHelper(FakeHelper());
    ExpectNextRunWorks(mode);
}

INSTANTIATE_TEST_SUITE_P(Ends, ChildEndsByItself,
                         testing::Combine(testing::ValuesIn(FailCases),
                                          testing::Values(EMode::Inline, EMode::Threaded)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == EMode::Inline ? "_inline"
                                                                              : "_threaded");
                         });

// --- The process starts with the instance, the library with Init --------------------------

// A field of the process's status ("NoNewPrivs"), as the kernel writes it.
std::string StatusField(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) {
            const auto value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    return "-";
}

// The process is there from gsapi_new_instance on, waiting unconfined for Init, which
// confines it; an instance deleted before or after its start leaves nothing running.
class EarlyStart : public ChildEndTest, public testing::WithParamInterface<bool> {};

TEST_P(EarlyStart, TheProcessLivesFromTheInstanceToItsEnd) {
    const bool initialise = GetParam();
    void* instance = nullptr;
    ASSERT_EQ(gsapi_new_instance(&instance, nullptr), 0);
    const int pid = interp::ProcessId(instance);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Children(), std::to_string(pid) + " ");
    EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "0");
    if (initialise) {
        char name[] = "gs";
        char* argv[] = {name};
        // Without a display the fake refuses to start; confined all the same.
        EXPECT_EQ(gsapi_init_with_args(instance, 1, argv), gs_error_Fatal);
        EXPECT_EQ(interp::ProcessId(instance), pid);
        EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "1");
        gsapi_exit(instance);
    }
    gsapi_delete_instance(instance);
    EXPECT_EQ(Children(), "");
    EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "-"); // gone, not left a zombie
}

INSTANTIATE_TEST_SUITE_P(Instances, EarlyStart, testing::Bool(), [](const auto& info) {
    return info.param ? std::string("started") : std::string("deleted_before_its_start");
});

// --- Processes started ahead ------------------------------------------------------------

bool Alive(int pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// A process started ahead is the next instance's, and is confined only by that instance's
// Init; one of another program is not taken, and those not taken end when told.
TEST_F(ChildEndTest, AProcessStartedAheadIsTheNextInstancesAndConfinedByIt) {
    interp::StartAhead(2);
    const std::vector<int> ahead = interp::testing::StartedAhead(2);
    ASSERT_EQ(ahead.size(), 2u);
    for (const int pid : ahead)
        EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "0") << pid;
    void* instance = nullptr;
    ASSERT_EQ(gsapi_new_instance(&instance, nullptr), 0);
    const int pid = interp::ProcessId(instance);
    EXPECT_EQ(pid, ahead.front());
    EXPECT_EQ(interp::testing::StartedAhead(), std::vector<int>{ahead.back()});
    char name[] = "gs";
    char* argv[] = {name};
    gsapi_init_with_args(instance, 1, argv);
    EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "1");
    gsapi_delete_instance(instance);

    // Started for another program: an instance starts its own.
    interp::testing::SetHelper((dir.Path() / "no-such-program").string());
    instance = nullptr;
    ASSERT_EQ(gsapi_new_instance(&instance, nullptr), 0);
    EXPECT_EQ(interp::ProcessId(instance), 0);
    gsapi_delete_instance(instance);
    interp::testing::SetHelper(FakeHelper());

    interp::EndAhead();
    EXPECT_TRUE(interp::testing::StartedAhead().empty());
    EXPECT_FALSE(Alive(ahead.back()));
    EXPECT_EQ(Children(), "");
}

// A process started ahead runs at the priority of the thread whose instance takes it, as one
// that thread started would: the text run's at its low one, a page run's at the usual one.
TEST_F(ChildEndTest, AProcessStartedAheadTakesThePriorityOfItsInstancesThread) {
    const auto niceOf = [](int pid) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, id_t(pid));
        return errno == 0 ? nice : -100;
    };
    const int usual = niceOf(0);
    interp::StartAhead(2);
    ASSERT_EQ(interp::testing::StartedAhead(2).size(), 2u);
    for (const int lower : {usual, std::min(usual + 10, 19)}) {
        int pid = 0, nice = -100;
        std::thread([&] {
            setpriority(PRIO_PROCESS, 0, lower);
            void* instance = nullptr;
            if (gsapi_new_instance(&instance, nullptr) != 0)
                return;
            pid = interp::ProcessId(instance);
            nice = niceOf(pid);
            gsapi_delete_instance(instance);
        }).join();
        EXPECT_GT(pid, 0);
        EXPECT_EQ(nice, lower) << "taken on a thread at nice " << lower;
    }
    interp::EndAhead();
    EXPECT_EQ(Children(), "");
}

// A run takes its instance from those started ahead and ends those it did not take, also
// when it fails or is stopped (the tables above see no process left after any end).
TEST_F(ChildEndTest, ARunEndsTheProcessesItDidNotTake) {
    interp::StartAhead(3);
    const TEnding end = Run(dir.Write("doc.ps", "pages 2\n"), EMode::Threaded);
    EXPECT_EQ(end.end, TEnd::Completed) << end.message;
    ExpectPages(2);
    EXPECT_TRUE(interp::testing::StartedAhead().empty());
    EXPECT_EQ(Children(), "");
}

// The program ending without a word ends them too: each sees its connection close. The
// program is this suite started again to run only the next test, which starts one and
// ends at once.
TEST_F(ChildEndTest, AProcessStartedAheadDoesNotOutliveTheProgram) {
    const std::vector<int> pids =
        testsupport::PidsFromTestProgram("ChildEndTest.StartsOneAheadAndEnds", "PSV_TEST_AHEAD_FD");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_GT(pids[0], 0);
    EXPECT_TRUE(testsupport::Ends(pids[0]));
}

// The program of the test above; nothing without its pipe.
TEST_F(ChildEndTest, StartsOneAheadAndEnds) {
    const char* fd = std::getenv("PSV_TEST_AHEAD_FD");
    if (!fd)
        GTEST_SKIP() << "run by AProcessStartedAheadDoesNotOutliveTheProgram";
    interp::StartAhead(1);
    const std::vector<int> ahead = interp::testing::StartedAhead(1);
    const int pid = ahead.empty() ? 0 : ahead.front();
    [[maybe_unused]] const auto written = write(std::atoi(fd), &pid, sizeof pid);
    _exit(0); // no destructors: as a crash would end it
}

// --- Page memory: what the program gives a child for its pages, and no more ----------

// The program makes the page buffers: a child gets a few, each no larger than a page of the
// size the program accepted needs, and the pages before and after are drawn as ever.
TEST_F(ChildEndTest, AChildGetsNoMorePageMemoryThanItsPagesNeed) {
    const std::size_t page = std::size_t((40 * 3 + 7) / 8 * 8) * 30;
    const TEnding end =
        Run(dir.Write("hoard.ps", "pages 1\nhoard " + std::to_string(page) + "\nhoard " +
                                      std::to_string(std::size_t(100) << 20) + "\npages 1\n"),
            EMode::Threaded);
    EXPECT_EQ(end.end, TEnd::Completed) << end.message;
    ExpectPages(2);
    std::istringstream lines(output);
    std::vector<int> got;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("hoard got "))
            got.push_back(std::stoi(line.substr(10)));
    ASSERT_EQ(got.size(), 2u) << output;
    // Some of a page's size, within the share (two for the page in progress are held).
    EXPECT_GE(got[0], 1);
    EXPECT_LE(got[0], 8);
    EXPECT_EQ(got[1], 0);
}

// --- Never ends by itself: Stop ends it, and nothing of it runs on ---------------------

struct TEndlessCase {
    const char* name;
    const char* what; // the command that never returns
};

std::ostream& operator<<(std::ostream& out, const TEndlessCase& c) {
    return out << c.name;
}

class ChildNeverEnds : public ChildEndTest, public testing::WithParamInterface<TEndlessCase> {};

TEST_P(ChildNeverEnds, StopEndsItAndNothingRunsOn) {
    const std::string path =
        dir.Write("endless.ps", std::string("pages 2\nsay busy now\n") + GetParam().what + "\n");
    std::optional<TRunResult> result;
    ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
    // The line comes after both pages, in order: the command is under way.
    ASSERT_TRUE(host.RunUntil([&] { return output.find("busy now") != std::string::npos; },
                              std::chrono::seconds(60)));
    gs.Stop();
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(result->End, TEnd::Stopped);
    EXPECT_FALSE(result->Error);
    ExpectPages(2);
    EXPECT_EQ(OpenInstances(), 0);
    EXPECT_EQ(Children(), "");
    // Nothing of ours spins on: a while of nothing costs next to no processor time.
    const long long before = CpuTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(CpuTicks() - before, 5);
    ExpectNextRunWorks(EMode::Threaded);
}

INSTANTIATE_TEST_SUITE_P(Endless, ChildNeverEnds,
                         testing::Values(TEndlessCase{"loop", "loop"},
                                         TEndlessCase{"draw_forever", "draw-forever"},
                                         TEndlessCase{"write_forever", "write-forever"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- On page ranges: the crash ends the run where one instance would end it -------------

// A structured document of 8 pages, one section each, page 5 crashing while page 2 takes its
// time: the instance on page 2 is still at work when page 5's dies.
std::string Structured() {
    std::string s = "%!PS-Adobe-3.0\n%%Pages: 8\n%%BoundingBox: 0 0 300 400\n%%EndComments\n"
                    "%%EndProlog\n%%BeginSetup\n%%EndSetup\n";
    for (int n = 1; n <= 8; ++n)
        s += "%%Page: " + std::to_string(n) + " " + std::to_string(n) + "\n" +
             (n == 5 ? "crash\n" : "page " + std::to_string(n) + "\n") +
             (n == 2 ? "sleep 300\n" : "");
    return s + "%%Trailer\n%%EOF\n";
}

class ChildEndsInRanges : public ChildEndTest, public testing::WithParamInterface<EMode> {};

TEST_P(ChildEndsInRanges, ACrashOnPage5KeepsPages1To4) {
    gs.SetInstances(3);
    const std::string path = dir.Write("ranges.ps", Structured());
    // A run of one instance over the whole file would say so on the child's own stderr.
    testing::internal::CaptureStderr();
    const TEnding end = Run(path, GetParam());
    const std::string childErrors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(end.end, TEnd::Failed);
    EXPECT_EQ(end.message, "The interpreter stopped unexpectedly (signal 11, segmentation fault) "
                           "while drawing page 5; pages 1 to 4 are kept.");
    ExpectPages(4);
    EXPECT_EQ(childErrors.find("whole file"), std::string::npos) << childErrors;
    EXPECT_EQ(OpenInstances(), 0);
    EXPECT_EQ(Children(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ChildEndsInRanges, testing::Values(EMode::Inline, EMode::Threaded),
                         [](const auto& info) {
                             return info.param == EMode::Inline ? "inline" : "threaded";
                         });

} // namespace
