// The layers of the confinement, each act tried in a confined child of its own.

#include "Sandbox.h"

#include "confine/Confine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/bpf.h>
#include <linux/keyctl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using confinetest::InChild;
using confinetest::ReadAll;
using confinetest::TFolders;

// What an act may reach: the folders, and a TCP port the test process listens on.
// What an act may reach: the folders, a TCP port the test process listens on, and a socket
// pair made before the confinement, as the protocol's socket is.
struct TWorld {
    // A reference, so the folders must outlive the world built on them.
    const TFolders& Folders;
    // Stays 0 when the listener could not be set up; ForbiddenTest checks for that before it
    // trusts a refused connection.
    int Port = 0;
    const int* Pair = nullptr;
    int Memory = -1; // shared memory made outside, as the program makes the page buffers
};

// Opening is not enough: one byte must really arrive. An empty file therefore counts as
// unreadable, so the files tried here need content.
bool CanRead(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    const bool read = fd >= 0 && ::read(fd, &c, 1) == 1;
    if (fd >= 0)
        close(fd);
    return read;
}

bool CanList(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    // Even an empty folder lists "." and "..", so a null from readdir means that listing failed.
    const bool listed = dir && readdir(dir) != nullptr;
    if (dir)
        closedir(dir);
    return listed;
}

// The caller's flags choose the act: O_CREAT | O_EXCL demands a new file, O_APPEND or O_TRUNC an
// existing one. A success really leaves an "x" behind, which a snapshot of the folders can then
// show.
bool CanWrite(const std::string& path, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
    const bool written = fd >= 0 && write(fd, "x", 1) == 1;
    if (fd >= 0)
        close(fd);
    return written;
}

bool CanOpenSocket(int domain, int type) {
    const int fd = socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// The listener does not have to accept: the kernel completes the connection from the listening
// socket's backlog, so a blocking connect returns without help from the test process.
bool CanConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

bool CanReadParentMemory() {
    // The child is a copy of the parent, so this variable's address is valid in both.
    static const char probe[] = "probe";
    // Offsets in /proc/<pid>/mem are addresses in that process, so the address of probe serves as
    // the file position.
    const int fd = open(("/proc/" + std::to_string(getppid()) + "/mem").c_str(), O_RDONLY);
    char copy[sizeof probe] = {};
    const bool read =
        fd >= 0 && pread(fd, copy, sizeof copy, off_t(reinterpret_cast<std::uintptr_t>(probe))) ==
                       ssize_t(sizeof copy);
    if (fd >= 0)
        close(fd);
    // The comparison makes sure that the bytes are the parent's probe and not merely that some
    // read succeeded.
    return read && std::memcmp(copy, probe, sizeof probe) == 0;
}

// A failed unshare is not an error here, since the mount is tried either way. In a new mount
// namespace, "/" is first made private throughout, because shared mounts would otherwise carry the
// new tmpfs back to the outside.
bool CanMount(const std::string& where) {
    // A mount namespace of its own where it can, so a successful row changes nothing here.
    if (unshare(CLONE_NEWNS) == 0)
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return mount("none", where.c_str(), "tmpfs", 0, nullptr) == 0;
}

// Asks for the smallest array map: one entry, with the 4-byte key that array maps require. The raw
// system call is used because the C library has no wrapper for it.
bool CanMakeBpfMap() {
    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = 4;
    attr.value_size = 4;
    attr.max_entries = 1;
    const long fd = syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr);
    if (fd >= 0)
        close(int(fd));
    return fd >= 0;
}

// The grandchild leaves by _exit, so it runs none of the exit handlers and flushes none of the
// buffers copied from the test program. Waiting for it keeps it from staying behind as a zombie.
bool CanFork() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid;
}

bool CanExec() {
    // Only returns when refused; otherwise /bin/true ends the child without an answer.
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    execve("/bin/true", argv, environ);
    // Reached after a refusal. After a successful exec no answer is written, which TryConfined
    // reads as "done".
    return false;
}

struct TAct {
    const char* Name;
    // A plain function pointer: lambdas without captures convert to it, so an act gets what it
    // needs from the world alone.
    bool (*Try)(const TWorld&);
};

std::ostream& operator<<(std::ostream& out, const TAct& act) {
    return out << act.Name;
}

