/*
 * Builds a throwaway folder tree and runs a test's body in a forked child, so whatever the body
 * does to its own process, such as confining it or changing its user, ends with that child. The
 * child's only answer is a string sent through a pipe, to which the parent adds a note if the
 * child ended badly. Changes on disk outlive the child, so a caller takes a snapshot before and
 * after and compares the two.
 */
#include "Sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace confinetest {
namespace {

constexpr uid_t Nobody = 65534;

std::string TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

} // namespace

std::string InChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string answer = body();
        const char* p = answer.data();
        std::size_t left = answer.size();
        while (left > 0) {
            // A pipe may take only part of a long answer, so p and left advance by what was
            // written.
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= std::size_t(n);
        }
        _exit(0);
    }
    // While the parent holds its own copy of the write end, read never reports the end and the
    // loop below would hang.
    close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        answer.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child with more to say than the pipe holds blocks
    // in write until someone reads.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return answer + "died of signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return answer + "exited with " + std::to_string(WEXITSTATUS(status));
    return answer;
}

// Groups go before the user, since setuid gives up the right to change them.
bool BecomeNobody() {
    // Changing user makes a process undumpable, which closes its own /proc/self/*_map to
    // it; a user who started as itself has no such change behind it.
    return setgroups(0, nullptr) == 0 && setgid(Nobody) == 0 && setuid(Nobody) == 0 &&
           prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

TFolders::TFolders() {
    std::string pattern = TempRoot() + "/confine-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary folder");
    Base = pattern;
    Readable = Base + "/readable";
    Writable = Base + "/writable";
    Outside = Base + "/outside";
    for (const std::string& dir : {Readable, Writable, Outside})
        std::filesystem::create_directory(dir);
    WriteAll(Readable + "/readable.txt", "readable");
    WriteAll(Writable + "/existing.txt", "existing");
    WriteAll(Outside + "/secret.txt", "secret");
}

TFolders::~TFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(Base, ignored);
}

std::map<std::string, std::string> TFolders::Snapshot() const {
    std::map<std::string, std::string> files;
    for (const std::string& dir : {Readable, Outside}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            // lstat describes a symbolic link itself, not its target.
            struct stat st {};
            lstat(entry.path().c_str(), &st);
            std::string content = "mode " + std::to_string(st.st_mode) + ": ";
            if (entry.is_regular_file())
                content += ReadAll(entry.path());
            files[entry.path()] = content;
        }
    }
    return files;
}

void TFolders::GiveToNobody() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Base))
        lchown(entry.path().c_str(), Nobody, Nobody);
    // The iterator yields only what lies below Base, so Base needs its own call.
    lchown(Base.c_str(), Nobody, Nobody);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace confinetest
