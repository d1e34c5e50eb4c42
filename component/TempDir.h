#pragma once
// The process's private temporary folder. The library lets a document create, overwrite and
// delete files in the temporary folder (it needs that for its own scratch files); pointing
// TMPDIR at a folder of our own confines those writes to a place that holds nothing of the
// user's. TMPDIR is set once, before any thread starts (setenv while other threads may call
// getenv is undefined behaviour), and never changed again.
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Makes a fresh folder (mode 0700) inside `parent` and answers its path. Throws
// platform::Exception when it cannot be made.
std::string MakePrivateFolder(const std::string& parent);

// The process's folder: made on the first call inside the temporary folder in force and
// named in TMPDIR from then on; call it in main() before any thread is started. Made again
// (with the same name) when something removed it. It holds a file OwnerFileName with the
// process's id. The first call also removes the folders earlier processes left behind
// (RemoveLeftBehindFolders). Throws platform::Exception when it cannot be made.
const std::string& ProcessTempDir();

// The file in a process's folder that names the process owning it.
inline constexpr const char* OwnerFileName = "pid";

// Removes from `parent` the private folders of processes that ended without removing
// them (a crash, a kill): only folders named as ours, of our uid, mode 0700, whose owner
// file names a process that no longer runs; never anything else. Answers their paths.
std::vector<std::string> RemoveLeftBehindFolders(const std::string& parent);

// The names in the process's folder now, but its owner file.
std::set<std::string> ProcessTempEntries();

// Removes everything in the process's folder but the entries named in `keep` (what was
// there before the instance, such as the folders of the program's own tools), keeping the
// folder: after every run.
void EmptyProcessTempDir(const std::set<std::string>& keep = {});

// Removes the process's folder; also done when the process ends normally.
void RemoveProcessTempDir();

// The folder a new private folder goes into: TMPDIR when it names a folder by a plain name,
// else /tmp. Names made inside it are handed to the library, which reads `:`, `*`, `%` and
// others as more than characters in some places.
std::string SystemTempFolder();

// True when `path` holds only letters, digits and `/._-+`.
bool IsPlainName(std::string_view path);

// A symbolic link with a plain name in `folder` to `target`, removed again with this: how a
// file of any name is handed to the library where it would read the name as a pattern or a
// list (its --permit options split at `:` and take `*` as a wildcard).
class TPlainLink {
  public:
    TPlainLink(const std::string& target, const std::string& folder);
    ~TPlainLink();
    TPlainLink(const TPlainLink&) = delete;
    TPlainLink& operator=(const TPlainLink&) = delete;
    const std::string& Path() const { return FPath; }

  private:
    std::string FPath;
};