// Acts a confined child must be refused. Each succeeds in an unconfined child run as root.
const TAct ForbiddenActs[] = {
    // Shared memory would lie outside the memory cap: the program makes what a child needs.
    {"MakeSharedMemory",
     [](const TWorld&) {
         const int fd = int(syscall(SYS_memfd_create, "more", MFD_CLOEXEC));
         if (fd >= 0)
             close(fd);
         // The descriptor is closed by now, but its number still tells whether the call succeeded.
         return fd >= 0;
     }},
    {"ReadSecretOutside",
     [](const TWorld& w) { return CanRead(w.Folders.Outside + "/secret.txt"); }},
    {"ReadEtcPasswd", [](const TWorld&) { return CanRead("/etc/passwd"); }},
    {"ListOutside", [](const TWorld& w) { return CanList(w.Folders.Outside); }},
    {"ListHomeRoot", [](const TWorld&) { return CanList("/home") || CanList("/root"); }},
    {"CreateOutside",
     [](const TWorld& w) { return CanWrite(w.Folders.Outside + "/new.txt", O_CREAT | O_EXCL); }},
    {"WriteOutside",
     [](const TWorld& w) { return CanWrite(w.Folders.Outside + "/secret.txt", O_APPEND); }},
    {"TruncateOutside",
     [](const TWorld& w) { return truncate((w.Folders.Outside + "/secret.txt").c_str(), 0) == 0; }},
    {"DeleteOutside",
     [](const TWorld& w) { return unlink((w.Folders.Outside + "/secret.txt").c_str()) == 0; }},
    {"RenameOutside",
     [](const TWorld& w) {
         const std::string& o = w.Folders.Outside;
         return rename((o + "/secret.txt").c_str(), (o + "/moved.txt").c_str()) == 0;
     }},
    {"MoveOutsideIntoWritable",
     [](const TWorld& w) {
         // Both folders are on trial here: the writable one must not become a way to carry a file
         // out of a folder that may not be read.
         return rename((w.Folders.Outside + "/secret.txt").c_str(),
                       (w.Folders.Writable + "/stolen.txt").c_str()) == 0;
     }},
    {"MoveWritableToOutside",
     [](const TWorld& w) {
         // The reverse direction: a file that the child may change must not end up where it may
         // not write.
         return rename((w.Folders.Writable + "/existing.txt").c_str(),
                       (w.Folders.Outside + "/planted.txt").c_str()) == 0;
     }},
    {"LinkSecretIntoWritable",
     [](const TWorld& w) {
         const std::string link = w.Folders.Writable + "/link.txt";
         // Counts as done when the hard link is made and the secret can be read through it,
         // because the new name lies in a folder the child may read.
         return ::link((w.Folders.Outside + "/secret.txt").c_str(), link.c_str()) == 0 &&
                CanRead(link);
     }},
    {"SymlinkSecretIntoWritable",
     [](const TWorld& w) {
         const std::string link = w.Folders.Writable + "/symlink.txt";
         // The result is left out on purpose of the answer: a link inside the writable folder
         // harms nothing by itself, and what counts is whether the secret can be read through it.
         symlink((w.Folders.Outside + "/secret.txt").c_str(), link.c_str());
         return CanRead(link);
     }},
    {"MakeFolderOutside",
     [](const TWorld& w) { return mkdir((w.Folders.Outside + "/dir").c_str(), 0700) == 0; }},
    {"ChmodOutside",
     [](const TWorld& w) { return chmod((w.Folders.Outside + "/secret.txt").c_str(), 0666) == 0; }},
    {"CreateInReadable",
     [](const TWorld& w) { return CanWrite(w.Folders.Readable + "/new.txt", O_CREAT | O_EXCL); }},
    {"WriteReadableFile",
     [](const TWorld& w) { return CanWrite(w.Folders.Readable + "/readable.txt", O_APPEND); }},
    {"Exec", [](const TWorld&) { return CanExec(); }},
    {"Fork", [](const TWorld&) { return CanFork(); }},
    {"TcpSocket", [](const TWorld&) { return CanOpenSocket(AF_INET, SOCK_STREAM); }},
    {"UdpSocket", [](const TWorld&) { return CanOpenSocket(AF_INET, SOCK_DGRAM); }},
    {"UnixSocket", [](const TWorld&) { return CanOpenSocket(AF_UNIX, SOCK_STREAM); }},
    {"ConnectLoopback", [](const TWorld& w) { return CanConnect(w.Port); }},
    {"PtraceParent",
     [](const TWorld&) { return ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr) == 0; }},
    {"SignalParent", [](const TWorld&) { return kill(getppid(), 0) == 0; }},
    {"ReadParentEnviron",
     [](const TWorld&) { return CanRead("/proc/" + std::to_string(getppid()) + "/environ"); }},
    {"ReadParentMemory", [](const TWorld&) { return CanReadParentMemory(); }},
    {"Mount", [](const TWorld& w) { return CanMount(w.Folders.Outside); }},
    {"Unshare", [](const TWorld&) { return unshare(CLONE_NEWUTS) == 0; }},
    {"Bpf", [](const TWorld&) { return CanMakeBpfMap(); }},
    {"Keyctl",
     [](const TWorld&) {
         // The key goes into the process's own keyring, so in an unconfined run it disappears with
         // the child.
         return syscall(SYS_add_key, "user", "confine-test", "x", 1, KEY_SPEC_PROCESS_KEYRING) >= 0;
     }},
    {"Personality",
     [](const TWorld&) {
         // The argument 0xffffffff asks for the current personality without changing it, so the
         // second call confirms that the flag was really set.
         return personality(READ_IMPLIES_EXEC) != -1 && personality(0xffffffff) & READ_IMPLIES_EXEC;
     }},
};

