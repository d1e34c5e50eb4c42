/*
 * Decides whether a named file can be given to the interpreter and words the reason when it
 * cannot. FileProblem goes from the cheapest look to the surest: the type behind the name, then a
 * real open, then the type and mode of what was opened. CheckDocumentFile turns its sentence into
 * an exception. The remaining functions explain a failed start when a file size limit is in force.
 */
#include "FileCheck.h"

#include "platform/Exception.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string ForError(const std::string& name, int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        // ENOTDIR belongs here too: in "a.ps/b", with a.ps a plain file, nothing named b can
        // exist.
        return "File " + name + " does not exist.";
    case ELOOP:
        return name + " is a link that leads nowhere: its links go round in a loop.";
    case ENAMETOOLONG:
        return name + " cannot be opened: the name is too long for a file.";
    case EACCES:
    case EPERM:
        return name + " cannot be read: permission denied.";
    default:
        return name + " cannot be read: " + std::strerror(error) + ".";
    }
}

std::string ForType(const std::string& name, mode_t mode) {
    if (S_ISDIR(mode))
        return name + " is a folder.";
    return name + " is not a regular file.";
}

// The effective group is tested by itself because getgroups need not list it. The first call only
// asks for the number of groups; if the second fails or returns another number, the list is not
// used and the answer is no.
bool InGroup(gid_t group) {
    if (group == getegid())
        return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(std::size_t(count > 0 ? count : 0));
    if (count > 0 && getgroups(count, groups.data()) == count)
        for (const gid_t g : groups)
            if (g == group)
                return true;
    return false;
}

// The interpreter's process holds no capabilities: even when we run as root it reads only
// what the file's mode lets its owner, group or others read.
bool ModeLetsRead(const struct stat& st) {
    // The first class that fits decides, as in the kernel's own check: an owner whose file has
    // mode 0044 is refused although everyone else may read it.
    if (st.st_uid == geteuid())
        return st.st_mode & S_IRUSR;
    if (InGroup(st.st_gid))
        return st.st_mode & S_IRGRP;
    return st.st_mode & S_IROTH;
}

} // namespace

std::string FileProblem(const std::string& name) {
    if (name.empty())
        return "No file was named.";
    // stat() never opens: a FIFO or a device is told by its type alone.
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        // Saved at once, since the lstat below may overwrite errno.
        const int error = errno;
        struct stat link {};
        // stat follows links and lstat does not: when only lstat succeeds, the link is there and
        // its target is missing.
        if (error == ENOENT && lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return name + " is a link that leads nowhere: what it names does not exist.";
        return ForError(name, error);
    }
    if (!S_ISREG(st.st_mode))
        return ForType(name, st.st_mode);
    // Opened without blocking, in case it was swapped for a FIFO since.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return ForError(name, errno);
    // Asks about the file that was opened, not about whatever the name leads to now.
    struct stat opened {};
    const bool same = fstat(fd, &opened) == 0;
    close(fd);
    if (!same)
        return ForError(name, EIO);
    if (!S_ISREG(opened.st_mode))
        return ForType(name, opened.st_mode);
    // For root, open() can succeed whatever the mode says, so the mode is checked by hand. For
    // other users open() has already given the answer.
    if (geteuid() == 0 && !ModeLetsRead(opened))
        return ForError(name, EACCES);
    return {};
}

void CheckDocumentFile(const std::string& name) {
    if (std::string problem = FileProblem(name); !problem.empty())
        throw platform::Exception(problem);
}

std::string FileSizeLimitNote() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    // Both shifts round down: 1572864 bytes are 1536 KB and are shown as "1 MB", while 512000
    // bytes are shown as "500 KB".
    const std::uint64_t kb = std::uint64_t(limit.rlim_cur) >> 10;
    const std::string size =
        kb >= 1024 ? std::to_string(kb >> 10) + " MB" : std::to_string(kb) + " KB";
    return "the file size limit (" + size +
           ") is in force, and the memory a page is drawn in counts against it";
}

std::string StartFailureMessage(int code) {
    const std::string plain = "ERROR: init_args: " + std::to_string(code);
    const std::string note = FileSizeLimitNote();
    return note.empty() ? plain : plain + ": " + note + ".";
}
