#pragma once
// Which sanitizer the build runs under, for the tests whose subject the sanitizer changes
// (memory held in quarantine, an address space the sanitizer needs for itself).

// GCC says so with macros of its own, clang through __has_feature.
#if defined(__has_feature)
#define PSV_HAS_FEATURE(name) __has_feature(name)
#else
#define PSV_HAS_FEATURE(name) 0
#endif

namespace testsupport {

constexpr bool AddressSanitized() {
#if defined(__SANITIZE_ADDRESS__) || PSV_HAS_FEATURE(address_sanitizer)
    return true;
#else
    return false;
#endif
}

constexpr bool ThreadSanitized() {
#if defined(__SANITIZE_THREAD__) || PSV_HAS_FEATURE(thread_sanitizer)
    return true;
#else
    return false;
#endif
}

} // namespace testsupport