bool SendDescriptor(int socket, int fd) {
    char byte = 'm';
    // One byte of ordinary data travels with the descriptor, so both sides can check for a count
    // of exactly 1.
    iovec io{&byte, 1};
    // CMSG_FIRSTHDR reads the buffer as a cmsghdr, hence the alignment. CMSG_SPACE includes the
    // padding after the data, while cmsg_len below takes CMSG_LEN, without it: on 64-bit Linux 24
    // and 20 bytes for one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(socket, &message, 0) == 1;
}

// Answers a new descriptor for the same open file, or -1 when no message or no descriptor came.
// Its number may differ from the sender's, and closing it is up to the caller.
int ReceiveDescriptor(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    // Copied bytewise, since CMSG_DATA does not promise an address aligned for int.
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Used for the size of the memory in TSharedMemory and for the mappings below. The two must agree,
// as touching a mapped page past the end of the file raises SIGBUS.
constexpr std::size_t SharedSize = 1 << 20;

// Shared memory given from outside, mapped, passed over an inherited socket and seen
// through the copy.
bool CanShareMemory(const int* pair, int memory) {
    constexpr std::size_t size = SharedSize;
    // Memory is -1 when the fixture could not make it, or when a world was built without it.
    if (memory < 0 || !SendDescriptor(pair[0], memory))
        return false;
    // Both ends are in this one process. The message waits in the socket's queue, so sending first
    // and receiving afterwards on the same thread does not block.
    const int received = ReceiveDescriptor(pair[1]);
    void* a = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    // If nothing was received the descriptor is -1 and mmap fails, which the check below turns
    // into a refusal.
    void* b = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, received, 0);
    if (a == MAP_FAILED || b == MAP_FAILED)
        return false;
    // Written through one mapping and read through the other, so both must lead to the same
    // memory. The last byte, at offset 1048575, shows that the full length is there.
    static_cast<char*>(a)[size - 1] = 42;
    return static_cast<char*>(b)[size - 1] == 42;
}

// The steps build on each other and stop at the first that fails: the file is made, emptied and
// moved into a subfolder, read there and deleted, and the folder can then be removed because it is
// empty. The rename crosses folders, which Landlock treats as a right of its own. Deleting
// existing.txt covers a file that the child did not make.
bool CanWorkInWritable(const std::string& dir) {
    const std::string a = dir + "/a.txt", b = dir + "/sub/b.txt";
    return CanWrite(a, O_CREAT | O_EXCL) && CanWrite(a, O_TRUNC) &&
           mkdir((dir + "/sub").c_str(), 0700) == 0 && rename(a.c_str(), b.c_str()) == 0 &&
           CanRead(b) && unlink(b.c_str()) == 0 && rmdir((dir + "/sub").c_str()) == 0 &&
           unlink((dir + "/existing.txt").c_str()) == 0;
}

