// A run whose processes are held (TGhostScript::HoldPages), through the real component and
// the child program over the scripted fake of the library: it draws nothing while held,
// also with instances it starts meanwhile, and goes on when let go; Stop and the end of its
// owner or of the program leave none of its processes behind, stopped or running. Another
// run beside it, never held, is the clock: its pages show that time passed.
#include "component/GhostScript.h"
#include "component/RunContext.h"
#include "component/child/Remote.h"
#include "platform/Screen.h"
#include "support/Files.h"
#include "support/ProcessState.h"
#include "support/TestProgram.h"
#include "tools/QueueHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using TEnd = TRunResult::TEnd;
using namespace std::chrono_literals;

std::string FakeHelper() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "psv-fake-interpreter")
        .string();
}

// Our child processes and the state of each as /proc/PID/stat says it ('R' running, 'S'
// asleep, 'T' stopped, ...).
std::map<int, char> Children() {
    std::map<int, char> states;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (int pid = 0; in >> pid;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            states[pid] =
                close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
        }
    }
    return states;
}

bool SomeStoppedNoneRunning() {
    bool stopped = false;
    for (const auto& [pid, state] : Children()) {
        if (state == 'R')
            return false;
        stopped = stopped || state == 't' || state == 'T';
    }
    return stopped;
}

// Pages without end, and a structured document of many short pages (for page ranges).
std::string Endless() {
    return "pages 100000000\n";
}
constexpr int StructuredPages = 400;
std::string Structured(int pages) {
    std::string s = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages) +
                    "\n%%BoundingBox: 0 0 300 400\n%%EndComments\n%%EndProlog\n%%BeginSetup\n"
                    "%%EndSetup\n";
    for (int n = 1; n <= pages; ++n)
        s += "%%Page: " + std::to_string(n) + " " + std::to_string(n) + "\npage " +
             std::to_string(n) + "\nsleep 3\n";
    return s + "%%Trailer\n%%EOF\n";
}

class HoldTest : public testing::Test {
  protected:
    HoldTest() {
        interp::testing::SetHelper(FakeHelper());
        platform::OverrideScreenColourDepth(24);
        gs->SetDispatcher(host.Dispatcher());
        clock.SetDispatcher(host.Dispatcher());
        clock.SetInstances(1);
    }
    ~HoldTest() override {
        clock.Stop();
        host.RunUntil([&] { return !clock.Running(); }, 60s);
        interp::testing::SetHelper({});
    }

    // Starts the held run's document: in ranges on three instances, or on one.
    void Start(bool ranges) {
        gs->SetInstances(ranges ? 3 : 1);
        const std::string path = ranges ? dir.Write("ranges.ps", Structured(StructuredPages))
                                        : dir.Write("endless.ps", Endless());
        ASSERT_TRUE(gs->StartRun(path, [&](const TRunResult& r) { result = r; }));
    }
    // The clock's run, beside it and never held.
    void StartClock() {
        ASSERT_TRUE(clock.StartRun(dir.Write("clock.ps", Endless()), [](const TRunResult&) {}));
    }
    // Waits until the clock has drawn `pages` more.
    void Tick(int pages) {
        const int from = clock.PageCount();
        ASSERT_TRUE(host.RunUntil([&] { return clock.PageCount() >= from + pages; }, 60s));
    }
    void WaitForPages(int count) {
        ASSERT_TRUE(host.RunUntil([&] { return gs->PageCount() >= count; }, 60s));
    }
    void StopAndWait() {
        gs->Stop();
        ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, 60s));
        EXPECT_EQ(result->End, TEnd::Stopped);
    }

    testsupport::ProcessState state;
    testsupport::TempDir dir;
    TQueueHost host;
    std::unique_ptr<TGhostScript> gs = std::make_unique<TGhostScript>();
    TGhostScript clock;
    std::optional<TRunResult> result;
};

struct THoldCase {
    const char* name;
    bool ranges;
    bool fromStart; // held before its first instance has started (every one starts held)
};

std::ostream& operator<<(std::ostream& out, const THoldCase& c) {
    return out << c.name;
}

class HeldRun : public HoldTest, public testing::WithParamInterface<THoldCase> {};

