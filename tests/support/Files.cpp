/*
 * Gives tests private folders and the means to fill and list them. TempDir makes a uniquely named
 * folder and deletes it on destruction; its Write and the QString form of WriteFile both end in
 * the path form, which creates parents and reports failure by throwing.
 */
#include "Files.h"

#include <QDirIterator>
#include <QFile>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("PSV_TEST_DATA");
    // An empty variable counts as unset.
    const fs::path parent = (base && *base) ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(parent);
    std::string templ = (parent / "psv-XXXXXX").string();
    // Replaces the X characters in the string's own buffer, so templ afterwards holds the real
    // name.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("cannot make a folder in " + parent.string());
    // Resolves symbolic links, so the path compares equal to names that other code has resolved.
    FPath = fs::canonical(templ);
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
    const fs::path path = FPath / name;
    WriteFile(path, content);
    return path.string();
}

void WriteFile(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Catches a failed open and a failed write alike, as the stream keeps its error state until
    // here.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

void WriteFile(const QString& path, QByteArrayView bytes) {
    WriteFile(fs::path(Local(path)), std::string_view(bytes.data(), std::size_t(bytes.size())));
}

std::string Local(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QStringList EntriesBelow(const QString& folder) {
    QStringList found;
    // Without the System flag, broken symbolic links would be missing from the list.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

} // namespace testsupport