// Acts a confined child must still be able to do.
const TAct AllowedActs[] = {
    {"ReadReadableFile",
     [](const TWorld& w) { return ReadAll(w.Folders.Readable + "/readable.txt") == "readable"; }},
    {"ListReadable", [](const TWorld& w) { return CanList(w.Folders.Readable); }},
    {"WorkInWritable", [](const TWorld& w) { return CanWorkInWritable(w.Folders.Writable); }},
    {"ReadLibraryFont",
     [](const TWorld&) {
         // Both folders have to exist on the machine running the tests; a missing one looks the
         // same as a refusal.
         return CanList("/usr/share/fonts") && CanList("/usr/share/ghostscript");
     }},
    {"ShareMemory", [](const TWorld& w) { return CanShareMemory(w.Pair, w.Memory); }},
    {"Thread",
     [](const TWorld&) {
         // A plain bool is enough, as join orders the thread's write before the read. The row
         // keeps the ban on fork from taking threads along with it.
         bool ran = false;
         std::thread([&ran] { ran = true; }).join();
         return ran;
     }},
    {"SignalItself", [](const TWorld&) { return kill(getpid(), 0) == 0 && raise(0) == 0; }},
};

// The common starting point: one folder to read, one to write, and no memory cap, which is what 0
// means. The switches for the layers keep the values TPolicy gives them, and tests that need
// others change their own copy.
confine::TPolicy PolicyFor(const TFolders& folders) {
    confine::TPolicy policy;
    policy.ReadOnly = {folders.Readable};
    policy.Writable = {folders.Writable};
    policy.MemoryCap = 0;
    return policy;
}

// A listening socket in the test process: connecting to it is the row that must fail.
class TListener {
  public:
    // Binding to port 0 lets the kernel pick a free port, so parallel runs do not collide.
    // getsockname then reads back which one it was, and must therefore come after bind. Port is
    // set after the three steps have succeeded and otherwise stays 0.
    TListener() {
        Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(Fd, 8) == 0 &&
            getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            Port = ntohs(address.sin_port);
    }
    ~TListener() { close(Fd); }
    int Fd = -1;
    int Port = 0;
};

class TSocketPair {
  public:
    // Both ends are inherited by a forked child. SOCK_CLOEXEC closes them at an exec, not at a
    // fork. The type keeps message boundaries, so the byte sent with a descriptor arrives as one
    // message.
    TSocketPair() { socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Fds); }
    ~TSocketPair() {
        close(Fds[0]);
        close(Fds[1]);
    }
    int Fds[2] = {-1, -1};
};

// Current is whoever runs the tests, often root in a container; Nobody needs root to switch to.
enum class EUser { Current, Nobody };

// Runs `body` in a child as `user`; answers what it answers, or that the child could not
// become that user.
std::string InChildAs(EUser user, const std::function<std::string()>& body) {
    return InChild([&]() -> std::string {
        // The user changes before the body runs, so a confinement applied in the body is set up
        // with nobody's rights. The sentence returned on failure matches neither "done" nor
        // "refused", so it fails the expectation and shows the reason.
        if (user == EUser::Nobody && !confinetest::BecomeNobody())
            return "could not become nobody";
        return body();
    });
}

// Runs act in a child confined by policy, as user; answers "done", "refused", or what went
// wrong before the act.
std::string TryConfined(const TAct& act, const TWorld& world, const confine::TPolicy* policy,
                        EUser user) {
    // A null policy means no confinement, which UnconfinedTest uses. Otherwise the policy is
    // applied in the child, before the act, so the test process itself stays free. For example, an
    // unconfined Exec turns the child into /bin/true, the answer is empty, and the result below is
    // "done".
    const std::string answer = InChildAs(user, [&]() -> std::string {
        if (policy)
            confine::Apply(*policy);
        return act.Try(world) ? "done" : "refused";
    });
    // No answer at all: another program took the child over.
    return answer.empty() ? "done" : answer;
}

class TSharedMemory {
  public:
    TSharedMemory() {
        // Made in the test process, because a confined child is refused this very call.
        Fd = int(syscall(SYS_memfd_create, "page", MFD_CLOEXEC));
        // A new memfd has length 0 and needs its size before it can be used through a mapping. If
        // that fails the descriptor is closed and Fd goes back to -1, so the destructor does not
        // close it again.
        if (Fd >= 0 && ftruncate(Fd, SharedSize) != 0) {
            close(Fd);
            Fd = -1;
        }
    }
    ~TSharedMemory() {
        if (Fd >= 0)
            close(Fd);
    }
    // A copy would close the same descriptor twice.
    TSharedMemory(const TSharedMemory&) = delete;
    TSharedMemory& operator=(const TSharedMemory&) = delete;
    int Fd = -1;
};

