#include "confine/Confine.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace confine {
namespace {

// Landlock: the system headers may know only the first ABIs; these are the kernel's values.
constexpr std::uint64_t FsAbi1 = (1ULL << 13) - 1; // execute ... make_sym
constexpr std::uint64_t FsExecute = 1ULL << 0;
constexpr std::uint64_t FsWriteFile = 1ULL << 1;
constexpr std::uint64_t FsReadFile = 1ULL << 2;
constexpr std::uint64_t FsReadDir = 1ULL << 3;
constexpr std::uint64_t FsRefer = 1ULL << 13;    // ABI 2
constexpr std::uint64_t FsTruncate = 1ULL << 14; // ABI 3
constexpr std::uint64_t FsIoctlDev = 1ULL << 15; // ABI 5
// The rights that apply to a file (the rest apply to folders only).
constexpr std::uint64_t FsFileRights =
    FsExecute | FsWriteFile | FsReadFile | FsTruncate | FsIoctlDev;
constexpr std::uint64_t NetBindTcp = 1ULL << 0;        // ABI 4
constexpr std::uint64_t NetConnectTcp = 1ULL << 1;     // ABI 4
constexpr std::uint64_t ScopeAbstractUnix = 1ULL << 0; // ABI 6
constexpr std::uint64_t ScopeSignal = 1ULL << 1;       // ABI 6
constexpr std::uint32_t RulePathBeneath = 1;

// The kernel's landlock_ruleset_attr as of ABI 6; older kernels are given its leading part.
struct TRulesetAttr {
    std::uint64_t HandledFs = 0;
    std::uint64_t HandledNet = 0;
    std::uint64_t Scoped = 0;
};

struct [[gnu::packed]] TPathBeneath {
    std::uint64_t Allowed = 0;
    std::int32_t ParentFd = -1;
};

class TFd {
  public:
    explicit TFd(int fd) : Fd(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (Fd >= 0)
            close(Fd);
    }
    int Get() const { return Fd; }
    bool Valid() const { return Fd >= 0; }

