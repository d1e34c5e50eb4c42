#pragma once
// The program's general error: a message the standard error display shows as it stands.
#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

} // namespace platform