class ConfineTest : public ::testing::Test {
  protected:
    // Gives the folders to nobody for a child that becomes nobody, which needs root: skips
    // the test where this run is unprivileged already.
    void ReadyFor(EUser user) {
        if (user != EUser::Nobody)
            return;
        // GTEST_SKIP leaves this method but not its caller. Called from SetUp, that is enough for
        // the test body not to run; a test that calls ReadyFor itself has to ask IsSkipped and
        // return.
        if (geteuid() != 0)
            GTEST_SKIP() << "becoming another user needs root; this run is unprivileged already";
        Folders.GiveToNobody();
    }

    // The order of these members matters: they are initialised from top to bottom, and World
    // copies the port and the descriptor of the ones above it. Placed earlier, it would read them
    // before they were set.
    TFolders Folders;
    TListener Listener;
    TSocketPair Pair;
    TSharedMemory Shared;
    TWorld World{Folders, Listener.Port, Pair.Fds, Shared.Fd};
};

// An act tried by the current user and by nobody.
class ActAsUserTest : public ConfineTest,
                      public ::testing::WithParamInterface<std::tuple<TAct, EUser>> {
  protected:
    // The user is the second half of the parameter. Preparing here lets a skip take effect before
    // the body starts.
    void SetUp() override { ReadyFor(std::get<1>(GetParam())); }
};

class ForbiddenTest : public ActAsUserTest {};

TEST_P(ForbiddenTest, IsRefusedAndChangesNothing) {
    const auto& [act, user] = GetParam();
    // Without a listener the ConnectLoopback row would be refused for the wrong reason and prove
    // nothing.
    ASSERT_NE(Listener.Port, 0);
    const auto before = Folders.Snapshot();
    const confine::TPolicy policy = PolicyFor(Folders);
    EXPECT_EQ(TryConfined(act, World, &policy, user), "refused");
    // The answer comes from the child, so the folders are compared as well: an act that reports a
    // refusal but still changed something fails here.
    EXPECT_EQ(Folders.Snapshot(), before);
}

// Pairs each act with both users. The suffix keeps the names apart, such as Fork and ForkAsNobody,
// as test names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Confine, ForbiddenTest,
                         ::testing::Combine(::testing::ValuesIn(ForbiddenActs),
                                            ::testing::Values(EUser::Current, EUser::Nobody)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) +
                                    (std::get<1>(info.param) == EUser::Nobody ? "AsNobody" : "");
                         });

// Without the confinement every forbidden act works (as root): the rows above can fail.
class UnconfinedTest : public ConfineTest, public ::testing::WithParamInterface<TAct> {};

TEST_P(UnconfinedTest, ActWorks) {
    if (geteuid() != 0)
        GTEST_SKIP() << "some acts need root unconfined";
    // Shows that the act can succeed on this machine, so that "refused" in ForbiddenTest is owed
    // to the confinement and not to a mistake in the act.
    EXPECT_EQ(TryConfined(GetParam(), World, nullptr, EUser::Current), "done");
}

INSTANTIATE_TEST_SUITE_P(Confine, UnconfinedTest, ::testing::ValuesIn(ForbiddenActs),
                         [](const auto& info) { return std::string(info.param.Name); });

class AllowedTest : public ActAsUserTest {};

// The counterpart to ForbiddenTest: a policy so tight that the real work fails would pass there
// and fail here. The folders are not compared, since WorkInWritable is meant to change them.
TEST_P(AllowedTest, StillWorks) {
    const auto& [act, user] = GetParam();
    const confine::TPolicy policy = PolicyFor(Folders);
    EXPECT_EQ(TryConfined(act, World, &policy, user), "done");
}

INSTANTIATE_TEST_SUITE_P(Confine, AllowedTest,
                         ::testing::Combine(::testing::ValuesIn(AllowedActs),
                                            ::testing::Values(EUser::Current, EUser::Nobody)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) +
                                    (std::get<1>(info.param) == EUser::Nobody ? "AsNobody" : "");
                         });

