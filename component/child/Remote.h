#pragma once
// What an interpreter instance in a process of its own needs beyond the library's entry
// points. The program's gsapi_* calls go to a child process (psv-interpreter) that holds
// the instance; these set up and watch that process. Unlike the library, the display
// callbacks receive the caller handle given to gsapi_new_instance, as the console ones do. Every
// call is made from the thread that makes the instance's gsapi_* calls, except where said.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace interp {

class TPagePool;

// What the instance's process may touch, besides the library's own resources and fonts.
struct TAccess {
    std::vector<std::string> Read;  // files or folders
    std::vector<std::string> Write; // folders; the first is also its temporary folder
    // Open files the process gets as its descriptors 4, 5, ... (/dev/fd/4 names the first):
    // a file held open reads as it was when it was opened, replaced or deleted since.
    std::vector<int> Descriptors;
};

// Before gsapi_init_with_args.
void SetAccess(void* instance, TAccess access);

// Once `fd` is readable (an eventfd or pipe the caller keeps open while the instance
// lives), the call in progress and every later one end at once, the process killed.
void WatchStop(void* instance, int fd);

// Before gsapi_init_with_args: the process draws its pages in buffers of `pool`, kept for
// `tenant` (the document), and gives them back once it has ended. Without a pool each
// buffer is made for the process and freed after it.
void SetPagePool(void* instance, std::shared_ptr<TPagePool> pool, std::string tenant);
// A pool for the instances of one host (null where instances hold no process).
std::shared_ptr<TPagePool> NewPagePool();

// Before gsapi_init_with_args. When the host's stdout callback always takes the whole text
// (or fails), the child answers the library at once instead of waiting for the host: one
// crossing of the boundary per transfer instead of two; a failed callback then ends the
// process. When its stdin callback has nothing to run and answers end of input, the child
// answers so itself and sends nothing: no pause after each page.
void SetConsoleAnswered(void* instance, bool output, bool input);

// A group of processes made to wait (a run's page instances, so that another run has the
// processors): while it is on, each process in it is stopped (SIGSTOP), one that joins is
// stopped at once, and each goes on (SIGCONT) when it is let go, when it leaves the group
// (its instance deleted) and before anything waits for it to end. Any thread.
class THold;
// Null where instances hold no process.
std::shared_ptr<THold> NewHold();
void SetHeld(THold* hold, bool held);
// Any thread: returns once `hold` is off or `stopFd` is readable.
void WaitWhileHeld(const THold* hold, int stopFd);
// After gsapi_init_with_args, from the instance's thread: its process is in `hold` until the
// instance is deleted (none for a null `hold`). Joined only once confined, so that it dies with the
// program (its parent-death signal) even while stopped, where it would not see its connection
// close.
void JoinHold(void* instance, std::shared_ptr<THold> hold);

// Why the process ended by itself during a call, in words ("signal 11, segmentation
// fault"); empty while it runs, after a stop, and after a normal end.
std::string Death(void* instance);

// Why the process could not be started, in words ("/usr/libexec/psviewer/psv-interpreter:
// No such file or directory"); empty once it started.
std::string StartFailure(void* instance);

// True when the process ran short of the memory it may use before it ended or failed.
bool MemoryCapReached(void* instance);

// Called from display_page on the serving thread: keeps the finished page's buffer from the
// child until the answer is let go (from any thread), so that the page can be stored in the
// background while the child draws the next one. Null when it cannot be lent.
std::shared_ptr<const void> BorrowPage(void* instance);

// The process, for reading where the library is in its file; 0 when there is none.
int ProcessId(void* instance);

// The layers of confinement not in force and why, in words; told once per program run,
// empty after that and when every layer holds.
std::string TakeMissingLayers(void* instance);

// Starts processes ahead of the instances that will take them, until `count` wait: each
// loads its program and the library while the caller prepares a document, and holds
// nothing of any document until an instance sends it its own (its confinement, files and
// arguments), the next gsapi_new_instance calls taking one each. Any thread.
void StartAhead(int count);
// Ends those no instance took (a run's end, a stop); the program's end ends them too.
void EndAhead();

// The layers a child gets on this machine, found by starting one: the line for --version.
std::string ConfinementSummary();

// The most memory an interpreter's process may take for its own use (the page buffers,
// shared with the program, aside).
std::uint64_t MemoryCap();

namespace testing {
// The program started for each instance (empty: psv-interpreter beside this program).
void SetHelper(std::string path);
// The layers asked for: bit 0 Landlock, bit 1 seccomp, bit 2 namespaces (7: all; the
// environment's PSV_TEST_LAYERS at start). A missing layer is told again after it.
void SetLayers(int mask);
// The processes started ahead and not taken yet, once `count` are there (or starting one
// failed).
std::vector<int> StartedAhead(int count = 0);
// The memory cap MemoryCap answers, in bytes (0: the program's own).
void SetMemoryCap(std::uint64_t bytes);
} // namespace testing

} // namespace interp