  private:
    int Fd;
};

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

TLayer InForce(std::string name) {
    return {std::move(name), true, {}};
}
TLayer Refused(std::string name, std::string why) {
    return {std::move(name), false, std::move(why)};
}

bool WriteFile(const char* path, std::string_view text) {
    const TFd fd(open(path, O_WRONLY | O_CLOEXEC));
    return fd.Valid() && write(fd.Get(), text.data(), text.size()) == ssize_t(text.size());
}

// ---- Namespaces ----

struct TNamespaces {
    TLayer Net;
    TLayer User;
};

// The same user inside as outside, so files are reached with the user's own rights.
std::string MapUsers(uid_t uid, gid_t gid) {
    if (!WriteFile("/proc/self/setgroups", "deny"))
        return "the group list could not be frozen (" + ErrorText(errno) + ")";
    if (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
        return "the user map could not be written (" + ErrorText(errno) + ")";
    if (!WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return "the group map could not be written (" + ErrorText(errno) + ")";
    return {};
}

TNamespaces MakeNamespaces(bool wanted) {
    const std::string net = "network namespace", user = "user namespace";
    if (!wanted)
        return {Refused(net, "switched off"), Refused(user, "switched off")};
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    TLayer userLayer;
    // Root too: capabilities then reach no further than the namespace, until they go.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        const std::string failed = MapUsers(uid, gid);
        userLayer = failed.empty() ? InForce(user) : Refused(user, failed);
        return {InForce(net), std::move(userLayer)};
    } else {
        userLayer = Refused(user, "the system refuses one to this user (" + ErrorText(errno) + ")");
    }
    if (unshare(CLONE_NEWNET) == 0)
        return {InForce(net), std::move(userLayer)};
    return {Refused(net, "the system refuses one (" + ErrorText(errno) + ")"),
            std::move(userLayer)};
}

// ---- Limits ----

struct TLimits {
    TLayer NoNewPrivs;
    TLayer NoCore;
    TLayer NoCapabilities;
    TLayer Files;
    TLayer Memory;
    TLayer HostDeath;
};

bool SetLimit(int resource, rlim_t value) {
    const rlimit limit{value, value};
    return setrlimit(resource, &limit) == 0;
}

// The private data the process holds already (VmData), which RLIMIT_DATA counts too: the
// sanitizers' shadow memory, the child's own setup. 0 when it cannot be read.
std::uint64_t DataInUse() {
    const TFd fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return 0;
    std::array<char, 4096> text{};
    const ssize_t length = read(fd.Get(), text.data(), text.size() - 1);
    if (length <= 0)
        return 0;
    const char* at = std::strstr(text.data(), "\nVmData:");
    return at ? std::strtoull(at + 8, nullptr, 10) * 1024 : 0;
}

// Every capability gone, also from what a later program could get: a child started as root
// reads no file its mode closes to others, whatever Landlock allows.
bool DropCapabilities() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

TLimits SetLimits(const TPolicy& policy) {
    TLimits limits;
    limits.NoNewPrivs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                            ? InForce("no new privileges")
                            : Refused("no new privileges", ErrorText(errno));
    // It stays dumpable: the program reads where the library is in its file from
    // /proc/<pid>/fdinfo, which a process that is not dumpable closes to its own user.
    limits.NoCore = SetLimit(RLIMIT_CORE, 0) ? InForce("no core dumps")
                                             : Refused("no core dumps", ErrorText(errno));
    limits.NoCapabilities = DropCapabilities() ? InForce("no capabilities")
                                               : Refused("no capabilities", ErrorText(errno));
    const std::string files = "at most " + std::to_string(policy.OpenFiles) + " open files";
    limits.Files =
        policy.OpenFiles > 0 && SetLimit(RLIMIT_NOFILE, rlim_t(policy.OpenFiles))
            ? InForce(files)
            : Refused(files, policy.OpenFiles > 0 ? ErrorText(errno) : "no limit asked for");
    const std::string memory =
        "memory cap " + std::to_string(policy.MemoryCap / (1024 * 1024)) + " MB";
    const std::uint64_t inUse = DataInUse();
    if (policy.MemoryCap == 0)
        limits.Memory = Refused("memory cap", "no cap asked for");
    else if (inUse == 0)
        limits.Memory = Refused(memory, "the memory in use could not be read");
    else
        limits.Memory = SetLimit(RLIMIT_DATA, rlim_t(inUse + policy.MemoryCap))
                            ? InForce(memory)
                            : Refused(memory, ErrorText(errno));
    limits.HostDeath = prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0
                           ? InForce("ends with its host")
                           : Refused("ends with its host", ErrorText(errno));
    return limits;
}

// ---- Landlock ----

struct TRights {
    std::uint64_t Fs = 0;
    std::uint64_t Net = 0;
    std::uint64_t Scoped = 0;
    std::size_t AttrSize = 0;
};

// Every right the kernel's ABI knows is handled, so none of them is left open by default.
// Later ABIs add pathname unix sockets and UDP, which seccomp's ban on socket() covers.
TRights RightsOf(int abi) {
    TRights rights;
    rights.Fs = FsAbi1;
    rights.AttrSize = sizeof(std::uint64_t);
    if (abi >= 2)
        rights.Fs |= FsRefer;
    if (abi >= 3)
        rights.Fs |= FsTruncate;
    if (abi >= 4) {
        rights.Net = NetBindTcp | NetConnectTcp;
        rights.AttrSize = 2 * sizeof(std::uint64_t);
    }
    if (abi >= 5)
        rights.Fs |= FsIoctlDev;
    if (abi >= 6) {
        rights.Scoped = ScopeAbstractUnix | ScopeSignal;
        rights.AttrSize = sizeof(TRulesetAttr);
    }
    return rights;
}

// Missing paths grant nothing and are passed over; a rule the kernel refuses makes the
// sandbox stricter, never looser.
void AllowBeneath(int ruleset, const std::string& path, std::uint64_t rights) {
    const TFd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0)
        return;
    TPathBeneath beneath;
    beneath.Allowed = S_ISDIR(st.st_mode) ? rights : rights & FsFileRights;
    beneath.ParentFd = fd.Get();
    syscall(SYS_landlock_add_rule, ruleset, RulePathBeneath, &beneath, 0);
}

TLayer RestrictFiles(const TPolicy& policy, bool noNewPrivs) {
    const std::string name = "Landlock";
    if (!policy.Landlock)
        return Refused(name, "switched off");
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) {
        return Refused(name, errno == EOPNOTSUPP
                                 ? "the kernel has it switched off"
                                 : "the kernel has none (" + ErrorText(errno) + ")");
    }
    if (!noNewPrivs)
        return Refused(name, "no new privileges could not be set, which it needs");
    const std::string named = name + " (ABI " + std::to_string(abi) + ")";
    const TRights rights = RightsOf(int(abi));
    TRulesetAttr attr;
    attr.HandledFs = rights.Fs;
    attr.HandledNet = rights.Net;
    attr.Scoped = rights.Scoped;
    const TFd ruleset(int(syscall(SYS_landlock_create_ruleset, &attr, rights.AttrSize, 0)));
    if (!ruleset.Valid())
        return Refused(named, "the rule set was refused (" + ErrorText(errno) + ")");
    const std::uint64_t read = FsReadFile | FsReadDir;
    for (const std::string& path : policy.ReadOnly)
        AllowBeneath(ruleset.Get(), path, read);
    for (const std::string& path : LibraryReadPaths())
        AllowBeneath(ruleset.Get(), path, read);
    // Its own /proc entries (the C library and the sanitizers read them); not other processes'.
    AllowBeneath(ruleset.Get(), "/proc/self", read);
    for (const std::string& path : policy.Writable)
        AllowBeneath(ruleset.Get(), path, rights.Fs & ~FsExecute);
    if (syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0)
        return Refused(named, "the kernel refused to apply it (" + ErrorText(errno) + ")");
    return InForce(named);
}