TEST_P(HeldRun, DrawsNothingWhileHeldAndGoesOnWhenLetGo) {
    const THoldCase& c = GetParam();
    Start(c.ranges);
    if (!c.fromStart)
        WaitForPages(1);
    gs->HoldPages(true);
    StartClock();
    // Pages on their way when it was held come in first.
    Tick(20);
    const int held = gs->PageCount();
    if (c.fromStart) {
        EXPECT_EQ(held, 0);
    }
    // Unheld, the document in ranges is drawn whole in a fraction of this.
    Tick(1000);
    EXPECT_EQ(gs->PageCount(), held);
    EXPECT_TRUE(gs->Running());
    gs->HoldPages(false);
    if (!c.ranges) {
        WaitForPages(held + 5);
        StopAndWait();
        return;
    }
    ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, 60s));
    EXPECT_EQ(result->End, TEnd::Completed);
    EXPECT_EQ(gs->PageCount(), StructuredPages);
}

INSTANTIATE_TEST_SUITE_P(Runs, HeldRun,
                         testing::Values(THoldCase{"one_instance", false, false},
                                         THoldCase{"ranges", true, false},
                                         THoldCase{"one_instance_from_the_start", false, true},
                                         THoldCase{"ranges_from_the_start", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop, or the owner's end, ends a held run at once: none of its processes is left, neither
// stopped nor running.
struct TEndCase {
    const char* name;
    bool ranges;
    bool destroy;   // the TGhostScript goes instead of a Stop
    bool fromStart; // held before its instances have started the library
};

std::ostream& operator<<(std::ostream& out, const TEndCase& c) {
    return out << c.name;
}

class HeldRunEnds : public HoldTest, public testing::WithParamInterface<TEndCase> {};

TEST_P(HeldRunEnds, LeavesNoProcess) {
    const TEndCase& c = GetParam();
    Start(c.ranges);
    if (c.fromStart) {
        gs->HoldPages(true);
        StartClock();
        Tick(50);
        EXPECT_EQ(gs->PageCount(), 0);
        clock.Stop();
        ASSERT_TRUE(host.RunUntil([&] { return !clock.Running(); }, 60s));
    } else {
        WaitForPages(2);
        gs->HoldPages(true);
        ASSERT_TRUE(host.RunUntil(SomeStoppedNoneRunning, 60s));
    }
    std::vector<int> held;
    for (const auto& [pid, state] : Children())
        held.push_back(pid);
    if (c.destroy) {
        gs.reset();
    } else {
        StopAndWait();
        EXPECT_EQ(OpenInstances(), 0);
    }
    EXPECT_EQ(Children(), (std::map<int, char>{}));
    for (const int pid : held)
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
    if (!c.destroy) {
        // The next run is not held.
        result.reset();
        ASSERT_TRUE(gs->StartRun(dir.Write("two.ps", "pages 2\n"),
                                 [&](const TRunResult& r) { result = r; }));
        ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, 60s));
        EXPECT_EQ(result->End, TEnd::Completed);
        EXPECT_EQ(gs->PageCount(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldRunEnds,
                         testing::Values(TEndCase{"stop_one_instance", false, false, false},
                                         TEndCase{"stop_ranges", true, false, false},
                                         TEndCase{"owner_gone_one_instance", false, true, false},
                                         TEndCase{"owner_gone_ranges", true, true, false},
                                         TEndCase{"stop_from_the_start", true, false, true},
                                         TEndCase{"owner_gone_from_the_start", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program dying without a word while a run is held: its stopped processes cannot see
// their connection close, and die with it all the same. The program is this suite started
// again to run only the next test.
TEST_F(HoldTest, AHeldProcessDoesNotOutliveTheProgram) {
    const std::vector<int> pids =
        testsupport::PidsFromTestProgram("HoldTest.HoldsARunAndDies", "PSV_TEST_HOLD_FD");
    ASSERT_FALSE(pids.empty());
    for (const int pid : pids)
        EXPECT_TRUE(testsupport::Ends(pid)) << pid;
}

// The program of the test above; nothing without its pipe.
TEST_F(HoldTest, HoldsARunAndDies) {
    const char* fd = std::getenv("PSV_TEST_HOLD_FD");
    if (!fd)
        GTEST_SKIP() << "run by AHeldProcessDoesNotOutliveTheProgram";
    Start(false);
    WaitForPages(1);
    gs->HoldPages(true);
    ASSERT_TRUE(host.RunUntil(SomeStoppedNoneRunning, 60s));
    for (const auto& [pid, state] : Children())
        if (state == 'T' || state == 't') [[maybe_unused]]
            const auto written = write(std::atoi(fd), &pid, sizeof pid);
    _exit(0); // no destructors: as a crash would end it
}

} // namespace
