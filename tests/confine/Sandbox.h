#pragma once

// What the confinement tests share: a forked child that answers over a pipe, and a set of
// folders (readable, writable, outside) with a snapshot of what must not change.

#include <functional>
#include <map>
#include <string>

namespace confinetest {

// Runs body in a forked child and answers what it returned, or "died of signal N" /
// "exited with N" when it did not come back. The child ends with _exit, so no exit handler
// (LeakSanitizer's check among them) runs there.
std::string InChild(const std::function<std::string()>& body);

// Drops to the unprivileged "nobody" in a child that runs as root; false when it could not.
bool BecomeNobody();

class TFolders {
  public:
    TFolders();
    ~TFolders();
    TFolders(const TFolders&) = delete;
    TFolders& operator=(const TFolders&) = delete;

    std::string Base;
    std::string Readable; // holds readable.txt
    std::string Writable; // holds existing.txt
    std::string Outside;  // holds secret.txt

    // Every file below the readable and outside folders, with its content and mode.
    std::map<std::string, std::string> Snapshot() const;
    // Hands the whole tree to "nobody", for the rows that run as that user.
    void GiveToNobody() const;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& text);

} // namespace confinetest
