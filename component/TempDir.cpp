#include "TempDir.h"

#include "platform/Exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Removes the folder when the process ends normally.
struct TProcessFolder {
    std::string Path;
    ~TProcessFolder() {
        if (Path.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
};

TProcessFolder& Folder() {
    static TProcessFolder folder;
    return folder;
}

std::mutex FolderMutex;

std::string Reason(int error) {
    return std::strerror(error);
}

// The folder is there, ours and closed to everybody else; made again when it is missing.
void Ensure(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0)
        return;
    const int error = errno;
    struct stat st {};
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
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700: no other user can look in or plant files.
    if (!mkdtemp(name.data()))
        throw platform::Exception("Cannot make a temporary folder in " + parent + ": " +
                                  Reason(errno));
    return name.data();
}

const std::string& ProcessTempDir() {
    std::lock_guard lock(FolderMutex);
    TProcessFolder& folder = Folder();
    if (folder.Path.empty()) {
        std::string path = MakePrivateFolder(SystemTempFolder());
        if (setenv("TMPDIR", path.c_str(), 1) != 0) {
            const int error = errno;
            rmdir(path.c_str());
            throw platform::Exception("Cannot set TMPDIR: " + Reason(error));
        }
        folder.Path = std::move(path);
    } else {
        Ensure(folder.Path);
    }
    return folder.Path;
}

namespace {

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
        names.insert(entry.filename().string());
    return names;
}

void EmptyProcessTempDir(const std::set<std::string>& keep) {
    std::lock_guard lock(FolderMutex);
    // remove_all does not follow symbolic links, so nothing outside the folder goes.
    std::error_code ec;
    for (const auto& entry : EntriesIn(Folder().Path))
        if (!keep.count(entry.filename().string()))
            std::filesystem::remove_all(entry, ec);
}

void RemoveProcessTempDir() {
    std::lock_guard lock(FolderMutex);
    std::error_code ec;
    if (!Folder().Path.empty())
        std::filesystem::remove_all(Folder().Path, ec);
}

TPlainLink::TPlainLink(const std::string& target, const std::string& folder) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(target, ec).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "/document-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".ps";
        if (symlink(ec ? target.c_str() : absolute.c_str(), path.c_str()) == 0) {
            FPath = std::move(path);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    throw platform::Exception("Cannot make a link to " + target + " in " + folder + ": " +
                              Reason(errno));
}

TPlainLink::~TPlainLink() {
    unlink(FPath.c_str());
}