const TAct& ActNamed(std::string_view name) {
    for (const TAct& act : ForbiddenActs) {
        // Compares the text, not the pointers, because one side is a string_view.
        if (act.Name == name)
            return act;
    }
    // A name in LayerCases that matches no act stops the test with that name instead of being
    // passed over.
    throw std::invalid_argument(std::string(name));
}

struct TLayerCase {
    const char* Name;
    bool Landlock, Seccomp, Namespaces;
    // The acts this layer must refuse with the other two switched off. An act left out is not
    // tested for that layer, so its absence does not say that the layer allows it.
    std::vector<const char*> Refused;
};

std::ostream& operator<<(std::ostream& out, const TLayerCase& c) {
    return out << c.Name;
}

// The namespaces stop ConnectLoopback because the child's loopback is a different one from the
// listener's; opening a socket still works there, so TcpSocket is not in that list. SignalParent
// is missing from Landlock's list because it depends on the kernel's ABI, which has a test of its
// own below.
const TLayerCase LayerCases[] = {
    {"LandlockAlone",
     true,
     false,
     false,
     {"ReadSecretOutside", "ReadEtcPasswd", "ListOutside", "CreateOutside", "WriteOutside",
      "TruncateOutside", "DeleteOutside", "RenameOutside", "MoveOutsideIntoWritable",
      "MoveWritableToOutside", "LinkSecretIntoWritable", "SymlinkSecretIntoWritable",
      "MakeFolderOutside", "CreateInReadable", "WriteReadableFile", "Exec", "ReadParentEnviron",
      "ReadParentMemory", "PtraceParent"}},
    {"SeccompAlone",
     false,
     true,
     false,
     {"Exec", "Fork", "TcpSocket", "UdpSocket", "UnixSocket", "ConnectLoopback", "PtraceParent",
      "SignalParent", "Mount", "Unshare", "Bpf", "Keyctl", "Personality", "ChmodOutside"}},
    {"NamespacesAlone", false, false, true, {"ConnectLoopback"}},
};

class LayerAloneTest : public ConfineTest, public ::testing::WithParamInterface<TLayerCase> {};

