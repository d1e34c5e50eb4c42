#pragma once
// A name for the calling thread, as `top -H`, a debugger and the tests' reports show it.
#include <pthread.h>

namespace platform {

// At most 15 characters are kept.
inline void NameThisThread(const char* name) noexcept {
    pthread_setname_np(pthread_self(), name);
}

} // namespace platform
