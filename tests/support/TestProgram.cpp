/*
 * Starts the running executable again for a single test and collects the process ids it sends
 * through an inherited pipe. Ends then waits for such a process through a pidfd, which also works
 * for one that is not a child of the caller.
 */
#include "TestProgram.h"

#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

std::vector<int> PidsFromTestProgram(const std::string& test, const std::string& variable) {
    int pipe[2];
    if (::pipe(pipe) != 0)
        return {};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    // Descriptors from pipe() stay open across exec, so the number in the variable means the same
    // pipe in the new program.
    std::string fd = variable + "=" + std::to_string(pipe[1]);
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(fd.data());
    env.push_back(nullptr);
    pid_t program = 0;
    const bool started =
        posix_spawn(&program, self.c_str(), nullptr, nullptr, argv, env.data()) == 0;
    // The parent's own write end has to go first, or the read loop below would never see the end
    // of the pipe.
    close(pipe[1]);
    std::vector<int> pids;
    for (int pid = 0; started && read(pipe[0], &pid, sizeof pid) == ssize_t(sizeof pid);)
        pids.push_back(pid);
    close(pipe[0]);
    int status = 0;
    // Collects the exit status, so that no zombie stays behind.
    if (started)
        waitpid(program, &status, 0);
    return pids;
}

bool Ends(int pid) {
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return true; // gone already
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = poll(&ended, 1, 60000) == 1;
    close(pidfd);
    return gone;
}

} // namespace testsupport
