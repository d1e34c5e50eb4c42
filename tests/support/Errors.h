#pragma once
// The message of whatever a call raised.
#include <exception>
#include <string>

namespace testsupport {

// The message of what `call` raised, or "(nothing raised)".
template <typename F> std::string ErrorOf(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
    return "(nothing raised)";
}

} // namespace testsupport