// ---- seccomp ----

// System calls allowed whatever their arguments. Files are confined by Landlock; creating,
// renaming and removing files must stay open for the writable folder.
constexpr std::array AllowedCalls = {
    // Memory.
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    "mincore",
    "msync",
    "membarrier",
    // Files and descriptors.
    "read",
    "write",
    "pread64",
    "pwrite64",
    "readv",
    "writev",
    "preadv",
    "pwritev",
    "preadv2",
    "pwritev2",
    "open",
    "openat",
    "openat2",
    "creat",
    "close",
    "close_range",
    "lseek",
    "fstat",
    "stat",
    "lstat",
    "newfstatat",
    "statx",
    "fstatfs",
    "statfs",
    "access",
    "faccessat",
    "faccessat2",
    "getdents",
    "getdents64",
    "readlink",
    "readlinkat",
    "getcwd",
    "fcntl",
    "flock",
    "dup",
    "dup2",
    "dup3",
    "pipe",
    "pipe2",
    "ftruncate",
    "truncate",
    "fallocate",
    "fsync",
    "fdatasync",
    "fadvise64",
    "unlink",
    "unlinkat",
    "rename",
    "renameat",
    "renameat2",
    "mkdir",
    "mkdirat",
    "rmdir",
    "umask",
    // The inherited socket of the protocol (no new sockets: socket() is not here).
    "sendmsg",
    "recvmsg",
    "sendto",
    "recvfrom",
    "shutdown",
    "getsockopt",
    "getsockname",
    "getpeername",
    // Waiting.
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "eventfd2",
    "futex",
    "nanosleep",
    "clock_nanosleep",
    "sched_yield",
    // Time, identity and facts about the machine.
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "getpid",
    "gettid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getgroups",
    "uname",
    "sysinfo",
    "getrusage",
    "times",
    "getrlimit",
    "sched_getaffinity",
    "getcpu",
    "getrandom",
    // Signals and threads.
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "rt_sigsuspend",
    "rt_sigpending",
    "rt_sigtimedwait",
    "sigaltstack",
    "restart_syscall",
    "set_robust_list",
    "get_robust_list",
    "set_tid_address",
    "rseq",
    "arch_prctl",
    "exit",
    "exit_group",
};

// prctl options that only read, or name a thread or mapping.
constexpr std::array AllowedPrctl = {PR_GET_NAME,     PR_SET_NAME,         PR_GET_DUMPABLE,
                                     PR_CAPBSET_READ, PR_GET_NO_NEW_PRIVS, PR_GET_PDEATHSIG,
                                     PR_GET_SECCOMP,  0x53564d41 /* PR_SET_VMA */};

// ioctl requests on descriptors already open: is it a terminal, how much is there to read.
constexpr std::array AllowedIoctl = {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX};

struct TFilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};
using TFilter = std::unique_ptr<void, TFilterRelease>;

bool AllowAlways(const TFilter& filter, std::span<const char* const> names) {
    for (const char* name : names) {
        const int call = seccomp_syscall_resolve_name(name);
        // A name this architecture has not got (the old calls on newer architectures).
        if (call == __NR_SCMP_ERROR)
            continue;
        if (seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0) != 0)
            return false;
    }
    return true;
}

// One comparison of an argument, every field given (libseccomp's macros leave one out).
scmp_arg_cmp Arg(unsigned int arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{arg, op, a, b};
}

