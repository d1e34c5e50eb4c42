// psrender and psviewer run as programs, meeting what their environment does to them: names
// that are no file they can read, a file size limit or a full disk, the signals that ask
// them to end, and the private folders a crash leaves behind.
#include "component/FileCheck.h"
#include "component/TempDir.h"
#include "support/Compressed.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/SpecialFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Special;
namespace fs = std::filesystem;

// The exit of a program started here that could not set up what the case needs.
constexpr int CannotSetUp = 77;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a case does to the program before it starts: a file size limit, and a small disk of
// its own mounted over `SmallDisk` in a mount namespace of its own (root only).
struct TLimits {
    rlim_t FileSize = 0;
    std::string SmallDisk;
};

struct TOutcome {
    bool Exited = false; // by itself, not killed
    int ExitCode = -1;
    std::string Out, Err;
};

// One run of a program with its own temporary folder (TMPDIR) and no display.
class TProgram {
  public:
    TProgram(const std::string& program, const QStringList& args, const fs::path& tmp,
             const TLimits& limits = {})
        : FSmallDisk(limits.SmallDisk), FFileSize(limits.FileSize) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TMPDIR", QString::fromStdString(tmp.string()));
        FProcess.setProcessEnvironment(env);
        FProcess.setChildProcessModifier([this] { SetUp(); });
        FProcess.start(QString::fromStdString(program), args);
        FProcess.waitForStarted(-1);
    }
    ~TProgram() {
        if (FProcess.state() != QProcess::NotRunning) {
            FProcess.kill();
            FProcess.waitForFinished(-1);
        }
    }
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    pid_t Pid() const { return pid_t(FProcess.processId()); }

    // Waits until the program has started an interpreter's process: its run is under way.
    bool WaitForInterpreter() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end) {
            if (FProcess.state() != QProcess::Running)
                return false;
            if (HasChild())
                return true;
            QThread::msleep(10);
        }
        return false;
    }

    void Send(int signal) { kill(Pid(), signal); }

    TOutcome Finish() {
        FProcess.waitForFinished(-1);
        TOutcome outcome;
        outcome.Exited = FProcess.exitStatus() == QProcess::NormalExit;
        outcome.ExitCode = FProcess.exitCode();
        outcome.Out = FProcess.readAllStandardOutput().toStdString();
        outcome.Err = FProcess.readAllStandardError().toStdString();
        return outcome;
    }

  private:
    // In the child, between fork and exec: system calls only.
    void SetUp() const {
        if (!FSmallDisk.empty() &&
            (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", FSmallDisk.c_str(), "tmpfs", 0, "size=512k,mode=1777") != 0))
            _exit(CannotSetUp);
        if (FFileSize != 0) {
            const rlimit limit{FFileSize, FFileSize};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(CannotSetUp);
        }
    }

    bool HasChild() const {
        std::error_code ec;
        const fs::path tasks = "/proc/" + std::to_string(Pid()) + "/task";
        for (const auto& task : fs::directory_iterator(tasks, ec))
            if (!ReadFile(task.path() / "children").empty())
                return true;
        return false;
    }

    QProcess FProcess;
    std::string FSmallDisk;
    rlim_t FFileSize;
};

QStringList Args(std::initializer_list<std::string> args) {
    QStringList list;
    for (const auto& a : args)
        list << QString::fromStdString(a);
    return list;
}

// The private folders in `tmp`.
std::vector<std::string> PrivateFolders(const fs::path& tmp) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp, ec))
        if (entry.path().filename().string().starts_with("psviewer-"))
            names.push_back(entry.path().filename().string());
    return names;
}

// `pages` pages of text lines, about 100 KB of text output each.
std::string TextPages(int pages, int longPage = 0) {
    std::string ps = "%!PS\n/Helvetica findfont 8 scalefont setfont\n";
    for (int p = 1; p <= pages; ++p) {
        // The long page: a thousand lines more, over each other.
        for (int y = 0; y < (p == longPage ? 1060 : 60); ++y)
            ps += "20 " + std::to_string(800 - 12 * (y % 60)) + " moveto (page " +
                  std::to_string(p) + " line " + std::to_string(y) +
                  " the quick brown fox jumps over the dog) show\n";
        ps += "showpage\n";
    }
    return ps;
}

