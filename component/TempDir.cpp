#include "TempDir.h"

#include "platform/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// The folders alive, oldest first; each remembers the TMPDIR it replaced, so that they can
// go in any order and TMPDIR still ends as it was before the first.
std::vector<TPrivateTempDir*> Live;

void SetTmpDir(const std::optional<std::string>& value) {
    if (value)
        setenv("TMPDIR", value->c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace

std::string SystemTempFolder() {
    if (const char* dir = std::getenv("TMPDIR"); dir && dir[0] == '/') {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec))
            return dir;
    }
    return "/tmp";
}

TPrivateTempDir::TPrivateTempDir() {
    const std::string parent = SystemTempFolder();
    std::string pattern = parent;
    if (pattern.back() != '/')
        pattern += '/';
    pattern += "psviewer-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700: no other user can look in or plant files.
    if (!mkdtemp(name.data()))
        throw platform::Exception("Cannot make a temporary folder in " + parent + ": " +
                                  std::strerror(errno));
    FPath = name.data();
    if (const char* old = std::getenv("TMPDIR"))
        FOldTmpDir = old;
    if (setenv("TMPDIR", FPath.c_str(), 1) != 0) {
        const int error = errno;
        std::error_code ec;
        std::filesystem::remove(FPath, ec);
        throw platform::Exception(std::string("Cannot set TMPDIR: ") + std::strerror(error));
    }
    Live.push_back(this);
}

TPrivateTempDir::~TPrivateTempDir() {
    const auto self = std::find(Live.begin(), Live.end(), this);
    if (self + 1 == Live.end())
        SetTmpDir(FOldTmpDir);
    else if (self != Live.end())
        (*(self + 1))->FOldTmpDir = FOldTmpDir; // the next one now replaced what we did
    if (self != Live.end())
        Live.erase(self);
    // remove_all does not follow symbolic links, so nothing outside the folder goes.
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}
