#pragma once
// Names that are no file the viewer can read: what a hostile or unlucky user may hand it.
#include <string>

namespace testsupport {

enum class Special {
    Fifo,
    Socket,
    DeviceLink,
    Folder,
    LinkLoop,
    DanglingLink,
    LongName,
    Unreadable
};

// A name in `folder` for `kind` (for LongName, one component longer than any file system
// allows), not made yet.
std::string SpecialName(const std::string& folder, Special kind);

// Makes `path` the special thing (an unreadable file holds `content`); false when the
// machine would not let it.
bool MakeSpecial(Special kind, const std::string& path, const std::string& content = "%!PS\n");

// The sentence the programs refuse `kind` with, for the name `path`.
std::string RefusalOf(Special kind, const std::string& path);

} // namespace testsupport