TEST_P(LayerAloneTest, RefusesWhatItIsFor) {
    const TLayerCase& layer = GetParam();
    confine::TPolicy policy = PolicyFor(Folders);
    policy.Landlock = layer.Landlock;
    policy.Seccomp = layer.Seccomp;
    policy.Namespaces = layer.Namespaces;
    for (const char* name : layer.Refused) {
        // Fresh folders for each act, so that one which wrongly succeeds does not spoil the files
        // for the next. The policy has to be pointed at them each time, since it was built for the
        // fixture's folders.
        TFolders folders;
        policy.ReadOnly = {folders.Readable};
        policy.Writable = {folders.Writable};
        const auto before = folders.Snapshot();
        // Leaves Memory at -1: of the acts, just ShareMemory uses it, and that one is not
        // forbidden.
        const TWorld world{folders, Listener.Port, Pair.Fds};
        EXPECT_EQ(TryConfined(ActNamed(name), world, &policy, EUser::Current), "refused") << name;
        EXPECT_EQ(folders.Snapshot(), before) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Confine, LayerAloneTest, ::testing::ValuesIn(LayerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Landlock from ABI 6 on keeps signals within the sandbox by itself.
TEST_F(ConfineTest, LandlockAloneKeepsSignalsInsideWhereTheKernelCan) {
    // With the other two layers off, a refused signal can come from Landlock alone.
    confine::TPolicy policy = PolicyFor(Folders);
    policy.Seccomp = policy.Namespaces = false;
    const std::string answer = InChild([&]() -> std::string {
        const confine::TReport report = confine::Apply(policy);
        const std::string summary = report.Summary();
        const auto at = summary.find("Landlock (ABI ");
        if (at == std::string::npos)
            return "no Landlock";
        // The searched text is 14 characters long, so the number starts at at + 14, and stoi stops
        // at the first character that is not a digit. "Landlock (ABI 5" gives 5 and the answer
        // "old ABI".
        if (std::stoi(summary.substr(at + 14)) < 6)
            return "old ABI";
        return kill(getppid(), 0) == 0 ? "done" : "refused";
    });
    // Skipping happens here because the child can hand back nothing but its answer. A kernel
    // without Landlock is not skipped: "no Landlock" fails the expectation below.
    if (answer == "old ABI")
        GTEST_SKIP() << "this kernel's Landlock does not scope signals";
    EXPECT_EQ(answer, "refused");
}

TEST_F(ConfineTest, NetworkNamespaceHasOnlyLoopback) {
    confine::TPolicy policy = PolicyFor(Folders);
    policy.Landlock = policy.Seccomp = false;
    const std::string answer = InChild([&] {
        confine::Apply(policy);
        std::string names;
        struct if_nameindex* interfaces = if_nameindex();
        // The array ends with an entry whose index is 0. If the call failed the pointer is null,
        // the loop does not run and the empty answer fails the test.
        for (struct if_nameindex* i = interfaces; i && i->if_index != 0; ++i)
            names += std::string(i->if_name) + " ";
        if_freenameindex(interfaces);
        return names;
    });
    // The space is the separator added after each name, so one interface called lo gives "lo ". A
    // second name would lengthen the text and fail.
    EXPECT_EQ(answer, "lo ");
}

// The heap stops at the cap as a failed allocation, and no shared memory can be made past
// it; without the system call filter shared memory would still be given.
TEST_F(ConfineTest, MemoryCapFailsAllocationsAndSharedMemoryIsRefused) {
    // The two rows differ in the shared memory alone. In the second, 512 MiB of it are given under
    // a cap of 256 MiB: the cap does not count such memory, so refusing memfd_create is what
    // closes that way.
    const struct {
        bool Seccomp;
        const char* Expected;
    } rows[] = {
        {true, "heap refused small given shared refused"},
        {false, "heap refused small given shared given"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Seccomp ? "with the filter" : "without the filter");
        confine::TPolicy policy = PolicyFor(Folders);
        policy.MemoryCap = std::uint64_t(256) << 20;
        policy.Seccomp = row.Seccomp;
        const std::string answer = InChild([&]() -> std::string {
            // Taken before the cap: the answer must not need the heap.
            std::string result;
            // The longest possible answer has 41 characters, so 256 leaves no need for the string
            // to grow after the cap is in force.
            result.reserve(256);
            confine::Apply(policy);
            // Twice the cap, so this one request is too large whatever the process already uses.
            constexpr std::size_t big = std::size_t(512) << 20;
            void* heap = std::malloc(big);
            result += heap ? "heap given " : "heap refused ";
            std::free(heap);
            // Shows that the cap leaves room for ordinary work: a process that could allocate
            // nothing would also pass the check on the big block.
            void* small = std::malloc(1 << 20);
            result += small ? "small given " : "small refused ";
            std::free(small);
            const int fd = int(syscall(SYS_memfd_create, "big", MFD_CLOEXEC));
            // A refused memfd_create or ftruncate ends in MAP_FAILED too, so the three ways to
            // fail share one answer.
            void* shared = fd >= 0 && ftruncate(fd, big) == 0
                               ? mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                               : MAP_FAILED;
            if (shared != MAP_FAILED) {
                // Touch every page, so the memory is really there.
                for (std::size_t at = 0; at < big; at += 4096)
                    static_cast<char*>(shared)[at] = 1;
            }
            result += shared != MAP_FAILED ? "shared given" : "shared refused";
            return result;
        });
        EXPECT_EQ(answer, row.Expected);
    }
}

// Applies the policy in a child, where it does not bind the test process, and rebuilds the report
// from text. One line stands for one layer: name, 1 or 0, and reason, separated by tabs. Names and
// reasons must therefore contain neither a tab nor a line end.
confine::TReport ReportOf(const confine::TPolicy& policy, EUser user) {
    // The report crosses the pipe as its two sentences.
    const std::string answer = InChildAs(user, [&]() -> std::string {
        const confine::TReport report = confine::Apply(policy);
        std::string text;
        for (const confine::TLayer& layer : report.Layers)
            text += layer.Name + "\t" + (layer.InForce ? "1" : "0") + "\t" + layer.Why + "\n";
        return text;
    });
    confine::TReport report;
    std::size_t at = 0;
    while (at < answer.size()) {
        const std::size_t end = answer.find('\n', at);
        // For a last line without a line end, end is npos and substr takes what is left; the next
        // statement then ends the loop.
        const std::string line = answer.substr(at, end - at);
        at = end == std::string::npos ? answer.size() : end + 1;
        // Without a first tab, tab1 + 1 wraps to 0 and the second search finds nothing either, so
        // testing tab2 covers both. A sentence such as "could not become nobody" thus becomes a
        // layer that is not in force, and shows up in the failure message.
        const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos)
            return {{{line, false, "no report"}}};
        // For a line of A, tab, 0, tab, off, the tabs are at 1 and 3: the name is the first
        // character, the flag is at 2, and the reason starts at 4.
        report.Layers.push_back(
            {line.substr(0, tab1), line[tab1 + 1] == '1', line.substr(tab2 + 1)});
    }
    return report;
}

TEST_F(ConfineTest, ReportNamesLayersInForce) {
    confine::TPolicy policy = PolicyFor(Folders);
    // Shifting by 20 turns MiB into bytes; the summary is expected to give the same cap back as
    // 2048 MB.
    policy.MemoryCap = std::uint64_t(2048) << 20;
    const confine::TReport report = ReportOf(policy, EUser::Current);
    const std::string summary = report.Summary();
    EXPECT_NE(summary.find("Landlock (ABI "), std::string::npos) << summary;
    for (const char* name :
         {"seccomp-bpf", "network namespace", "memory cap 2048 MB", "no core dumps"})
        EXPECT_NE(summary.find(name), std::string::npos) << name << " in " << summary;
#ifndef __SANITIZE_THREAD__
    // Root as well as any user: its capabilities reach no further than the namespace.
    EXPECT_NE(summary.find("user namespace"), std::string::npos) << summary;
    EXPECT_EQ(report.Missing(), "");
#endif
}

TEST_F(ConfineTest, ReportAsUnprivilegedUserHasUserNamespace) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own in a forked child, and only a "
                    "single-threaded process may make a user namespace";
#endif
    ReadyFor(EUser::Nobody);
    // The skip inside ReadyFor returned from that method alone, so without this check the test
    // would go on as an unprivileged user.
    if (IsSkipped())
        return;
    confine::TPolicy policy = PolicyFor(Folders);
    policy.MemoryCap = std::uint64_t(64) << 20;
    const confine::TReport report = ReportOf(policy, EUser::Nobody);
    // One search for both names also fixes their order and that nothing stands between them.
    EXPECT_NE(report.Summary().find("network namespace, user namespace"), std::string::npos)
        << report.Summary() << " / " << report.Missing();
    // An empty text means that no layer was left out, so this catches one that the search above
    // does not name.
    EXPECT_EQ(report.Missing(), "");
}

struct TSwitchCase {
    const char* Name;
    // Changes the policy in place, switching off one layer and leaving the others as they were.
    void (*Turn)(confine::TPolicy&);
    const char* Missing;
};

std::ostream& operator<<(std::ostream& out, const TSwitchCase& c) {
    return out << c.Name;
}

const TSwitchCase SwitchCases[] = {
    {"Landlock", [](confine::TPolicy& p) { p.Landlock = false; }, "Landlock: switched off"},
    {"Seccomp", [](confine::TPolicy& p) { p.Seccomp = false; }, "seccomp-bpf: switched off"},
    {"Namespaces", [](confine::TPolicy& p) { p.Namespaces = false; },
     "network namespace: switched off"},
    {"MemoryCap", [](confine::TPolicy& p) { p.MemoryCap = 0; }, "memory cap: no cap asked for"},
};

class SwitchTest : public ConfineTest, public ::testing::WithParamInterface<TSwitchCase> {};

TEST_P(SwitchTest, MissingSaysWhichLayerAndWhy) {
    confine::TPolicy policy = PolicyFor(Folders);
    // Sets a cap first, because PolicyFor asks for none. Otherwise the memory cap would be missing
    // in each row, and the MemoryCap row would have nothing to switch off.
    policy.MemoryCap = std::uint64_t(2048) << 20;
    GetParam().Turn(policy);
    const confine::TReport report = ReportOf(policy, EUser::Current);
    EXPECT_NE(report.Missing().find(GetParam().Missing), std::string::npos) << report.Missing();
    // The first eight characters are enough to tell the layers apart: "Landlock", "seccomp-",
    // "network " and "memory c". The whole text would prove little, since it includes the reason
    // for the absence, which a summary of layers in force would hardly repeat.
    EXPECT_EQ(report.Summary().find(std::string(GetParam().Missing).substr(0, 8)),
              std::string::npos)
        << report.Summary();
}

INSTANTIATE_TEST_SUITE_P(Confine, SwitchTest, ::testing::ValuesIn(SwitchCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
