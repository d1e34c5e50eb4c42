// The library's entry points as the program sees them, each instance held by a child
// process of its own (psv-interpreter). A call is sent to the child, and the child's
// callbacks are served on the calling thread until the call returns, so the program's
// callbacks run where and in the order they ran with the library in this process. Pages
// come as shared memory the child draws in; nothing of a page is copied.
#include "Remote.h"

#include "PagePool.h"
#include "Wire.h"
#include "component/gsapi.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace interp {

class THold {
  public:
    THold() : FFree(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~THold() {
        if (FFree >= 0)
            close(FFree);
    }
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

    void Set(bool held) {
        std::lock_guard lock(FMutex);
        if (held == FHeld)
            return;
        FHeld = held;
        for (const pid_t pid : FPids)
            kill(pid, held ? SIGSTOP : SIGCONT);
        std::uint64_t count = 1;
        if (held) [[maybe_unused]]
            const auto taken = read(FFree, &count, sizeof count);
        else [[maybe_unused]]
            const auto told = write(FFree, &count, sizeof count);
    }
    // Readable while the hold is off.
    int FreeFd() const { return FFree; }
    void Join(pid_t pid) {
        std::lock_guard lock(FMutex);
        FPids.push_back(pid);
        if (FHeld)
            kill(pid, SIGSTOP);
    }
    // Before the process is reaped, so that no signal of ours reaches a process that took its
    // number since. `wake`: it is to end by itself, which a stopped process cannot.
    void Leave(pid_t pid, bool wake) {
        std::lock_guard lock(FMutex);
        std::erase(FPids, pid);
        if (FHeld && wake)
            kill(pid, SIGCONT);
    }

  private:
    std::mutex FMutex;
    bool FHeld = false;
    std::vector<pid_t> FPids;
    const int FFree;
};

} // namespace interp

namespace {

using wire::TKind;
using wire::TMessage;
using wire::TReader;

constexpr int AllLayers = 7;
constexpr std::uint64_t MaxBlock = std::uint64_t(16) << 30;

// A suite run as on a machine that lacks some layers: PSV_TEST_LAYERS holds the mask.
int LayersAtStart() {
    const char* mask = std::getenv("PSV_TEST_LAYERS");
    return mask && *mask ? int(std::strtol(mask, nullptr, 10)) & AllLayers : AllLayers;
}

// Test switches, set before any instance starts.
struct TSettings {
    std::mutex Mutex;
    std::string Helper;
    int Layers = LayersAtStart();
    std::uint64_t MemoryCap = 0;
};

TSettings& Settings() {
    static TSettings settings;
    return settings;
}

std::atomic<bool> MissingTold{false};

std::string HelperPath() {
    {
        TSettings& s = Settings();
        std::lock_guard lock(s.Mutex);
        if (!s.Helper.empty())
            return s.Helper;
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (const auto& candidate :
         {self / "psv-interpreter", self / ".." / "libexec" / "psviewer" / "psv-interpreter"})
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    return (self / "psv-interpreter").string();
}

int Layers() {
    TSettings& s = Settings();
    std::lock_guard lock(s.Mutex);
    return s.Layers;
}

// What of the program's environment a child sees: the library's own settings (people set
// their paper size in GS_OPTIONS), the language, the sanitizers' options. Its temporary
// folder comes with its confinement.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("GS_") || entry.starts_with("LANG") || entry.starts_with("LC_") ||
            entry.starts_with("TZ=") || entry.find("SAN_OPTIONS=") != std::string_view::npos)
            env.emplace_back(entry);
    }
    return env;
}