// A document that never ends, once it has begun: nothing but the interpreter's loop.
constexpr const char* Endless = "%!PS\n0 0 moveto 100 100 lineto stroke\n{ } loop\n";

class EnvironmentTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(Tmp()); }
    fs::path Tmp() const { return dir.Path() / "tmp"; }
    testsupport::TempDir dir;
};

// ---- Names that are no file psrender can read ----

class SpecialFileTest : public EnvironmentTest, public ::testing::WithParamInterface<Special> {};

// Refused before anything opens it, with the sentence and exit status 1, by the page run
// and the text run alike; nothing blocks on a FIFO or reads a device on and on.
TEST_P(SpecialFileTest, IsRefusedWithItsSentence) {
    const std::string path = testsupport::SpecialName(dir.Path().string(), GetParam());
    ASSERT_TRUE(testsupport::MakeSpecial(GetParam(), path,
                                         testsupport::PostScript({testsupport::PageSpec{}})));
    for (const QStringList& args : {Args({path}), Args({"--text", path})}) {
        TProgram program(PSRENDER_PATH, args, Tmp());
        const TOutcome r = program.Finish();
        EXPECT_TRUE(r.Exited) << args.join(' ').toStdString();
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_EQ(r.Err, testsupport::RefusalOf(GetParam(), path) + "\n");
        EXPECT_EQ(r.Out, "");
        EXPECT_THAT(PrivateFolders(Tmp()), ::testing::IsEmpty());
    }
}

