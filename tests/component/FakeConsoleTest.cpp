// The console bridge and errors raised inside callbacks, against the fake library.
#include "support/Errors.h"
#include "support/FakeLibraryTest.h"
#include "support/Files.h"
#include "support/Fixtures.h"

#include "platform/Exception.h"

#include <cstring>

namespace {

using fakegs::Call;
using ::testing::ElementsAre;
using testsupport::ErrorOf;
using namespace std::string_literals;

// Opening the instance is enough for the fake to reach the component's stream callbacks, so these
// tests call them directly and never initialise the interpreter or run a file.
class ConsoleTest : public FakeLibraryTest {
  protected:
    ConsoleTest() { gs.OpenInstance(); }
};

// The handler is told of the request but cannot answer it: what it puts in Value is dropped, and
// the library is given 0, the end of input.
TEST_F(ConsoleTest, StdInAnswersEndOfInputWhateverTheHandlerDoes) {
    std::string seen;
    int seenLen = -1;
    gs.SetOnInput([&](std::string& Value, int len) {
        seen = Value;
        seenLen = len;
        // These 17 characters would not fit the 8-byte buffer, so copying them back would also
        // write past its end.
        Value = "typed by the user";
    });
    // The zero at index 3 ends the text the handler gets, and the z bytes behind it show up any
    // write further along.
    char buffer[8] = {'a', 'b', 'c', 0, 'z', 'z', 'z', 'z'};
    EXPECT_EQ(fakegs::StdIn(buffer, 8), 0);
    EXPECT_EQ(seen, "abc");
    // The length is the buffer's size, not that of the text: 8, though only "abc" was passed on.
    EXPECT_EQ(seenLen, 8);
    // memcmp goes on past the zero byte, where a string comparison would stop and miss a change to
    // the z bytes.
    EXPECT_EQ(std::memcmp(buffer, "abc\0zzzz", 8), 0) << "the handler's text reached the buffer";

    // No zero byte: at most len bytes are read.
    char full[4] = {'w', 'x', 'y', 'z'};
    // Two of the four bytes are announced, so a "y" in the text would betray a read past the
    // count.
    EXPECT_EQ(fakegs::StdIn(full, 2), 0);
    EXPECT_EQ(seen, "wx");
}

TEST_F(ConsoleTest, StdInWithoutHandler) {
    char buffer[2] = {0, 0};
    EXPECT_EQ(fakegs::StdIn(buffer, 1), 0);
}

// One text sent through both output streams. The two answers have a column each because a handler
// that shortens the text changes the count for stdout but not for stderr.
struct TransferCase {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
    // would show the struct as raw bytes.
    friend void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }
    // A std::string, so that a zero byte counts as text. The ZeroByte row needs its s suffix for
    // this: from a plain literal the string would end after "ab".
    std::string text;
    std::function<void(std::string&)> handler; // null: no handler assigned
    // The smaller of the text's length and what the handler leaves: 5 bytes cut to 2 answer 2,
    // while 5 bytes grown to 9 still answer 5.
    int stdoutAnswer;
    int stderrAnswer;
};

// The parameter comes through WithParamInterface because ConsoleTest already brings in the
// GoogleTest fixture base, which TestWithParam would add a second time.
class ConsoleTransferTest : public ConsoleTest,
                            public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ConsoleTransferTest, StdOut) {
    const TransferCase& c = GetParam();
    std::string seen;
    // No real length is -1, so in the Empty row, where the text seen would match anyway, a length
    // of 0 proves that the handler was called.
    int seenLen = -1;
    if (c.handler)
        gs.SetOnOutput([&](std::string& Value, int len) {
            // Copied before the row's handler runs, since that may change Value in place.
            seen = Value;
            seenLen = len;
            c.handler(Value);
        });
    EXPECT_EQ(fakegs::StdOut(c.text), c.stdoutAnswer);
    if (c.handler) {
        EXPECT_EQ(seen, c.text); // every byte, zero bytes too
        EXPECT_EQ(seenLen, int(c.text.size()));
    }
}

