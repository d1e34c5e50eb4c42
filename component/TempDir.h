#pragma once
// A private temporary folder for one interpreter instance. The library lets a document
// create, overwrite and delete files in the temporary folder (it needs that for its own
// scratch files); pointing TMPDIR at a fresh folder of our own while the instance lives
// confines those writes to a place that holds nothing of the user's.
#include <optional>
#include <string>

class TPrivateTempDir {
  public:
    // Makes the folder (mode 0700) inside the temporary folder in force and names it in
    // TMPDIR. Throws platform::Exception when the folder cannot be made.
    TPrivateTempDir();
    // Puts TMPDIR back as it was before this folder (or hands that value on to a folder
    // made after this one and still alive) and removes the folder with all it holds.
    ~TPrivateTempDir();
    TPrivateTempDir(const TPrivateTempDir&) = delete;
    TPrivateTempDir& operator=(const TPrivateTempDir&) = delete;

    const std::string& Path() const { return FPath; }

  private:
    std::string FPath;
    std::optional<std::string> FOldTmpDir;
};

// The folder a new private folder goes into: TMPDIR when it names a folder, else /tmp.
std::string SystemTempFolder();