std::string NameOf(const ::testing::TestParamInfo<Special>& info) {
    static const char* const names[] = {"Fifo",     "Socket",       "DeviceLink", "Folder",
                                        "LinkLoop", "DanglingLink", "LongName",   "Unreadable"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Names, SpecialFileTest,
                         ::testing::Values(Special::Fifo, Special::Socket, Special::DeviceLink,
                                           Special::Folder, Special::LinkLoop,
                                           Special::DanglingLink, Special::LongName,
                                           Special::Unreadable),
                         NameOf);

// ---- Limits ----

struct TLimitCase {
    const char* Name;
    bool SmallDisk;   // the private folder on a disk of 512 KB, else a file size limit
    bool Compressed;  // the document gzip-compressed
    bool Text;        // --text, else the pages written with -o onto the small disk
    const char* Said; // on stderr; %s: the document's name
};

class LimitTest : public EnvironmentTest, public ::testing::WithParamInterface<TLimitCase> {};

// A limit reached says which it is, ends with status 1 and is never a death by SIGXFSZ
// (status 153) or a silent short answer; the private folder goes.
TEST_P(LimitTest, SaysWhichLimitWasReached) {
    const TLimitCase& c = GetParam();
    // The text device writes a file a page: page 10's alone passes the limits.
    const std::string plain = TextPages(20, 10);
    const std::string file = c.Compressed ? dir.Write("doc.ps.gz", testsupport::Gzip(plain))
                                          : dir.Write("doc.ps", plain);
    TLimits limits;
    fs::path tmp = Tmp();
    QStringList args;
    if (c.Text)
        args << "--text";
    if (c.SmallDisk) {
        limits.SmallDisk = (dir.Path() / "disk").string();
        fs::create_directories(limits.SmallDisk);
        if (c.Text)
            tmp = limits.SmallDisk;
        else
            args << "-o" << QString::fromStdString(limits.SmallDisk);
    } else {
        limits.FileSize = c.Compressed ? 64 << 10 : 256 << 10;
    }
    args << QString::fromStdString(file);
    TProgram program(PSRENDER_PATH, args, tmp, limits);
    const TOutcome r = program.Finish();
    if (r.ExitCode == CannotSetUp)
        GTEST_SKIP() << "a small disk of its own needs root (a mount namespace)";
    ASSERT_TRUE(r.Exited);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    char said[512];
    std::snprintf(said, sizeof said, c.Said, file.c_str());
    EXPECT_THAT(r.Err, HasSubstr(said));
    EXPECT_THAT(r.Out, Not(HasSubstr("--- page 20 ---")));
    EXPECT_THAT(PrivateFolders(Tmp()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(
        TLimitCase{"TextUnderTheFileSizeLimit", false, false, true,
                   "The text could not be read: the file size limit was reached"},
        TLimitCase{"TextOnAFullDisk", true, false, true,
                   "The text could not be read: no space left in the temporary folder"},
        TLimitCase{"UnpackingUnderTheFileSizeLimit", false, true, false,
                   "Cannot unpack %s: the file size limit was reached. It is not opened."},
        TLimitCase{"TextOfACompressedFileUnderTheFileSizeLimit", false, true, true,
                   "Cannot unpack %s: the file size limit was reached. It is not opened."},
        TLimitCase{"PagesOntoAFullDisk", true, false, false, "No space left on device"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A page whose memory would pass the file size limit is kept blank and the run goes on: the
// other pages are kept and written, the run says why that page is blank, and the status
// is 1.
TEST_F(EnvironmentTest, APageRunStoppedByTheFileSizeLimitKeepsItsPages) {
    std::vector<testsupport::PageSpec> pages(3, testsupport::PageSpec{200, 100});
    pages.push_back(testsupport::PageSpec{2000, 2000}); // 13 MB of pixels at 75 dpi
    pages.push_back(testsupport::PageSpec{200, 100});
    const std::string file = dir.Write("grows.ps", testsupport::PostScript(pages));
    const fs::path out = dir.Path() / "out";
    TLimits limits;
    limits.FileSize = 4 << 20;
    TProgram program(PSRENDER_PATH, Args({"-j", "1", "-o", out.string(), file}), Tmp(), limits);
    const TOutcome r = program.Finish();
    ASSERT_TRUE(r.Exited);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_THAT(r.Err, HasSubstr("Page 4 could not be drawn: the file size limit (4 MB) is in "
                                 "force, and the memory a page is drawn in counts against it."));
    EXPECT_TRUE(fs::exists(out / "page-0003.ppm"));
    EXPECT_TRUE(fs::exists(out / "page-0005.ppm"));
    EXPECT_THAT(PrivateFolders(Tmp()), ::testing::IsEmpty());
}

// The interpreter that cannot start under a file size limit (its first page's memory is a
// file of its own) says that limit; without one the message stays the library's code.
TEST_F(EnvironmentTest, AStartThatFailsUnderAFileSizeLimitSaysIt) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    if (before.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(StartFailureMessage(-100), "ERROR: init_args: -100");
    }
    for (const auto& [bytes, said] : {std::pair<rlim_t, std::string>{1 << 20, "1 MB"},
                                      std::pair<rlim_t, std::string>{256 << 10, "256 KB"}}) {
        const rlimit limit{bytes, before.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const std::string message = StartFailureMessage(-100);
        setrlimit(RLIMIT_FSIZE, &before);
        EXPECT_EQ(message, "ERROR: init_args: -100: the file size limit (" + said +
                               ") is in force, and the memory a page is drawn in counts "
                               "against it.");
    }
}

// ---- Signals ----

struct TSignalCase {
    const char* Name;
    bool Viewer; // psviewer, else psrender
    bool Text;   // psrender --text
    int Signal;
};

class SignalTest : public EnvironmentTest, public ::testing::WithParamInterface<TSignalCase> {};

// A request to end while a run is under way ends the program as its own quit does: the
// run stopped, status 128 + the signal, the private folder gone.
TEST_P(SignalTest, EndsCleanly) {
    const TSignalCase& c = GetParam();
    const std::string file = dir.Write("endless.ps", Endless);
    QStringList args;
    if (c.Text)
        args << "--text";
    args << QString::fromStdString(file);
    TProgram program(c.Viewer ? PSVIEWER_PATH : PSRENDER_PATH, args, Tmp());
    ASSERT_TRUE(program.WaitForInterpreter());
    ASSERT_EQ(PrivateFolders(Tmp()).size(), 1u);
    program.Send(c.Signal);
    const TOutcome r = program.Finish();
    ASSERT_TRUE(r.Exited) << r.Err;
    EXPECT_EQ(r.ExitCode, 128 + c.Signal) << r.Err;
    EXPECT_THAT(PrivateFolders(Tmp()), ::testing::IsEmpty());
    if (!c.Viewer) {
        EXPECT_THAT(r.Err, HasSubstr("psrender: ended by signal " + std::to_string(c.Signal)));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(TSignalCase{"PsRenderTerm", false, false, SIGTERM},
                                           TSignalCase{"PsRenderInt", false, false, SIGINT},
                                           TSignalCase{"PsRenderHup", false, false, SIGHUP},
                                           TSignalCase{"PsRenderTextTerm", false, true, SIGTERM},
                                           TSignalCase{"PsRenderTextInt", false, true, SIGINT},
                                           TSignalCase{"ViewerTerm", true, false, SIGTERM},
                                           TSignalCase{"ViewerInt", true, false, SIGINT},
                                           TSignalCase{"ViewerHup", true, false, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Folders left behind ----

// The id of a process that has ended.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

struct TFolderCase {
    const char* Name;
    const char* Folder; // its name in the temporary folder
    mode_t Mode;
    bool OwnerEnded; // the pid file names an ended process, else a running one
    bool OwnerFile;  // there is a pid file
    bool LinkToIt;   // the name is a link to such a folder elsewhere
    bool Removed;
};

class LeftBehindTest : public EnvironmentTest, public ::testing::WithParamInterface<TFolderCase> {};

// Only a folder that is ours by name, owner and mode, whose process has ended, is removed;
// what it holds goes with it, and nothing a link leads to.
TEST_P(LeftBehindTest, RemovesOnlyFoldersOfEndedProcesses) {
    const TFolderCase& c = GetParam();
    const fs::path real = c.LinkToIt ? dir.Path() / "elsewhere" : Tmp() / c.Folder;
    fs::create_directories(real / "inside");
    std::ofstream(real / "inside" / "scratch") << "x";
    if (c.OwnerFile)
        std::ofstream(real / OwnerFileName) << (c.OwnerEnded ? EndedPid() : getppid()) << "\n";
    ASSERT_EQ(chmod(real.c_str(), c.Mode), 0);
    if (c.LinkToIt)
        fs::create_directory_symlink(real, Tmp() / c.Folder);

    const std::vector<std::string> removed = RemoveLeftBehindFolders(Tmp().string());
    EXPECT_EQ(fs::exists(fs::symlink_status(Tmp() / c.Folder)), !c.Removed);
    EXPECT_EQ(removed.size(), c.Removed ? 1u : 0u);
    EXPECT_TRUE(c.Removed || fs::exists(real / "inside" / "scratch"));
    chmod(real.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LeftBehindTest,
    ::testing::Values(
        TFolderCase{"OfAnEndedProcess", "psviewer-AbC123", 0700, true, true, false, true},
        TFolderCase{"OfARunningProcess", "psviewer-AbC123", 0700, false, true, false, false},
        TFolderCase{"WithoutAnOwner", "psviewer-AbC123", 0700, true, false, false, false},
        TFolderCase{"OpenToOthers", "psviewer-AbC123", 0755, true, true, false, false},
        TFolderCase{"NamedOtherwise", "psviewer-AbC1234", 0700, true, true, false, false},
        TFolderCase{"ALinkToOne", "psviewer-AbC123", 0700, true, true, true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// After a crash (SIGKILL: nothing of the program runs) its folder stays; the next start
// removes it, and leaves a folder whose process still runs.
TEST_F(EnvironmentTest, TheNextStartRemovesTheFolderOfACrashedOne) {
    const std::string endless = dir.Write("endless.ps", Endless);
    std::vector<std::string> crashed;
    {
        TProgram program(PSRENDER_PATH, Args({endless}), Tmp());
        ASSERT_TRUE(program.WaitForInterpreter());
        program.Send(SIGKILL);
        const TOutcome r = program.Finish();
        ASSERT_FALSE(r.Exited);
        crashed = PrivateFolders(Tmp());
        ASSERT_EQ(crashed.size(), 1u);
    }
    const fs::path running = Tmp() / "psviewer-Runs01";
    fs::create_directories(running);
    fs::permissions(running, fs::perms::owner_all);
    std::ofstream(running / OwnerFileName) << getpid() << "\n";

    const std::string good =
        dir.Write("good.ps", testsupport::PostScript({testsupport::PageSpec{200, 100}}));
    TProgram next(PSRENDER_PATH, Args({good}), Tmp());
    const TOutcome r = next.Finish();
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_THAT(PrivateFolders(Tmp()), ::testing::ElementsAre("psviewer-Runs01"));
}

} // namespace
