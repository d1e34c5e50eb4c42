/*
 * Picks a name for each kind, makes the thing there with POSIX calls and words the refusal that
 * belongs to it. A new kind needs its own case in both switches, or it ends in false and an empty
 * sentence.
 */
#include "SpecialFiles.h"

#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

std::string SpecialName(const std::string& folder, Special kind) {
    // 300 letters and ".ps" make a component of 303 bytes, above the usual limit of 255.
    if (kind == Special::LongName)
        return folder + "/" + std::string(300, 'n') + ".ps";
    // The enum's number keeps the kinds apart in one folder: Fifo gets special-0.ps, Unreadable
    // special-7.ps.
    return folder + "/special-" + std::to_string(int(kind)) + ".ps";
}

bool MakeSpecial(Special kind, const std::string& path, const std::string& content) {
    switch (kind) {
    case Special::Fifo:
        return mkfifo(path.c_str(), 0600) == 0;
    case Special::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must leave room for a closing zero in the fixed array; that zero comes from the
        // initialised address, as the copy below leaves it out.
        if (path.size() >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd); // the name stays: a socket nobody listens on
        return bound;
    }
    case Special::DeviceLink:
        return symlink("/dev/zero", path.c_str()) == 0;
    case Special::Folder:
        return mkdir(path.c_str(), 0700) == 0;
    case Special::LinkLoop:
        // Two links that name each other. The second, at `path` + ".other", stays beside the first
        // and has to be cleaned up too.
        return symlink((path + ".other").c_str(), path.c_str()) == 0 &&
               symlink(path.c_str(), (path + ".other").c_str()) == 0;
    case Special::DanglingLink:
        // A link can be made without its target, and nothing here creates the ".gone" name.
        return symlink((path + ".gone").c_str(), path.c_str()) == 0;
    case Special::LongName:
        return true; // nothing can be made under it
    case Special::Unreadable: {
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is written before chmod takes the permissions away.
        std::ofstream(path, std::ios::binary) << content;
        return chmod(path.c_str(), 0) == 0;
    }
    }
    return false;
}

std::string RefusalOf(Special kind, const std::string& path) {
    switch (kind) {
    case Special::Fifo:
    case Special::Socket:
    case Special::DeviceLink:
        return path + " is not a regular file.";
    case Special::Folder:
        return path + " is a folder.";
    case Special::LinkLoop:
        return path + " is a link that leads nowhere: its links go round in a loop.";
    case Special::DanglingLink:
        return path + " is a link that leads nowhere: what it names does not exist.";
    case Special::LongName:
        return path + " cannot be opened: the name is too long for a file.";
    case Special::Unreadable:
        return path + " cannot be read: permission denied.";
    }
    return {};
}

} // namespace testsupport
