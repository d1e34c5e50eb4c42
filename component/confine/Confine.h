#pragma once

// Confinement of a child process that runs the interpreter library: what the library needs
// stays open, the rest of the machine is closed to it. No Qt, nothing else of the component.

#include <cstdint>
#include <string>
#include <vector>

namespace confine {

struct TPolicy {
    // Files or folders that may be read (a folder: listed and read below it).
    std::vector<std::string> ReadOnly;
    // Folders in which files may be created, written, renamed and removed.
    std::vector<std::string> Writable;
    // Private memory the process may take after Apply, in bytes, 0 for none: RLIMIT_DATA is
    // set to what it holds already (VmData: its own setup, a sanitizer's shadow) plus this.
    // The heap and private mappings count, shared memfd mappings do not (the system call
    // filter lets no child make one: the program makes its page buffers). Growth past it
    // fails as an allocation failure.
    std::uint64_t MemoryCap = 0;
    // RLIMIT_NOFILE.
    int OpenFiles = 64;
    // Test switches: each layer alone, and the path where a layer is missing.
    bool Landlock = true;
    bool Seccomp = true;
    bool Namespaces = true;
};

struct TLayer {
    std::string Name;
    bool InForce = false;
    std::string Why; // when not in force, in words
};

struct TReport {
    std::vector<TLayer> Layers;
    // The layers in force: "Landlock (ABI 6), seccomp-bpf, network namespace, ...".
    std::string Summary() const;
    // One sentence naming the layers not in force and why; empty when all are.
    std::string Missing() const;
};

// Confines the calling process for good: network and user namespaces, limits, Landlock, and
// a seccomp allow-list, in that order. Call it in the child, single-threaded (a user
// namespace needs it, and Landlock binds the calling thread and the threads it starts later),
// after its own setup (the inherited socket, the library loaded) and before the library
// starts. A denied system call then fails with EPERM rather than killing the process.
// Never throws; a layer that cannot be set up is reported, not skipped silently.
// The parent-death signal goes with the thread that forked the child: fork from a thread
// that lives as long as the child should, and compare getppid() after Apply with the pid
// that forked, in case the parent ended before the signal was armed.
TReport Apply(const TPolicy& policy);

// The existing files and folders the interpreter library reads besides the document: its
// resources, fonts, the font configuration and caches, colour profiles, the paper size and
// the time zone. Apply adds them to ReadOnly itself.
std::vector<std::string> LibraryReadPaths();

} // namespace confine
