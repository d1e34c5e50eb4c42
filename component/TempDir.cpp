#include "TempDir.h"

#include "platform/Exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

std::string SystemTempFolder() {
    if (const char* dir = std::getenv("TMPDIR"); dir && dir[0] == '/') {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec))
            return dir;
    }
    return "/tmp";
}

TPrivateTempDir::TPrivateTempDir() {
    std::string pattern = SystemTempFolder();
    if (pattern.back() != '/')
        pattern += '/';
    pattern += "psviewer-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700: no other user can look in or plant files.
    if (!mkdtemp(name.data()))
        throw platform::Exception("Cannot make a temporary folder in " + SystemTempFolder() + ": " +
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
}

TPrivateTempDir::~TPrivateTempDir() {
    if (FOldTmpDir)
        setenv("TMPDIR", FOldTmpDir->c_str(), 1);
    else
        unsetenv("TMPDIR");
    // remove_all does not follow symbolic links, so nothing outside the folder goes.
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}
