#include "Signals.h"

#include "platform/Exception.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end for the handler, which can reach nothing else; set once, before any
// signal is caught.
int HandlerFd = -1;

void OnTermination(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t put = write(HandlerFd, &byte, 1);
    errno = saved;
}

} // namespace

void IgnoreFileSizeSignal() {
    std::signal(SIGXFSZ, SIG_IGN);
}

int InstallTerminationPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw platform::Exception(std::string("Cannot watch for signals: ") + std::strerror(errno));
    HandlerFd = ends[1];
    struct sigaction action {};
    action.sa_handler = OnTermination;
    sigemptyset(&action.sa_mask);
    // Calls in progress go on; the second signal of a kind takes its default course.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : TerminationSignals)
        sigaction(signal, &action, nullptr);
    return ends[0];
}

int TakeTerminationSignal(int fd) {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = read(fd, &byte, 1);
        if (got == 1)
            return byte;
        if (got < 0 && errno == EINTR)
            continue;
        return 0;
    }
}
