#pragma once
// Files made by the tests: private folders, files written on the spot, and names as the
// program hands them to the component.
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh folder under the test data folder (or the system's temporary one), removed with
// everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    // Writes `content` to `name` inside the folder and answers the full path.
    std::string Write(const std::string& name, std::string_view content) const;

  private:
    std::filesystem::path FPath;
};

// Writes the file, making the folders on the way; throws when it cannot.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
void WriteFile(const QString& path, QByteArrayView bytes);

// The name as the program hands it to the component (the file system's bytes).
std::string Local(const QString& path);

// Every file and folder below `folder`, hidden ones included; empty for an empty folder.
QStringList EntriesBelow(const QString& folder);

} // namespace testsupport