bool AllowWithArguments(const TFilter& filter) {
    void* const f = filter.get();
    const auto self = scmp_datum_t(getpid());
    // Threads only: no new processes, and no namespaces made on the way.
    const scmp_datum_t cloneMask = CLONE_THREAD | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC |
                                   CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;
    bool ok = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                               Arg(0, SCMP_CMP_MASKED_EQ, cloneMask, CLONE_THREAD)) == 0;
    // clone3 passes its flags in memory, out of the filter's sight: glibc falls back to clone.
    ok = ok && seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // Signals to itself only (raise, abort, the sanitizers' reports).
    ok = ok &&
         seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, Arg(0, SCMP_CMP_EQ, self)) == 0;
    ok = ok &&
         seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, Arg(0, SCMP_CMP_EQ, self)) == 0;
    // Reading limits, never raising them again (root could).
    for (const scmp_datum_t pid : {scmp_datum_t(0), self}) {
        ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2,
                                    Arg(0, SCMP_CMP_EQ, pid), Arg(2, SCMP_CMP_EQ, 0)) == 0;
    }
    for (const int option : AllowedPrctl) {
        ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                                    Arg(0, SCMP_CMP_EQ, scmp_datum_t(option))) == 0;
    }
    for (const unsigned long request : AllowedIoctl) {
        ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                                    Arg(1, SCMP_CMP_EQ, scmp_datum_t(request))) == 0;
    }
    return ok;
}

// Made before the limits, whose memory cap could leave too little to make it.
TFilter MakeFilter() {
    // Denied calls fail as EPERM: the library reports an I/O error instead of dying.
    TFilter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    // Every thread, should a runtime have started one of its own (ThreadSanitizer does).
    if (filter && seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0)
        filter.reset();
    if (filter && (!AllowAlways(filter, AllowedCalls) || !AllowWithArguments(filter)))
        filter.reset();
    return filter;
}

TLayer FilterCalls(bool wanted, const TFilter& filter) {
    const std::string name = "seccomp-bpf";
    if (!wanted)
        return Refused(name, "switched off");
    if (!filter)
        return Refused(name, "the filter could not be made");
    const int loaded = seccomp_load(filter.get());
    if (loaded != 0)
        return Refused(name, "the kernel refused it (" + ErrorText(-loaded) + ")");
    return InForce(name);
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

} // namespace

std::string TReport::Summary() const {
    std::vector<std::string> names;
    for (const TLayer& layer : Layers) {
        if (layer.InForce)
            names.push_back(layer.Name);
    }
    return Join(names, ", ");
}

std::string TReport::Missing() const {
    std::vector<std::string> missing;
    for (const TLayer& layer : Layers) {
        if (!layer.InForce)
            missing.push_back(layer.Name + ": " + layer.Why);
    }
    if (missing.empty())
        return {};
    return "Not in force: " + Join(missing, "; ") + ".";
}

std::vector<std::string> LibraryReadPaths() {
    // Found by tracing the library's runs: resources and their links into the fonts, colour
    // profiles and CMaps; fontconfig for fonts the document names but the library lacks;
    // libpaper's paper size; the time zone. It loads no code after its start.
    static constexpr std::array Candidates = {
        "/usr/share/ghostscript", "/usr/local/share/ghostscript",
        "/var/lib/ghostscript",   "/usr/local/lib/ghostscript",
        "/usr/share/fonts",       "/usr/local/share/fonts",
        "/usr/share/cups/fonts",  "/usr/share/poppler",
        "/usr/share/color/icc",   "/etc/fonts",
        "/usr/share/fontconfig",  "/var/cache/fontconfig",
        "/etc/papersize",         "/etc/localtime",
    };
    std::vector<std::string> paths;
    for (const char* path : Candidates) {
        struct stat st {};
        if (stat(path, &st) == 0)
            paths.emplace_back(path);
    }
    return paths;
}

TReport Apply(const TPolicy& policy) {
    const TFilter filter = policy.Seccomp ? MakeFilter() : TFilter();
    TNamespaces namespaces = MakeNamespaces(policy.Namespaces);
    TLimits limits = SetLimits(policy);
    TLayer landlock = RestrictFiles(policy, limits.NoNewPrivs.InForce);
    TLayer seccomp = FilterCalls(policy.Seccomp, filter);
    TReport report;
    report.Layers = {std::move(landlock),          std::move(seccomp),
                     std::move(namespaces.Net),    std::move(namespaces.User),
                     std::move(limits.Memory),     std::move(limits.NoCore),
                     std::move(limits.NoNewPrivs), std::move(limits.NoCapabilities),
                     std::move(limits.Files),      std::move(limits.HostDeath)};
    return report;
}

} // namespace confine
