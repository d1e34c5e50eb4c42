#pragma once
// Which sanitizer the build runs under, for the tests whose subject the sanitizer changes
// (memory held in quarantine, an address space the sanitizer needs for itself).

namespace testsupport {

constexpr bool AddressSanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

constexpr bool ThreadSanitized() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace testsupport
