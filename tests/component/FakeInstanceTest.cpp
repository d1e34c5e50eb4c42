// The interpreter instance's life, its argument vector, the property setters and RunFile,
// against the fake library.
#include "support/Errors.h"
#include "support/FakeLibraryTest.h"
#include "support/Files.h"
#include "support/Fixtures.h"

#include "platform/Exception.h"
#include "platform/Message.h"
#include "platform/Screen.h"
#include "tools/QueueHost.h"

#include <filesystem>
#include <optional>

namespace {

using fakegs::Call;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::ErrorOf;
namespace fs = std::filesystem;

// OpenInstance makes these four calls in this order when nothing fails. A shorter list in a case
// below marks where the opening stopped.
const std::vector<Call> Registered = {Call::NewInstance, Call::SetStdio, Call::SetPoll,
                                      Call::SetDisplayCallback};

// --- OpenInstance: answers of the four calls -------------------------------------------

struct OpenCase {
    const char* name;
    friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
    // What the fake answers to the four calls, in call order. Creation fails on any non-zero
    // answer, so 1 is an error there, while the three registrations accept 1, 2 and 3.
    int newInstance, setStdio, setPoll, setDisplay;
    std::string message; // empty: opens
    // The exact record expected. It ends with DeleteInstance when a registration failed after the
    // instance was made, and with NewInstance when there was nothing to delete.
    std::vector<Call> calls;
};

class OpenInstanceTest : public FakeLibraryParamTest<OpenCase> {};

TEST_P(OpenInstanceTest, AnswersAndCleanUp) {
    const OpenCase& c = GetParam();
    auto& fake = fakegs::State();
    fake.newInstance = c.newInstance;
    fake.setStdio = c.setStdio;
    fake.setPoll = c.setPoll;
    fake.setDisplay = c.setDisplay;

    // Stays empty when nothing is raised, so comparing it with the case's message covers both
    // success and failure.
    std::string message;
    try {
        gs.OpenInstance();
    } catch (const platform::Exception& e) {
        message = e.what();
    }

    EXPECT_EQ(message, c.message);
    EXPECT_THAT(fakegs::Calls(), ElementsAreArray(c.calls));
    EXPECT_EQ(gs.Active(), c.message.empty());
    // A failed opening must not leak: if creation worked and a later call failed, the instance has
    // to be gone again by the time the exception arrives here.
    EXPECT_EQ(fakegs::LiveInstances(), c.message.empty() ? 1 : 0);
    // Every call after the first is about the instance it created.
    const auto& calls = fake.calls;
    // Starts at 1 because record 0 is the creation that the others are compared with. When
    // creation itself fails there is only that record and the loop does nothing.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].instance, calls[0].instance) << fakegs::Name(calls[i].call);
        EXPECT_TRUE(calls[i].live) << fakegs::Name(calls[i].call);
    }
    // The callbacks find their run through the caller handle: never none.
    if (!calls.empty()) {
        EXPECT_NE(calls[0].callerHandle, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenInstanceTest,
    ::testing::Values(OpenCase{"Opens", 0, 0, 0, 0, "", Registered},
                      // Only negative answers of the registrations are failures.
                      OpenCase{"PositiveRegistrationAnswers", 0, 1, 2, 3, "", Registered},
                      OpenCase{"NewInstancePositive",
                               1,
                               0,
                               0,
                               0,
                               "Impossible to open an instance of ghostscript. Error code: 1",
                               {Call::NewInstance}},
                      OpenCase{"NewInstanceNegative",
                               -100,
                               0,
                               0,
                               0,
                               "Impossible to open an instance of ghostscript. Error code: -100",
                               {Call::NewInstance}},
                      OpenCase{"StdioFails",
                               0,
                               -1,
                               0,
                               0,
                               "Impossible to assign callback stdio functions: -1",
                               {Call::NewInstance, Call::SetStdio, Call::DeleteInstance}},
                      OpenCase{
                          "PollFails",
                          0,
                          0,
                          -12,
                          0,
                          "Impossible to assign callback poll function: -12",
                          {Call::NewInstance, Call::SetStdio, Call::SetPoll, Call::DeleteInstance}},
                      OpenCase{"DisplayFails",
                               0,
                               0,
                               0,
                               -15,
                               "Impossible to assign callback display functions: -15",
                               {Call::NewInstance, Call::SetStdio, Call::SetPoll,
                                Call::SetDisplayCallback, Call::DeleteInstance}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeLibraryTest, RegistersTheVersionOneDisplayTable) {
    gs.OpenInstance();
    const display_callback* d = fakegs::State().display;
    ASSERT_NE(d, nullptr);
    // The library learns the layout of the table from its size and version. They have to agree
    // with the version 1 struct, which is also what the cast further down relies on.
    EXPECT_EQ(d->size, int(sizeof(display_callback_v1_s)));
    EXPECT_EQ(d->version_major, 1);
    EXPECT_EQ(d->version_minor, 0);
    EXPECT_NE(d->display_open, nullptr);
    EXPECT_NE(d->display_size, nullptr);
    EXPECT_NE(d->display_page, nullptr);
    // The image buffer comes from the component, so that finished pages can be moved out.
    const auto* v1 = reinterpret_cast<const display_callback_v1_s*>(d);
    ASSERT_NE(v1->display_memalloc, nullptr);
    ASSERT_NE(v1->display_memfree, nullptr);
    // Handle and device are null here, so the allocator has to work without looking at either.
    void* block = v1->display_memalloc(nullptr, nullptr, 1000);
    ASSERT_NE(block, nullptr);
    // Touches the last of the 1000 bytes, index 999, to show that the block has the full size
    // asked for.
    static_cast<char*>(block)[999] = 1;
    EXPECT_EQ(v1->display_memfree(nullptr, nullptr, block), 0);
    // The simple callbacks all answer success.
    EXPECT_EQ(d->display_preclose(nullptr, nullptr), 0);
    EXPECT_EQ(d->display_close(nullptr, nullptr), 0);
    EXPECT_EQ(d->display_sync(nullptr, nullptr), 0);
    EXPECT_EQ(d->display_update(nullptr, nullptr, 0, 0, 1, 1), 0);
    // Zero tells the interpreter to carry on; a poll that answered otherwise with no run in
    // progress would stop it.
    EXPECT_EQ(fakegs::Poll(), 0);
}

// The library reads *pinstance: every new instance must be asked for with a null handle,
// also after an earlier instance has been deleted.
TEST_F(FakeLibraryTest, EveryNewInstanceGetsANullHandle) {
    gs.OpenInstance();
    gs.CloseInstance();
    gs.OpenInstance();
    gs.SetActive(false);
    gs.SetActive(true);
    gs.CloseInstance();
    // The fourth instance is created and then given up because its first registration fails. This
    // is the path where a stale handle could most easily survive into the next opening.
    fakegs::State().setStdio = -1;
    EXPECT_NE(ErrorOf([&] { gs.OpenInstance(); }), "(nothing raised)");
    fakegs::State().setStdio = 0;
    gs.OpenInstance();

    std::vector<void*> handles;
    for (const auto& r : fakegs::State().calls) {
        if (r.call == Call::NewInstance) {
            EXPECT_EQ(r.handleIn, nullptr);
            handles.push_back(r.instance);
        }
    }
    // Five creations: the first two openings, SetActive(true), the opening that fails at SetStdio,
    // and the last one. The failed one counts because NewInstance itself had succeeded.
    ASSERT_EQ(handles.size(), 5u);
    // The later calls go to the newest instance, never to a deleted one.
    for (const auto& r : fakegs::State().calls) {
        if (r.call != Call::NewInstance && r.call != Call::DeleteInstance) {
            EXPECT_TRUE(r.live) << fakegs::Name(r.call);
        }
    }
    // Only the fifth instance is still open; the other four were deleted, including the one whose
    // registration failed.
    EXPECT_EQ(fakegs::LiveInstances(), 1);
}

// --- Active ----------------------------------------------------------------------------

struct ActiveCase {
    const char* name;
    friend void PrintTo(const ActiveCase& c, std::ostream* os) { *os << c.name; }
    // Whether an instance is already open when the value is assigned. Together with the value this
    // gives all four combinations, and only a real change of state may call the library.
    bool openFirst;
    bool value;
    std::vector<Call> calls; // made by the assignment
};

class ActiveTest : public FakeLibraryParamTest<ActiveCase> {};

TEST_P(ActiveTest, Assignment) {
    const ActiveCase& c = GetParam();
    if (c.openFirst)
        gs.OpenInstance();
    // Remembers how many calls the preparation made. With openFirst that is four, so the
    // comparison below starts at the fifth call and sees only what the assignment did.
    const std::size_t before = fakegs::State().calls.size();
    gs.SetActive(c.value);
    const auto all = fakegs::Calls();
    EXPECT_THAT(std::vector<Call>(all.begin() + std::ptrdiff_t(before), all.end()),
                ElementsAreArray(c.calls));
    EXPECT_EQ(gs.Active(), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveTest,
    ::testing::Values(ActiveCase{"OpensWhenInactive", false, true, Registered},
                      ActiveCase{"NothingWhenActive", true, true, {}},
                      ActiveCase{"ClosesWhenActive", true, false, {Call::DeleteInstance}},
                      ActiveCase{"NothingWhenInactive", false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Resolution ------------------------------------------------------------------------

struct ResolutionCase {
    const char* name;
    friend void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }
    int value;
    // The resolution in force afterwards. A refused value leaves the earlier one, so both 0 and -5
    // end at 75.
    int expected;
    bool message;
};

class ResolutionTest : public FakeLibraryParamTest<ResolutionCase> {};

TEST_P(ResolutionTest, Assignment) {
    const ResolutionCase& c = GetParam();
    // 75 is the value before any assignment, which the refused cases must fall back on.
    EXPECT_EQ(gs.Resolution(), 75);
    // Without a QApplication the message box text goes to stderr.
    ::testing::internal::CaptureStderr();
    gs.SetResolution(c.value);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, c.message ? "The resolution cannot be negative\n" : "");
    EXPECT_EQ(gs.Resolution(), c.expected);

    // The value in force reaches the library at the next init.
    gs.OpenInstance();
    gs.InitInstance();
    // InitInstance was the last thing to reach the library, so the newest record holds its
    // arguments.
    const auto& args = fakegs::State().calls.back().args;
    // Stops the test before args[3] is read from a shorter vector. The resolution is the last of
    // the four arguments, for example -r150.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[3], "-r" + std::to_string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolutionTest,
                         ::testing::Values(ResolutionCase{"Higher", 150, 150, false},
                                           ResolutionCase{"Lower", 50, 50, false},
                                           ResolutionCase{"Same", 75, 75, false},
                                           ResolutionCase{"Zero", 0, 75, true},
                                           ResolutionCase{"Negative", -5, 75, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The windows install a handler for the component's messages: the text goes there, not
// to stderr.
std::string Shown;

// The string lives at namespace scope, so the handler can reach it without capturing anything.
TEST_F(FakeLibraryTest, ResolutionMessageGoesToTheInstalledHandler) {
    Shown.clear();
    platform::SetMessageHandler([](std::string_view text) { Shown += text; });
    ::testing::internal::CaptureStderr();
    gs.SetResolution(-1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The handler is not tied to this fixture's component object. It is taken out before the
    // checks, because one left behind would swallow the text that ResolutionTest expects on
    // stderr.
    platform::SetMessageHandler(nullptr);
    // The handler gets the bare text; the line break seen in ResolutionTest belongs to the stderr
    // output only.
    EXPECT_EQ(Shown, "The resolution cannot be negative");
    EXPECT_EQ(err, "");
    EXPECT_EQ(gs.Resolution(), 75);
}

// --- The argument vector ---------------------------------------------------------------

struct DepthCase {
    int depth;
    int value;
    friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.depth; }
};

class DisplayFormatTest : public ::testing::TestWithParam<DepthCase> {};

// The value is checked twice, once for a depth passed in and once for the depth the platform
// reports, so both ways to the argument must agree.
TEST_P(DisplayFormatTest, ValueForScreenDepth) {
    const DepthCase& c = GetParam();
    EXPECT_EQ(DisplayFormatArg(c.depth), "-dDisplayFormat=" + std::to_string(c.value));
    platform::OverrideScreenColourDepth(c.depth);
    EXPECT_EQ(DisplayFormatArg(), "-dDisplayFormat=" + std::to_string(c.value));
    // This suite does not use the FakeLibraryTest fixture, so it sets the override back to 0
    // itself and later tests do not see the last depth.
    platform::OverrideScreenColourDepth(0);
}

// In hexadecimal the values are the formats used in the page tests: 198660 is 0x30804 (24 bits),
// 204801 is 0x32001 (16), 198657 is 0x30801 (8), 197633 is 0x30401 (4) and 196865 is 0x30101 (1).
// A depth between two formats is not always rounded down: 7 gets the 4 bit format, but 9 and 15
// get 24 bits, and 16 bits are used for a depth of exactly 16.
INSTANTIATE_TEST_SUITE_P(
    Depths, DisplayFormatTest,
    ::testing::Values(DepthCase{32, 198660}, DepthCase{24, 198660}, DepthCase{30, 198660},
                      DepthCase{15, 198660}, DepthCase{9, 198660}, DepthCase{16, 204801},
                      DepthCase{8, 198657}, DepthCase{7, 197633}, DepthCase{6, 197633},
                      DepthCase{5, 197633}, DepthCase{4, 197633}, DepthCase{3, 196865},
                      DepthCase{2, 196865}, DepthCase{1, 196865}),
    [](const auto& info) { return "Depth" + std::to_string(info.param.depth); });

TEST_F(FakeLibraryTest, InitHandsTheLibraryFourArguments) {
    // Fixes the depth so that the expected format does not depend on the screen of the machine
    // running the test.
    platform::OverrideScreenColourDepth(16);
    gs.OpenInstance();
    gs.InitInstance();
    const auto& r = fakegs::State().calls.back();
    ASSERT_EQ(r.call, Call::InitWithArgs);
    EXPECT_TRUE(r.live);
    // The first argument stands for the program name, as in main, and is the resolved path of the
    // running executable. Reading it from /proc ties this check to Linux.
    const std::string self = fs::canonical("/proc/self/exe").string();
    EXPECT_THAT(r.args, ElementsAre(self, "-sDEVICE=display", "-dDisplayFormat=204801", "-r75"));
    EXPECT_EQ(gs.Arguments(), r.args);
}

// --- InitInstance failures -------------------------------------------------------------

struct InitCase {
    const char* name;
    friend void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }
    int answer;
    std::string message;
};

class InitInstanceTest : public FakeLibraryParamTest<InitCase> {};

TEST_P(InitInstanceTest, Failure) {
    const InitCase& c = GetParam();
    fakegs::State().init = c.answer;
    gs.OpenInstance();
    std::string message;
    try {
        gs.InitInstance();
        // Reached only when InitInstance returns, which keeps a call that raised nothing apart
        // from an exception with an empty text.
        message = "(nothing raised)";
    } catch (const platform::Exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, c.message);
    // InitInstance alone leaves the instance to its caller.
    EXPECT_EQ(fakegs::Calls().back(), Call::InitWithArgs);
    // After a failed init the instance is still open, so a caller of InitInstance has to close it
    // itself. RenderRun does so, as its InitFails case shows.
    EXPECT_TRUE(gs.Active());
}

INSTANTIATE_TEST_SUITE_P(Cases, InitInstanceTest,
                         ::testing::Values(InitCase{"Fatal", -100, "ERROR: init_args: -100"},
                                           InitCase{"RangeCheck", -15, "ERROR: init_args: -15"},
                                           InitCase{"PositiveIsFine", 1, "(nothing raised)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- RunFile ---------------------------------------------------------------------------

class RunFileNameTest : public FakeLibraryParamTest<const char*> {};

// The library reads a name starting with % as a device, and looks a relative name up in its
// own folders first: it gets the absolute name, and the current directory stays as it was.
TEST_P(RunFileNameTest, HandsOverTheAbsoluteName) {
    const std::string name = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.Write(name, "%!PS\nshowpage\n");
    // Taken before the run and compared after it, since changing into the file's folder would be
    // another way to make the name resolve.
    const fs::path before = fs::current_path();
    gs.OpenInstance();
    gs.InitInstance();
    EXPECT_TRUE(gs.RunFile(path, true));
    const auto& r = fakegs::State().calls.back();
    ASSERT_EQ(r.call, Call::RunFile);
    EXPECT_EQ(r.file, (dir.Path() / name).string());
    EXPECT_EQ(fs::current_path(), before);
}

// Given bare, a name starting with %pipe% would be run as a command. Behind its folder it no
// longer starts with % and is an ordinary file. The accented name is written as UTF-8 bytes and
// must arrive unchanged.
INSTANTIATE_TEST_SUITE_P(Names, RunFileNameTest,
                         ::testing::Values("plain.ps", "%pipe%touch pwned", "%notes.ps",
                                           "with space (1).ps", "caf\xc3\xa9.ps", "lines.ps"));

TEST_F(FakeLibraryTest, RunFileAnswersWhetherTheExitCodeIsZero) {
    testsupport::TempDir dir;
    const std::string path = dir.Write("a.ps", "%!PS\n");
    gs.OpenInstance();
    gs.InitInstance();
    // A PostScript error shows up as exit code 1 with a negative return value. RunFile reports it
    // by answering false and raises nothing, and the same instance can then run a file again.
    fakegs::State().runFileExitCode = 1;
    fakegs::State().runFile = -100;
    EXPECT_FALSE(gs.RunFile(path, true));
    fakegs::State().runFileExitCode = 0;
    fakegs::State().runFile = 0;
    EXPECT_TRUE(gs.RunFile(path, true));
}

class MissingFileTest : public FakeLibraryParamTest<bool> {};

TEST_P(MissingFileTest, RaisesAndLeavesTheFolder) {
    const bool clearFirst = GetParam();
    testsupport::TempDir dir;
    // The fake calls this in place of interpreting the file. It delivers one small page, so that
    // the store holds something that clearing can remove.
    fakegs::State().onRunFile = [] {
        fakegs::DisplayOpen();
        fakegs::Image page = fakegs::MakeImage(3, 2, 0x30804);
        return fakegs::DeliverPage(page) < 0 ? -100 : 0;
    };
    RenderRun(gs, dir.Write("one.ps", "%!PS\n"));
    // The second part needs no pages from the fake. RenderRun has also ended its instance, which
    // is why a new one is opened below.
    fakegs::State().onRunFile = nullptr;
    ASSERT_EQ(gs.PageCount(), 1);
    const fs::path before = fs::current_path();
    const std::string path = (dir.Path() / "missing.ps").string();
    gs.OpenInstance();
    gs.InitInstance();

    std::string message;
    try {
        gs.RunFile(path, clearFirst);
    } catch (const platform::Exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "File " + path + " does not exist.");
    // Clearing comes before the file is looked for: with clearFirst the earlier page is lost
    // although the run never starts. Without it the page stays.
    EXPECT_EQ(gs.PageCount(), clearFirst ? 0 : 1);
    EXPECT_EQ(fs::current_path(), before);
    // The last call is still the init, so the missing name never reached the library.
    EXPECT_EQ(fakegs::Calls().back(), Call::InitWithArgs);
}

INSTANTIATE_TEST_SUITE_P(ClearFirst, MissingFileTest, ::testing::Bool());

// --- RenderRun -------------------------------------------------------------------------

struct RunCase {
    const char* name;
    friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
    // Sets the fake's answers before the run; null leaves them as Reset made them, which lets
    // every call succeed.
    std::function<void(fakegs::Control&)> arrange;
    // The path is known only once the temporary folder exists, so for this case the test builds
    // the expected text itself and the message field is not looked at.
    bool missingFile;
    std::string message; // empty: succeeds
    std::vector<Call> calls;
    // Installs handlers on the component itself, for failures that start in the caller's code and
    // not in the library.
    std::function<void(TGhostScript&)> handlers = nullptr;
};

class RenderRunTest : public FakeLibraryParamTest<RunCase> {};

TEST_P(RenderRunTest, EndsTheInstanceOnEveryWayOut) {
    const RunCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path =
        c.missingFile ? (dir.Path() / "gone.ps").string() : dir.Write("doc.ps", "%!PS\n");
    if (c.arrange)
        c.arrange(fakegs::State());
    if (c.handlers)
        c.handlers(gs);

    // RenderRun opens, initialises, runs and ends the instance in one call. An error still reaches
    // the caller, but only after the instance has been ended, which the checks below confirm.
    std::string message = ErrorOf([&] { RenderRun(gs, path); });
    if (c.missingFile)
        EXPECT_EQ(message, "File " + path + " does not exist.");
    else
        EXPECT_EQ(message, c.message.empty() ? "(nothing raised)" : c.message);
    EXPECT_THAT(fakegs::Calls(), ElementsAreArray(c.calls));
    EXPECT_FALSE(gs.Active());
    EXPECT_EQ(fakegs::LiveInstances(), 0);

    // The component is fit for the next run.
    fakegs::Reset();
    testsupport::TempDir next;
    // Runs on the same component object with the fake's answers reset. State left over from the
    // failed run would raise here and fail the test.
    RenderRun(gs, next.Write("next.ps", "%!PS\n"));
    EXPECT_EQ(fakegs::LiveInstances(), 0);
}

// Builds the record of a run that got past the registrations: the four opening calls followed by
// the given ones.
std::vector<Call> Whole(std::initializer_list<Call> rest) {
    std::vector<Call> calls = Registered;
    calls.insert(calls.end(), rest);
    return calls;
}

// Exit belongs to every run that attempted the init, even one whose init failed, and comes before
// DeleteInstance. A run that stopped during the registrations is deleted without Exit, and one
// that has no instance gets neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderRunTest,
    ::testing::Values(
        RunCase{"Succeeds", nullptr, false, "",
                Whole({Call::InitWithArgs, Call::RunFile, Call::Exit, Call::DeleteInstance})},
        RunCase{"FileErrorIsNoFailure",
                [](auto& f) {
                    // RenderRun does not treat an error inside the document as its own failure:
                    // RunFile's answer of false raises nothing and the ending is the usual one.
                    f.runFile = -100;
                    f.runFileExitCode = 1;
                },
                false, "",
                Whole({Call::InitWithArgs, Call::RunFile, Call::Exit, Call::DeleteInstance})},
        RunCase{"OpenFails",
                [](auto& f) { f.setPoll = -1; },
                false,
                "Impossible to assign callback poll function: -1",
                {Call::NewInstance, Call::SetStdio, Call::SetPoll, Call::DeleteInstance}},
        RunCase{"NoInstance",
                [](auto& f) { f.newInstance = -1; },
                false,
                "Impossible to open an instance of ghostscript. Error code: -1",
                {Call::NewInstance}},
        RunCase{"InitFails", [](auto& f) { f.init = -100; }, false, "ERROR: init_args: -100",
                Whole({Call::InitWithArgs, Call::Exit, Call::DeleteInstance})},
        // Refused before the library starts: nothing reads a name that is no file.
        RunCase{"FileMissing", nullptr, true, "", {}},
        RunCase{
            "HandlerFailsDuringRun",
            [](auto& f) { f.onRunFile = [] { return fakegs::StdOut("text\n") < 0 ? -100 : 0; }; },
            false, "Log is full",
            Whole({Call::InitWithArgs, Call::RunFile, Call::Exit, Call::DeleteInstance}),
            [](TGhostScript& g) {
                // The exception starts inside a library callback and must not unwind through the
                // library. StdOut answers negative instead, the fake run gives up with -100, and
                // RenderRun raises the original exception once the instance is gone. The fixture's
                // destructor checks that nothing escaped on the way.
                g.SetOnOutput([](std::string&, int) { throw platform::Exception("Log is full"); });
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The structure comments: read once per run ----------------------------------------

struct DeclaredCase {
    const char* name;
    friend void PrintTo(const DeclaredCase& c, std::ostream* os) { *os << c.name; }
    bool atEnd; // the header puts the count off to the trailer
};

class DeclaredPagesTest : public FakeLibraryParamTest<DeclaredCase> {};

// The run reads the file's comments when it prepares the file: written over after that
// (here while the interpreter starts), the run keeps the count it read; the next run reads
// the file again.
TEST_P(DeclaredPagesTest, AreReadOncePerRun) {
    const bool atEnd = GetParam().atEnd;
    // Builds a one-page document with the declared count in one of two places. For 4 and atEnd the
    // header says (atend) and the trailer holds %%Pages: 4; otherwise the header holds the count
    // and the trailer has none. The declared number deliberately differs from the single real
    // page.
    const auto document = [atEnd](int declared) {
        const std::string count = "%%Pages: " + std::to_string(declared) + "\n";
        return "%!PS-Adobe-3.0\n" + (atEnd ? std::string("%%Pages: (atend)\n") : count) +
               "%%EndComments\n%%Page: 1 1\nshowpage\n%%Trailer\n" + (atEnd ? count : "") +
               "%%EOF\n";
    };
    testsupport::TempDir dir;
    const std::string path = dir.Write("doc.ps", document(4));
    TQueueHost host;
    gs.SetDispatcher(host.Dispatcher());
    gs.SetInstances(1);
    bool rewrite = true;
    // Runs during the first run's init, after the file has been prepared and before any page
    // exists. A count read later than that would be 9 instead of 4.
    fakegs::State().onInit = [&] {
        if (rewrite)
            testsupport::WriteFile(path, document(9));
        return 0;
    };
    fakegs::Image page = fakegs::MakeImage(4, 3, 0x30804);
    fakegs::State().onRunFile = [&] {
        fakegs::DisplayOpen();
        return fakegs::DeliverPage(page) < 0 ? -100 : 0;
    };
    std::vector<int> declared;
    // Notes the declared count at the moment a page arrives, which in the first run is after the
    // file was overwritten.
    gs.SetOnPageGenerated([&](int) { declared.push_back(gs.Progress().PagesDeclared); });
    for (int run = 0; run < 2; ++run) {
        std::optional<TRunResult> result;
        ASSERT_TRUE(gs.StartRun(path, [&](const TRunResult& r) { result = r; }));
        // StartRun returns before the run is over, and the result comes through the host's queue,
        // so the test has to work that queue until it is there. The 60 seconds only keep a stuck
        // run from hanging the test.
        ASSERT_TRUE(host.RunUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        EXPECT_EQ(result->End, TRunResult::TEnd::Completed);
        // From here on the file stays as the first run left it, declaring 9.
        rewrite = false;
    }
    // The first run prepared the file with 4 and kept it; the second read the rewritten file and
    // got 9. A count kept across runs would give 4 twice, and one read again for each page would
    // give 9 twice.
    EXPECT_THAT(declared, ElementsAre(4, 9));
}

INSTANTIATE_TEST_SUITE_P(Where, DeclaredPagesTest,
                         ::testing::Values(DeclaredCase{"InTheHeader", false},
                                           DeclaredCase{"AtTheEnd", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
