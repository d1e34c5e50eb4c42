/*
 * Keeps the path of one private folder for the process in a static object behind a mutex, and
 * cleans up around it. The first ProcessTempDir call sweeps out folders of dead processes, makes a
 * new one, marks it with the process id and points TMPDIR at it; later calls only check that it is
 * still there and fit to use. Listing and emptying work on that same path and pass over the owner
 * file, since a later start needs it to judge the folder. TPlainLink stands apart from this state
 * and works in whatever folder it is given.
 */
#include "TempDir.h"

#include "platform/Exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Removes the folder when the process ends normally.
struct TProcessFolder {
    // Empty until ProcessTempDir has succeeded once; the code below takes empty to mean that there
    // is no folder.
    std::string Path;
    ~TProcessFolder() {
        if (Path.empty())
            return;
        // The error is dropped: an exception leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
};

TProcessFolder& Folder() {
    static TProcessFolder folder;
    return folder;
}

// Guards the path and the work done in the folder. It is not recursive, so functions that take it
// must not call each other.
std::mutex FolderMutex;

std::string Reason(int error) {
    return std::strerror(error);
}

// The folder is there, ours and closed to everybody else; made again when it is missing.
void Ensure(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0)
        return;
    // Saved at once, because lstat below may overwrite errno.
    const int error = errno;
    struct stat st {};
    // lstat does not follow a link, so a link put in the folder's place is refused. Any right for
    // group or others is refused too: 0750 & 0077 leaves 0050. An existing but unfit folder is
    // reported as EPERM, since "file exists" would explain nothing.
    if (error != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
        throw platform::Exception("Cannot use the temporary folder " + path + ": " +
                                  Reason(error == EEXIST ? EPERM : error));
}

} // namespace

bool IsPlainName(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

std::string SystemTempFolder() {
    if (const char* dir = std::getenv("TMPDIR"); dir && dir[0] == '/' && IsPlainName(dir)) {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec))
            return dir;
    }
    return "/tmp";
}

std::string MakePrivateFolder(const std::string& parent) {
    std::string pattern = parent;
    if (pattern.empty() || pattern.back() != '/')
        pattern += '/';
    pattern += "psviewer-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700: no other user can look in or plant files.
    if (!mkdtemp(name.data()))
        throw platform::Exception("Cannot make a temporary folder in " + parent + ": " +
                                  Reason(errno));
    return name.data();
}

namespace {

// Names the process that owns a folder, so that a later start can tell a folder left by a
// crash from one in use.
void MarkOwner(const std::string& folder) {
    const std::string pid = std::to_string(getpid()) + "\n";
    // O_EXCL leaves an existing mark alone, so this can run on every ProcessTempDir call. A folder
    // left without a mark is never swept, because OwnerOf then answers 0.
    const int fd = open((folder + "/" + OwnerFileName).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t put = write(fd, pid.data(), pid.size());
    close(fd);
}

// The owner a folder names, 0 when it names none that can be read.
pid_t OwnerOf(int folderFd) {
    // O_NONBLOCK keeps a FIFO of this name from hanging the open; the fstat below then turns down
    // whatever is not a regular file.
    const int fd = openat(folderFd, OwnerFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {};
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t got = regular ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    if (got <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // The number must run to the line's end: "1234\n" gives 1234, "12x" gives 0.
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() && (*end == '\n' || *end == '\0')
               ? pid_t(pid)
               : 0;
}

// Whether `name` in `parent` is a folder a process of ours left behind: one of our private
// folders (the name, our uid, mode 0700, no link) whose owner no longer runs.
bool IsLeftBehind(int parentFd, const std::string& name) {
    static constexpr std::string_view Prefix = "psviewer-";
    if (!name.starts_with(Prefix) || name.size() != Prefix.size() + 6)
        return false;
    struct stat st {};
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
        return false;
    const int folderFd =
        openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0)
        return false;
    const pid_t owner = OwnerOf(folderFd);
    close(folderFd);
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it runs
    // under another user, so only ESRCH counts as gone. An id since taken by another process keeps
    // the folder in place.
    return owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH;
}

} // namespace

std::vector<std::string> RemoveLeftBehindFolders(const std::string& parent) {
    std::vector<std::string> removed;
    const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return removed;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(parent, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsLeftBehind(parentFd, name))
            continue;
        std::error_code removeError;
        // remove_all does not follow links: nothing outside the folder goes.
        std::filesystem::remove_all(it->path(), removeError);
        if (!removeError)
            removed.push_back(it->path().string());
    }
    close(parentFd);
    return removed;
}

const std::string& ProcessTempDir() {
    std::lock_guard lock(FolderMutex);
    TProcessFolder& folder = Folder();
    if (folder.Path.empty()) {
        // Read before setenv below, after which TMPDIR names our own folder.
        const std::string parent = SystemTempFolder();
        RemoveLeftBehindFolders(parent);
        std::string path = MakePrivateFolder(parent);
        MarkOwner(path);
        if (setenv("TMPDIR", path.c_str(), 1) != 0) {
            const int error = errno;
            rmdir(path.c_str());
            throw platform::Exception("Cannot set TMPDIR: " + Reason(error));
        }
        // Stored only after TMPDIR is set, so a call that threw leaves the path empty and the next
        // one starts afresh.
        folder.Path = std::move(path);
    } else {
        Ensure(folder.Path);
        MarkOwner(folder.Path); // gone with the folder, or removed by a document
    }
    return folder.Path;
}

namespace {

// Lists everything before the caller removes anything, so that no iterator runs over a folder that
// is changing. An error ends the list early without a throw.
std::vector<std::filesystem::path> EntriesIn(const std::string& path) {
    std::vector<std::filesystem::path> entries;
    if (path.empty())
        return entries;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

} // namespace

std::set<std::string> ProcessTempEntries() {
    std::lock_guard lock(FolderMutex);
    std::set<std::string> names;
    for (const auto& entry : EntriesIn(Folder().Path))
        if (entry.filename() != OwnerFileName)
            names.insert(entry.filename().string());
    return names;
}

void EmptyProcessTempDir(const std::set<std::string>& keep) {
    std::lock_guard lock(FolderMutex);
    // remove_all does not follow symbolic links, so nothing outside the folder goes.
    std::error_code ec;
    for (const auto& entry : EntriesIn(Folder().Path))
        if (!keep.count(entry.filename().string()) && entry.filename() != OwnerFileName)
            std::filesystem::remove_all(entry, ec);
}

// The path stays set, so a later ProcessTempDir makes the folder again under the same name, which
// TMPDIR still holds.
void RemoveProcessTempDir() {
    std::lock_guard lock(FolderMutex);
    std::error_code ec;
    if (!Folder().Path.empty())
        std::filesystem::remove_all(Folder().Path, ec);
}

TPlainLink::TPlainLink(const std::string& target, const std::string& folder) {
    // Shared by all threads, so no two links of this process get the same number; the process id
    // in the name keeps apart processes that share a folder.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    // A relative target would be looked up from the link's folder, not from the current one.
    // Should this fail, the target is used as given.
    const std::string absolute = std::filesystem::absolute(target, ec).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "/document-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".ps";
        if (symlink(ec ? target.c_str() : absolute.c_str(), path.c_str()) == 0) {
            FPath = std::move(path);
            return;
        }
        // Only a name already taken is worth another try with the next number.
        if (errno != EEXIST)
            break;
    }
    throw platform::Exception("Cannot make a link to " + target + " in " + folder + ": " +
                              Reason(errno));
}

TPlainLink::~TPlainLink() {
    unlink(FPath.c_str());
}