// The whole count, always: answering less makes the library abandon the job.
TEST_P(ConsoleTransferTest, StdErr) {
    const TransferCase& c = GetParam();
    std::string seen;
    int seenLen = -1;
    if (c.handler)
        gs.SetOnError([&](std::string& Value, int len) {
            // Taken before the handler's change here too, so the comparison below is with what the
            // library sent.
            seen = Value;
            seenLen = len;
            c.handler(Value);
        });
    EXPECT_EQ(fakegs::StdErr(c.text), c.stderrAnswer);
    if (c.handler) {
        EXPECT_EQ(seen, c.text);
        EXPECT_EQ(seenLen, int(c.text.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleTransferTest,
    ::testing::Values(
        TransferCase{"LineFeed", "ab\ncd", [](std::string&) {}, 5, 5},
        TransferCase{"NoHandler", "ab\ncd", nullptr, 5, 5},
        TransferCase{"ZeroByte", "ab\0cd"s, [](std::string&) {}, 5, 5},
        TransferCase{"HandlerShortens", "ab\ncd", [](std::string& v) { v.resize(2); }, 2, 5},
        TransferCase{"HandlerLengthens", "ab\ncd", [](std::string& v) { v += "more"; }, 5, 5},
        TransferCase{"Empty", "", [](std::string&) {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each component serves its own handlers: what one is told never reaches another's runs.
TEST_F(FakeLibraryTest, EachComponentServesItsOwnHandlers) {
    // Lives beside the fixture's gs, and both have their handlers set before either is opened.
    // Handlers kept in one shared place would send the first run's text to this component, which
    // was set up last.
    TGhostScript other;
    std::vector<std::string> mine, others;
    gs.SetOnOutput([&](std::string& v, int) { mine.push_back(v); });
    // The prefix tells the two streams apart, as both write to the same list.
    gs.SetOnError([&](std::string& v, int) { mine.push_back("err " + v); });
    other.SetOnOutput([&](std::string& v, int) { others.push_back(v); });
    other.SetOnError([&](std::string& v, int) { others.push_back("err " + v); });
    EXPECT_FALSE(other.OnInput());

    gs.OpenInstance();
    fakegs::StdOut("to mine");
    fakegs::StdErr("to mine");
    gs.CloseInstance();
    other.OpenInstance();
    fakegs::StdOut("to the other");
    char buffer[] = "?";
    EXPECT_EQ(fakegs::StdIn(buffer, 1), 0); // no input handler: the end of input
    other.CloseInstance();

    EXPECT_THAT(mine, ElementsAre("to mine", "err to mine"));
    EXPECT_THAT(others, ElementsAre("to the other"));
}

// --- Errors raised inside callbacks ----------------------------------------------------

enum class Source { StdOut, StdErr, StdIn, Page };
// Chooses which library call the error arises in, and so whether InitInstance or RunFile has to
// pass it on.
enum class During { Init, Run };

struct ThrowCase {
    const char* name;
    friend void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }
    Source source;
    During during;
    bool platformError; // platform::Exception, else a standard library error
};

// Pairs a handler that throws with a script for the fake library that triggers it. The script
// notes in answer and returned what the library's side saw, while each test looks at what reaches
// the caller.
class CallbackErrorTest : public FakeLibraryParamTest<ThrowCase> {
  protected:
    // Call this before the instance is initialised, as the Init rows fire during that very call.
    void ArrangeThrow(const ThrowCase& c, const std::string& message) {
        // Captures by value, because the handlers that hold it run after this method has returned.
        auto raise = [platformError = c.platformError, message] {
            if (platformError)
                throw platform::Exception(message);
            throw std::runtime_error(message);
        };
        switch (c.source) {
        case Source::StdOut:
            gs.SetOnOutput([=](std::string&, int) { raise(); });
            break;
        case Source::StdErr:
            gs.SetOnError([=](std::string&, int) { raise(); });
            break;
        case Source::StdIn:
            gs.SetOnInput([=](std::string&, int) { raise(); });
            break;
        case Source::Page:
            gs.SetOnPageGenerated([=](int) { raise(); });
            break;
        }
        // The library: one transfer of the kind, then, seeing a failure, it stops the job.
        auto script = [this, source = c.source] {
            switch (source) {
            case Source::StdOut:
                answer = fakegs::StdOut("Loading font\n");
                break;
            case Source::StdErr:
                answer = fakegs::StdErr("Error\n");
                break;
            case Source::StdIn: {
                char buffer[2] = {0, 0};
                answer = fakegs::StdIn(buffer, 1);
                break;
            }
            case Source::Page: {
                fakegs::DisplayOpen();
                answer = fakegs::DeliverPage(image);
                break;
            }
            }
            // Reached only if the callback returned normally; an exception that escaped through
            // the library would leave this false.
            returned = true;
            // A negative answer makes the whole library call fail, as a stopped job does; a count
            // or 0 lets it succeed.
            return answer < 0 ? -100 : 0;
        };
        if (c.during == During::Init)
            fakegs::State().onInit = script;
        else
            fakegs::State().onRunFile = script;
    }

    // A member, not a local of ArrangeThrow, because the script delivers it later.
    fakegs::Image image = fakegs::MakeImage(5, 3, 0x30804);
    int answer = 0;
    bool returned = false;
};

TEST_P(CallbackErrorTest, ReachesTheCallerAfterTheLibraryReturned) {
    const ThrowCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.Write("doc.ps", "%!PS\n");
    ArrangeThrow(c, "Handler failed: " + std::string(c.name));

    gs.OpenInstance();
    std::string message;
    bool platformError = false;
    try {
        // In the Init rows this call raises, and RunFile is skipped; in the Run rows it passes and
        // the next call meets the error.
        gs.InitInstance();
        gs.RunFile(path, true);
        message = "(nothing raised)";
    } catch (const platform::Exception& e) {
        // Set only here, so a standard error leaves it false and a change of type on the way shows
        // up against the row.
        platformError = true;
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (c.source == Source::Page) {
        // A page that could not be shown is no reason to end the job: the run goes on, and
        // RenderRun reports the error once the run is over (below).
        EXPECT_EQ(message, "(nothing raised)");
        EXPECT_EQ(answer, 0) << "the page ended the job";
    } else {
        EXPECT_EQ(message, "Handler failed: " + std::string(c.name));
        EXPECT_EQ(platformError, c.platformError) << "the error was not passed on unchanged";
        // The answer that stops the job, not an exception into the library.
        EXPECT_EQ(answer, -1);
    }
    EXPECT_TRUE(returned);
    // Nothing follows the failing call: after a failed initialisation no file is run, and the
    // instance is not ended behind the caller's back.
    EXPECT_EQ(fakegs::Calls().back(),
              c.during == During::Init ? Call::InitWithArgs : Call::RunFile);
}

// The same errors through RenderRun, which owns the instance from start to end. Here a page's
// error is raised like the others, but only after the instance has been ended.
TEST_P(CallbackErrorTest, RenderRunEndsTheInstanceAndRaisesTheMessage) {
    const ThrowCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.Write("doc.ps", "%!PS\n");
    ArrangeThrow(c, "Handler failed");

    EXPECT_EQ(ErrorOf([&] { RenderRun(gs, path); }), "Handler failed");
    std::vector<Call> calls = {Call::NewInstance, Call::SetStdio, Call::SetPoll,
                               Call::SetDisplayCallback, Call::InitWithArgs};
    // An error during initialisation means the file is never run, yet the exit and the deletion
    // below are expected in both cases.
    if (c.during == During::Run)
        calls.push_back(Call::RunFile);
    calls.insert(calls.end(), {Call::Exit, Call::DeleteInstance});
    EXPECT_THAT(fakegs::Calls(), ::testing::ElementsAreArray(calls));
    EXPECT_EQ(fakegs::LiveInstances(), 0);

    // The error is not raised again by the next, clean run.
    gs.SetOnOutput(nullptr);
    // The fake keeps its script, so the same transfer takes place again. With no handler left to
    // throw, any error raised now could only be one kept from the first run.
    gs.SetOnError(nullptr);
    gs.SetOnInput(nullptr);
    gs.SetOnPageGenerated(nullptr);
    EXPECT_EQ(ErrorOf([&] { RenderRun(gs, path); }), "(nothing raised)");
}

// Page errors arise only during the run. Both exception types are tried on a page and on a stream,
// as the type must survive the way through the library.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackErrorTest,
    ::testing::Values(ThrowCase{"StdOutDuringInit", Source::StdOut, During::Init, true},
                      ThrowCase{"StdOutDuringRun", Source::StdOut, During::Run, true},
                      ThrowCase{"StdErrDuringRun", Source::StdErr, During::Run, true},
                      ThrowCase{"StdInDuringRun", Source::StdIn, During::Run, true},
                      ThrowCase{"PageDuringRun", Source::Page, During::Run, true},
                      ThrowCase{"StandardErrorFromPage", Source::Page, During::Run, false},
                      ThrowCase{"StandardErrorFromStdOut", Source::StdOut, During::Init, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Of several errors in one library call the first is the one the user sees.
TEST_F(FakeLibraryTest, TheFirstCallbackErrorWins) {
    testsupport::TempDir dir;
    const std::string path = dir.Write("doc.ps", "%!PS\n");
    gs.SetOnOutput([](std::string&, int) { throw platform::Exception("first"); });
    gs.SetOnError([](std::string&, int) { throw platform::Exception("second"); });
    // Ignores the first answer and goes on to the second stream, so two errors are pending when
    // the library returns.
    fakegs::State().onRunFile = [] {
        fakegs::StdOut("a");
        fakegs::StdErr("b");
        return -100;
    };
    gs.OpenInstance();
    gs.InitInstance();
    // Both handlers have thrown by now; the later error must not replace the one already held.
    EXPECT_EQ(ErrorOf([&] { gs.RunFile(path, true); }), "first");
}

} // namespace