std::string Describe(int status) {
    if (WIFSIGNALED(status)) {
        std::string name = strsignal(WTERMSIG(status));
        if (!name.empty())
            name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
        return "signal " + std::to_string(WTERMSIG(status)) + ", " + name;
    }
    // It ended the connection itself, mid-call.
    if (WIFEXITED(status))
        return "it closed the connection and exited with code " +
               std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// A process started and waiting for its Init, not yet an instance's.
struct TStarted {
    pid_t Pid = 0;
    std::shared_ptr<wire::TChannel> Channel;
    std::string Helper; // the program it runs
};

// Starts `helper` with the connection as its descriptor 3 and nothing else of ours; an
// errno value when it could not be started.
int StartProcess(const std::string& helper, TStarted& started) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    started.Channel = std::make_shared<wire::TChannel>(pair[0]);
    started.Helper = helper;
    // The document's files come with Init.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "psv-interpreter", option = "--child", parent = std::to_string(getpid());
    char* argv[] = {name.data(), option.data(), parent.data(), nullptr};
    const int error =
        posix_spawn(&started.Pid, helper.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (error != 0)
        started = {};
    return error;
}

void EndProcess(TStarted& started) {
    if (started.Pid > 0) {
        kill(started.Pid, SIGKILL);
        while (waitpid(started.Pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    started = {};
}

// Processes started ahead of the instances that take them, each holding nothing of a
// document until an instance sends it its Init. They are started on a thread of their own
// that lives as long as the program: a child's parent-death signal follows the thread that
// started it, and an instance may be made on any thread. At the program's end those left
// are ended; had the program died, each would see its connection close and end.
class TAhead {
  public:
    ~TAhead() {
        {
            std::lock_guard lock(FMutex);
            FEnding = true;
        }
        FChanged.notify_all();
        if (FStarter && FOwner == getpid()) {
            FStarter->join();
            delete FStarter;
        }
        EndAll();
    }
    void Start(int count) {
        {
            std::lock_guard lock(FMutex);
            // A copy of the program made by fork has no starter thread of its own yet.
            if (!FStarter || FOwner != getpid()) {
                FStarter = new std::thread([this] { Starting(); }); // never destroyed in a copy
                FOwner = getpid();
            }
            FWanted = std::max(FWanted, count);
        }
        FChanged.notify_all();
    }
    // One that runs `helper`, if one is there; the request is served either way.
    bool Take(const std::string& helper, TStarted& taken) {
        std::lock_guard lock(FMutex);
        if (FWanted > 0)
            --FWanted;
        for (auto it = FWaiting.begin(); it != FWaiting.end(); ++it)
            if (it->Helper == helper) {
                taken = std::move(*it);
                FWaiting.erase(it);
                return true;
            }
        return false;
    }
    void EndAll() {
        std::vector<TStarted> left;
        {
            std::unique_lock lock(FMutex);
            FWanted = 0;
            ++FGeneration;
            // One being started is ended by the starter before it goes on.
            FChanged.wait(lock, [this] { return !FSpawning; });
            left.swap(FWaiting);
        }
        for (TStarted& started : left)
            EndProcess(started);
    }
    std::vector<int> Pids(int count) {
        std::unique_lock lock(FMutex);
        FChanged.wait(lock, [&] { return int(FWaiting.size()) >= count || FFailed; });
        std::vector<int> pids;
        for (const TStarted& started : FWaiting)
            pids.push_back(started.Pid);
        return pids;
    }

  private:
    void Starting() {
        platform::NameThisThread("psv-start");
        std::unique_lock lock(FMutex);
        for (;;) {
            FChanged.wait(lock, [this] { return FEnding || int(FWaiting.size()) < FWanted; });
            if (FEnding)
                return;
            const int generation = FGeneration;
            FSpawning = true;
            lock.unlock();
            TStarted started;
            const bool ok = StartProcess(HelperPath(), started) == 0;
            lock.lock();
            if (!ok) {
                // The instance will say why when it starts its own.
                FFailed = true;
                FWanted = 0;
            } else if (generation != FGeneration || FEnding)
                EndProcess(started); // ended or taken meanwhile: no longer wanted
            else
                FWaiting.push_back(std::move(started));
            FSpawning = false;
            FChanged.notify_all();
        }
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TStarted> FWaiting;
    int FWanted = 0;
    int FGeneration = 0;
    bool FFailed = false;
    bool FEnding = false;
    bool FSpawning = false;
    std::thread* FStarter = nullptr;
    pid_t FOwner = 0;
};

TAhead& Ahead() {
    static TAhead ahead;
    return ahead;
}

// The buffers a process has drawn in. They go back to the pool only once it has ended,
// since until then it can still write into them.
class TLease {
  public:
    TLease(std::shared_ptr<interp::TPagePool> pool, std::string tenant)
        : FPool(std::move(pool)), FTenant(std::move(tenant)) {}
    ~TLease() { Ended(); }
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;

    // A buffer the process let go of first: it had it already. Else one of the pool's.
    interp::TPageMemory Take(std::size_t length) {
        {
            std::lock_guard lock(FMutex);
            auto best = FWaiting.end();
            for (auto it = FWaiting.begin(); it != FWaiting.end(); ++it)
                if (it->Length >= length && (best == FWaiting.end() || it->Length < best->Length))
                    best = it;
            if (best != FWaiting.end()) {
                const interp::TPageMemory memory = *best;
                FWaiting.erase(best);
                return memory;
            }
        }
        return FPool ? FPool->Take(length, FTenant) : interp::NewPageMemory(length);
    }
    // From whichever thread lets go of a buffer last.
    void Return(interp::TPageMemory memory) {
        {
            std::lock_guard lock(FMutex);
            if (!FEnded) {
                FWaiting.push_back(memory);
                return;
            }
        }
        GiveBack(memory);
    }
    // The process is gone: nothing can write into its buffers any more.
    void Ended() {
        std::vector<interp::TPageMemory> waiting;
        {
            std::lock_guard lock(FMutex);
            FEnded = true;
            waiting.swap(FWaiting);
        }
        for (interp::TPageMemory& memory : waiting)
            GiveBack(memory);
    }

  private:
    void GiveBack(interp::TPageMemory& memory) {
        if (FPool)
            FPool->Give(memory, FTenant);
        else
            interp::ReleasePageMemory(memory);
    }

    const std::shared_ptr<interp::TPagePool> FPool;
    const std::string FTenant;
    std::mutex FMutex;
    bool FEnded = false;
    std::vector<interp::TPageMemory> FWaiting;
};

// A buffer of the child's, mapped here; back to its lease when the last holder lets go (the
// store's coding thread may still read a page the child has long freed). `length` is what
// the child asked for, at most the buffer's.
struct TMapping {
    const std::uint8_t* at = nullptr;
    std::size_t length = 0;
    TMapping(interp::TPageMemory memory, std::size_t asked, std::shared_ptr<TLease> lease)
        : at(memory.At), length(asked), FMemory(memory), FLease(std::move(lease)) {}
    ~TMapping() { FLease->Return(FMemory); }
    TMapping(const TMapping&) = delete;
    TMapping& operator=(const TMapping&) = delete;
    bool Holds(const std::uint8_t* p) const { return p >= at && p < at + length; }

  private:
    interp::TPageMemory FMemory;
    std::shared_ptr<TLease> FLease;
};

struct TBlock {
    std::shared_ptr<const TMapping> buffer[2];
};

// Buffers a child may hold at once: two for each page size it draws at, and to spare.
constexpr int MaxBuffers = 8;

class TRemote {
  public:
    explicit TRemote(void* caller) : FCaller(caller) {}
    ~TRemote() { End(); }
    TRemote(const TRemote&) = delete;
    TRemote& operator=(const TRemote&) = delete;

    int (*StdIn)(void*, char*, int) = nullptr;
    int (*StdOut)(void*, const char*, int) = nullptr;
    int (*StdErr)(void*, const char*, int) = nullptr;
    display_callback* Display = nullptr;
    interp::TAccess Access;
    std::shared_ptr<interp::TPagePool> Pool;
    std::string Tenant;
    int StopFd = -1;
    bool OutputAnswered = true;
    bool InputAnswered = true;
    std::string DeathText;
    std::string StartText;
    std::string Summary;
    std::string Missing;
    bool CapReached = false;

    // Starts the process, which waits for its confinement and arguments; a failure is kept
    // for Init to report.
    void Start();
    int Init(std::vector<std::string> args);
    // During display_page: the finished page's buffer, kept from the child until the last
    // holder lets go; null when it cannot be lent (a copypage, no buffer, lent already).
    std::shared_ptr<const void> Borrow();
    int Call(const TMessage& request, int* exitCode);
    int Exit();
    pid_t Pid() const { return FPid; }
    void Join(std::shared_ptr<interp::THold> hold);

  private:
    bool Spawn();
    // Serves the child until it returns; answers the call's code.
    int Serve(int* exitCode);
    // A message from the child; false when it broke the protocol.
    bool Handle(TMessage& message);
    bool Answer(std::int64_t code, std::string_view bytes = {});
    // False once the child is gone (noted: the call ends as a lost connection).
    bool Send(const TMessage& message);
    // A buffer for the child to draw in, sent as the answer.
    bool Lend(TMessage& message);
    int BuffersHeld() const;
    const std::uint8_t* ImageAt(int block, int buffer, std::uint64_t offset, int raster,
                                int height) const;
    enum class TWoken { Readable, Stopped };
    // Waits until `fd` can be read or the stop event is signalled; a wait that fails counts
    // as a stop, as nothing can be waited for any more.
    TWoken WaitFor(int fd) const;
    void Kill();
    void Lost();
    // Out of its hold, before it is reaped; `wake` when it is to end by itself.
    void LetGo(bool wake);
    // The process is gone: its buffers may go back to the pool.
    void Ended();
    void End();
    void UnmapAll();

    void* FCaller;
    pid_t FPid = 0;
    std::shared_ptr<wire::TChannel> FChannel;
    std::shared_ptr<interp::THold> FHold;
    bool FOver = false; // killed, lost or quit: every call fails at once
    bool FInitSent = false;
    bool FGone = false; // a message could not be sent: the child closed its end
    std::shared_ptr<TLease> FLease;
    std::uint64_t FPageBytes = 0; // the rows of the largest page size accepted
    std::map<int, TBlock> FBlocks;
    // The shape of the last display_size, to hand the library's buffer again with a page.
    int FWidth = 0, FHeight = 0, FRaster = 0;
    unsigned int FFormat = 0;
    int FBlock = -1;
    std::uint64_t FOffset = 0;
    std::shared_ptr<const TMapping> FLendable; // the page's buffer during display_page
    int FLendBlock = -1, FLendBuffer = 0;
    bool FLent = false;
    const std::uint8_t* FImage = nullptr;
};

bool TRemote::Spawn() {
    const std::string helper = HelperPath();
    TStarted started;
    if (Ahead().Take(helper, started)) {
        // Started at the usual priority; one made on a thread of a lower one (the text run)
        // takes that, as a process it started itself would have.
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        if (errno == 0 && nice > getpriority(PRIO_PROCESS, id_t(started.Pid)))
            setpriority(PRIO_PROCESS, id_t(started.Pid), nice);
    } else if (const int error = StartProcess(helper, started); error != 0) {
        StartText = helper + ": " + std::strerror(error);
        return false;
    }
    FPid = started.Pid;
    FChannel = std::move(started.Channel);
    return true;
}

void TRemote::Start() {
    if (!FPid && !FOver && !Spawn())
        FOver = true;
}

int TRemote::Init(std::vector<std::string> args) {
    if (FInitSent)
        return gs_error_Fatal;
    FInitSent = true;
    Start();
    if (FOver)
        return gs_error_Fatal;
    // The files held open for the document become the child's descriptors 4, 5, ...
    if (Access.Descriptors.size() > wire::MaxDescriptors) {
        Kill();
        StartText = "too many files held open for it";
        return gs_error_Fatal;
    }
    TMessage init(TKind::Init);
    init.Descriptors = Access.Descriptors;
    const auto addList = [&](const std::vector<std::string>& list) {
        init.Add(std::int64_t(list.size()));
        for (const auto& s : list)
            init.Add(s);
    };
    addList(Access.Read);
    addList(Access.Write);
    init.Add(std::int64_t(interp::MemoryCap())).Add(Layers()).Add(Display ? 1 : 0);
    init.Add((OutputAnswered ? 1 : 0) | (InputAnswered ? 2 : 0));
    addList(args);
    return Call(init, nullptr);
}

int TRemote::Call(const TMessage& request, int* exitCode) {
    if (FOver || !FChannel)
        return gs_error_Fatal;
    if (!FChannel->Send(request)) {
        Lost();
        return gs_error_Fatal;
    }
    return Serve(exitCode);
}

int TRemote::Exit() {
    if (!FInitSent)
        return 0; // the library never started: nothing to end
    int exitCode = 0;
    return Call(TMessage(TKind::Exit), &exitCode);
}

TRemote::TWoken TRemote::WaitFor(int fd) const {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {StopFd, POLLIN, 0}};
        const int ready = poll(fds, StopFd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (StopFd >= 0 && (fds[1].revents & POLLIN)))
            return TWoken::Stopped;
        return TWoken::Readable;
    }
}

int TRemote::Serve(int* exitCode) {
    for (;;) {
        if (WaitFor(FChannel->Fd()) == TWoken::Stopped) {
            Kill();
            return gs_error_Fatal;
        }
        TMessage message;
        if (!FChannel->Receive(message)) {
            Lost();
            return gs_error_Fatal;
        }
        if (message.Kind == TKind::Return) {
            TReader r(message);
            const int code = int(r.Number());
            const int exit = int(r.Number());
            CapReached = CapReached || r.Number() != 0;
            if (!r.Ok()) {
                Kill();
                DeathText = "it sent a broken message";
                return gs_error_Fatal;
            }
            if (exitCode)
                *exitCode = exit;
            return code;
        }
        if (!Handle(message)) {
            wire::CloseDescriptors(message);
            if (FGone) {
                Lost();
                return gs_error_Fatal;
            }
            Kill();
            DeathText = "it sent a broken message";
            return gs_error_Fatal;
        }
        wire::CloseDescriptors(message);
    }
}

bool TRemote::Send(const TMessage& message) {
    FGone = FGone || !FChannel->Send(message);
    return !FGone;
}

bool TRemote::Answer(std::int64_t code, std::string_view bytes) {
    return Send(TMessage(TKind::Answer).Add(code).Add(bytes));
}

const std::uint8_t* TRemote::ImageAt(int block, int buffer, std::uint64_t offset, int raster,
                                     int height) const {
    const auto it = FBlocks.find(block);
    if (it == FBlocks.end() || buffer < 0 || buffer > 1 || raster < 0 || height < 0)
        return nullptr;
    const auto& m = it->second.buffer[buffer];
    const std::uint64_t rows = std::uint64_t(raster) * std::uint64_t(height);
    if (!m || offset > m->length || rows > m->length - offset)
        return nullptr;
    return m->at + offset;
}

int TRemote::BuffersHeld() const {
    int held = 0;
    for (const auto& [id, block] : FBlocks)
        held += int(bool(block.buffer[0])) + int(bool(block.buffer[1]));
    return held;
}

bool TRemote::Lend(TMessage& message) {
    TReader r(message);
    const int block = int(r.Number());
    const int buffer = int(r.Number());
    const std::int64_t length = r.Number();
    if (!r.Ok() || !message.Descriptors.empty() || buffer < 0 || buffer > 1 || length <= 0 ||
        std::uint64_t(length) > MaxBlock)
        return false;
    if (const auto it = FBlocks.find(block); it != FBlocks.end() && it->second.buffer[buffer])
        return false;
    if (!FLease)
        FLease = std::make_shared<TLease>(Pool, Tenant);
    // Past its share the library hears there is no memory, as it would from the system: a
    // few buffers, each for a page of a size the program said yes to (its rows, and the
    // row pointers the library keeps beside them).
    interp::TPageMemory memory;
    if (BuffersHeld() < MaxBuffers && std::uint64_t(length) <= 2 * FPageBytes + (1 << 20))
        memory = FLease->Take(std::size_t(length));
    if (memory.Fd < 0)
        return Answer(-1);
    const int fd = memory.Fd;
    try {
        FBlocks[block].buffer[buffer] =
            std::make_shared<const TMapping>(memory, std::size_t(length), FLease);
    } catch (...) {
        interp::ReleasePageMemory(memory);
        return Answer(-1);
    }
    TMessage answer(TKind::Answer);
    answer.Add(0).Add(std::string_view());
    answer.Descriptors.push_back(fd);
    return Send(answer);
}

bool TRemote::Handle(TMessage& message) {
    TReader r(message);
    // The display callbacks get the caller handle as the console ones do (where the library
    // passes none), and a stable pointer as the device.
    void* device = this;
    switch (message.Kind) {
    case TKind::Hello: {
        Summary = r.Bytes();
        Missing = r.Bytes();
        return r.Ok();
    }
    case TKind::StdOut: {
        const std::string text = r.Bytes();
        if (!r.Ok())
            return false;
        const int code = StdOut ? StdOut(FCaller, text.data(), int(text.size())) : int(text.size());
        if (OutputAnswered)
            return Answer(code);
        // The child took the whole count already; a failure ends the job as it would have.
        if (code < 0)
            Kill();
        return true;
    }
    case TKind::StdErr: {
        const std::string text = r.Bytes();
        if (!r.Ok())
            return false;
        if (StdErr)
            StdErr(FCaller, text.data(), int(text.size()));
        return true;
    }
    case TKind::StdIn: {
        const std::int64_t len = r.Number();
        if (!r.Ok() || len < 0 || len > (1 << 20))
            return false;
        std::string buffer(std::size_t(len), '\0');
        const int code = StdIn ? StdIn(FCaller, buffer.data(), int(len)) : 0;
        return Answer(code, std::string_view(buffer).substr(
                                0, std::size_t(std::clamp<std::int64_t>(code, 0, len))));
    }
    case TKind::Open:
        if (Display && Display->display_open)
            Display->display_open(FCaller, device);
        return true;
    case TKind::Presize: {
        const int width = int(r.Number()), height = int(r.Number()), raster = int(r.Number());
        const auto format = static_cast<unsigned int>(r.Number());
        const bool answered = r.Number() != 0;
        if (!r.Ok())
            return false;
        const int code =
            Display && Display->display_presize
                ? Display->display_presize(FCaller, device, width, height, raster, format)
                : 0;
        // Unanswered: the size the child has drawn at already, which the library keeps when
        // refused; a refusal is still kept for the run's report by the callback.
        if ((!answered || code == 0) && width > 0 && height > 0 && raster > 0)
            FPageBytes = std::max(FPageBytes, std::uint64_t(raster) * std::uint64_t(height));
        return !answered || Answer(code);
    }
    case TKind::Size: {
        FWidth = int(r.Number());
        FHeight = int(r.Number());
        FRaster = int(r.Number());
        FFormat = static_cast<unsigned int>(r.Number());
        const int block = int(r.Number());
        const int buffer = int(r.Number());
        const std::int64_t offset = r.Number();
        if (!r.Ok() || offset < 0)
            return false;
        FBlock = block;
        FOffset = std::uint64_t(offset);
        FImage = block < 0 ? nullptr : ImageAt(block, buffer, FOffset, FRaster, FHeight);
        if (block >= 0 && !FImage)
            return false;
        if (Display && Display->display_size)
            Display->display_size(FCaller, device, FWidth, FHeight, FRaster, FFormat,
                                  const_cast<unsigned char*>(FImage));
        return true;
    }
    case TKind::Page: {
        const int copies = int(r.Number()), flush = int(r.Number());
        const int block = int(r.Number()), buffer = int(r.Number());
        const bool answered = r.Number() != 0;
        if (!r.Ok() || (block >= 0 && block != FBlock))
            return false;
        // No buffer: the library had no memory for the page and ends it all the same.
        if (block < 0 && FImage && Display && Display->display_size) {
            FImage = nullptr;
            Display->display_size(FCaller, device, FWidth, FHeight, FRaster, FFormat, nullptr);
        }
        // The buffer the page is in; the child draws on the other one meanwhile.
        if (block >= 0) {
            const std::uint8_t* image = ImageAt(block, buffer, FOffset, FRaster, FHeight);
            if (!image)
                return false;
            if (image != FImage && Display && Display->display_size) {
                FImage = image;
                Display->display_size(FCaller, device, FWidth, FHeight, FRaster, FFormat,
                                      const_cast<unsigned char*>(FImage));
            }
        }
        // The store may keep the buffer for its coding thread (BorrowPage) and give it back
        // once coded, so that the child goes on meanwhile.
        FLendable = block >= 0 && !answered ? FBlocks[block].buffer[buffer] : nullptr;
        FLendBlock = block;
        FLendBuffer = buffer;
        FLent = false;
        const int code = Display && Display->display_page
                             ? Display->display_page(FCaller, device, copies, flush)
                             : 0;
        FLendable = nullptr;
        if (answered)
            return Answer(code);
        // A page answered -1 ends the job, as the library would end it.
        if (code < 0) {
            Kill();
            return true;
        }
        return FLent || Send(TMessage(TKind::BufferFree).Add(block).Add(buffer));
    }
    case TKind::Memory:
        return Lend(message);
    case TKind::Free: {
        const int block = int(r.Number());
        if (!r.Ok())
            return false;
        if (const auto it = FBlocks.find(block); it != FBlocks.end()) {
            for (const auto& m : it->second.buffer)
                if (m && m->Holds(FImage))
                    FImage = nullptr;
            FBlocks.erase(it);
        }
        return true;
    }
    default:
        return false;
    }
}

void TRemote::Join(std::shared_ptr<interp::THold> hold) {
    if (FHold || !hold || FPid <= 0 || FOver)
        return;
    FHold = std::move(hold);
    FHold->Join(FPid);
}

void TRemote::LetGo(bool wake) {
    if (const auto hold = std::exchange(FHold, nullptr); hold && FPid > 0)
        hold->Leave(FPid, wake);
}

void TRemote::Kill() {
    FOver = true;
    LetGo(false); // SIGKILL ends a stopped process too
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        int status = 0;
        while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
    }
    Ended();
}

void TRemote::Ended() {
    if (FLease)
        FLease->Ended();
}

void TRemote::Lost() {
    FOver = true;
    LetGo(true);
    if (FPid <= 0) {
        Ended();
        return;
    }
    // The connection closes as the process ends: wait for its end, which a stop cuts short
    // (a process that closed the connection and went on).
    const int pidfd = int(syscall(SYS_pidfd_open, FPid, 0));
    if (pidfd >= 0) {
        if (WaitFor(pidfd) == TWoken::Stopped)
            kill(FPid, SIGKILL);
        close(pidfd);
    }
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    DeathText = Describe(status);
    Ended();
}

void TRemote::UnmapAll() {
    FBlocks.clear();
    FImage = nullptr;
}

std::shared_ptr<const void> TRemote::Borrow() {
    if (!FLendable || FLent)
        return nullptr;
    FLent = true;
    // Given back from whichever thread lets go of it last: the child may draw in it again.
    class TLoan {
      public:
        TLoan(std::shared_ptr<const TMapping> mapping, std::shared_ptr<wire::TChannel> channel,
              int block, int buffer)
            : FMapping(std::move(mapping)), FChannel(std::move(channel)), FBlock(block),
              FBuffer(buffer) {}
        ~TLoan() { FChannel->Send(TMessage(TKind::BufferFree).Add(FBlock).Add(FBuffer)); }
        TLoan(const TLoan&) = delete;
        TLoan& operator=(const TLoan&) = delete;

      private:
        std::shared_ptr<const TMapping> FMapping;
        std::shared_ptr<wire::TChannel> FChannel;
        int FBlock, FBuffer;
    };
    return std::make_shared<const TLoan>(FLendable, FChannel, FLendBlock, FLendBuffer);
}

void TRemote::End() {
    LetGo(true);
    if (FInitSent && FPid > 0 && !FOver && FChannel && FChannel->Send(TMessage(TKind::Quit))) {
        // It ends by itself once the instance is deleted; a stop ends the wait.
        while (WaitFor(FChannel->Fd()) == TWoken::Readable) {
            TMessage message;
            if (!FChannel->Receive(message))
                break;
            wire::CloseDescriptors(message);
        }
    }
    // Whatever is left of it: the instance is gone either way.
    Kill();
    UnmapAll();
    FChannel.reset();
}

TRemote* RemoteOf(void* instance) {
    return static_cast<TRemote*>(instance);
}

} // namespace

// --- The library's entry points ---------------------------------------------------------

int GSDLLAPI gsapi_new_instance(void** pinstance, void* caller_handle) {
    if (!pinstance || *pinstance)
        return gs_error_Fatal;
    try {
        auto remote = std::make_unique<TRemote>(caller_handle);
        // Started now, its program and the library loaded while the caller prepares the
        // document; it is confined once Init tells it what it may touch.
        remote->Start();
        *pinstance = remote.release();
    } catch (...) {
        return gs_error_VMerror;
    }
    return 0;
}

void GSDLLAPI gsapi_delete_instance(void* instance) {
    delete RemoteOf(instance);
}

int GSDLLAPI gsapi_set_stdio(void* instance, int(GSDLLCALLPTR stdin_fn)(void*, char*, int),
                             int(GSDLLCALLPTR stdout_fn)(void*, const char*, int),
                             int(GSDLLCALLPTR stderr_fn)(void*, const char*, int)) {
    if (!instance)
        return gs_error_Fatal;
    RemoteOf(instance)->StdIn = stdin_fn;
    RemoteOf(instance)->StdOut = stdout_fn;
    RemoteOf(instance)->StdErr = stderr_fn;
    return 0;
}

// The library never calls it (its build has no interrupt checks): nothing to pass on.
int GSDLLAPI gsapi_set_poll(void* instance, int(GSDLLCALLPTR)(void*)) {
    return instance ? 0 : gs_error_Fatal;
}

int GSDLLAPI gsapi_set_display_callback(void* instance, display_callback* callback) {
    if (!instance)
        return gs_error_Fatal;
    RemoteOf(instance)->Display = callback;
    return 0;
}

int GSDLLAPI gsapi_init_with_args(void* instance, int argc, char** argv) {
    if (!instance || argc < 0)
        return gs_error_Fatal;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    // Even an empty vector starts the child: it says which layers hold.
    if (args.empty())
        args.emplace_back("gs");
    try {
        return RemoteOf(instance)->Init(std::move(args));
    } catch (...) {
        return gs_error_VMerror;
    }
}

int GSDLLAPI gsapi_run_string(void* instance, const char* str, int, int* pexit_code) {
    if (!instance)
        return gs_error_Fatal;
    int exitCode = 0;
    const int code = RemoteOf(instance)->Call(TMessage(TKind::RunString).Add(str), &exitCode);
    if (pexit_code)
        *pexit_code = exitCode;
    return code;
}

int GSDLLAPI gsapi_run_file(void* instance, const char* file_name, int, int* pexit_code) {
    if (!instance)
        return gs_error_Fatal;
    int exitCode = 0;
    const int code = RemoteOf(instance)->Call(TMessage(TKind::RunFile).Add(file_name), &exitCode);
    if (pexit_code)
        *pexit_code = exitCode;
    return code;
}

int GSDLLAPI gsapi_exit(void* instance) {
    return instance ? RemoteOf(instance)->Exit() : gs_error_Fatal;
}

// --- The process behind an instance -----------------------------------------------------

namespace interp {

void SetAccess(void* instance, TAccess access) {
    if (instance)
        RemoteOf(instance)->Access = std::move(access);
}

void SetPagePool(void* instance, std::shared_ptr<TPagePool> pool, std::string tenant) {
    if (!instance)
        return;
    RemoteOf(instance)->Pool = std::move(pool);
    RemoteOf(instance)->Tenant = std::move(tenant);
}

std::shared_ptr<TPagePool> NewPagePool() {
    return std::make_shared<TPagePool>();
}

void WatchStop(void* instance, int fd) {
    if (instance)
        RemoteOf(instance)->StopFd = fd;
}

void SetConsoleAnswered(void* instance, bool output, bool input) {
    if (!instance)
        return;
    RemoteOf(instance)->OutputAnswered = output;
    RemoteOf(instance)->InputAnswered = input;
}

std::shared_ptr<THold> NewHold() {
    return std::make_shared<THold>();
}

void SetHeld(THold* hold, bool held) {
    if (hold)
        hold->Set(held);
}

void WaitWhileHeld(const THold* hold, int stopFd) {
    if (!hold || hold->FreeFd() < 0)
        return;
    pollfd fds[2] = {{hold->FreeFd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
}

void JoinHold(void* instance, std::shared_ptr<THold> hold) {
    if (instance)
        RemoteOf(instance)->Join(std::move(hold));
}

std::string Death(void* instance) {
    return instance ? RemoteOf(instance)->DeathText : std::string();
}

std::string StartFailure(void* instance) {
    return instance ? RemoteOf(instance)->StartText : std::string();
}

bool MemoryCapReached(void* instance) {
    return instance && RemoteOf(instance)->CapReached;
}

std::shared_ptr<const void> BorrowPage(void* instance) {
    return instance ? RemoteOf(instance)->Borrow() : nullptr;
}

int ProcessId(void* instance) {
    return instance ? std::max(0, int(RemoteOf(instance)->Pid())) : 0;
}

std::string TakeMissingLayers(void* instance) {
    if (!instance || RemoteOf(instance)->Missing.empty() || MissingTold.exchange(true))
        return {};
    return RemoteOf(instance)->Missing;
}

std::string ConfinementSummary() {
    TRemote probe(nullptr);
    if (probe.Init({}) < 0 && !probe.StartText.empty())
        return "not available (" + probe.StartText + ")";
    if (!probe.DeathText.empty())
        return "not available (the interpreter's process: " + probe.DeathText + ")";
    return probe.Missing.empty() ? probe.Summary : probe.Summary + "; " + probe.Missing;
}

void StartAhead(int count) {
    Ahead().Start(count);
}

void EndAhead() {
    Ahead().EndAll();
}

std::uint64_t MemoryCap() {
    {
        TSettings& s = Settings();
        std::lock_guard lock(s.Mutex);
        if (s.MemoryCap != 0)
            return s.MemoryCap;
    }
    // Enough for any real document at the highest resolution; a document that eats memory
    // ends with a clear message instead of taking the machine's.
    return std::uint64_t(3) << 30;
}

namespace testing {

void SetHelper(std::string path) {
    TSettings& s = Settings();
    std::lock_guard lock(s.Mutex);
    s.Helper = std::move(path);
}

void SetLayers(int mask) {
    TSettings& s = Settings();
    std::lock_guard lock(s.Mutex);
    s.Layers = mask;
    MissingTold = false;
}

std::vector<int> StartedAhead(int count) {
    return Ahead().Pids(count);
}

void SetMemoryCap(std::uint64_t bytes) {
    TSettings& s = Settings();
    std::lock_guard lock(s.Mutex);
    s.MemoryCap = bytes;
}

} // namespace testing
} // namespace interp
