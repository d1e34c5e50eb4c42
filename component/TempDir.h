#pragma once
// The process's private temporary folder. The library lets a document create, overwrite and
// delete files in the temporary folder (it needs that for its own scratch files); pointing
// TMPDIR at a folder of our own confines those writes to a place that holds nothing of the
// user's. TMPDIR is set once, before any thread starts (setenv while other threads may call
// getenv is undefined behaviour), and never changed again.
#include <set>
#include <string>

// Makes a fresh folder (mode 0700) inside `parent` and answers its path. Throws
// platform::Exception when it cannot be made.
std::string MakePrivateFolder(const std::string& parent);

// The process's folder: made on the first call inside the temporary folder in force and
// named in TMPDIR from then on; call it in main() before any thread is started. Made again
// (with the same name) when something removed it. Throws platform::Exception when it cannot
// be made.
const std::string& ProcessTempDir();

// The names in the process's folder now.
std::set<std::string> ProcessTempEntries();

// Removes everything in the process's folder but the entries named in `keep` (what was
// there before the instance, such as the folders of the program's own tools), keeping the
// folder: after every run.
void EmptyProcessTempDir(const std::set<std::string>& keep = {});

// Removes the process's folder; also done when the process ends normally.
void RemoveProcessTempDir();

// The folder a new private folder goes into: TMPDIR when it names a folder, else /tmp.
std::string SystemTempFolder();
