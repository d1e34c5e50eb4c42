/*
 * Wraps an eventfd counter that starts at zero: Signal adds one and nothing here reads it back, so
 * the descriptor stays readable.
 */
#include "StopEvent.h"

#include "platform/Exception.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

TStopEvent::TStopEvent() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FFd < 0)
        throw platform::Exception(std::string("Cannot make an event: ") + std::strerror(errno));
}

TStopEvent::~TStopEvent() {
    close(FFd);
}

void TStopEvent::Signal() {
    const std::uint64_t one = 1;
    // A counter too full to add to fails with EAGAIN, and is readable already.
    [[maybe_unused]] const auto written = write(FFd, &one, sizeof one);
}
