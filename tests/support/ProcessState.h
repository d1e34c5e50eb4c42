#pragma once
// The component's state is process-wide: one test must not see what the one before left.
#include <filesystem>

namespace testsupport {

// Puts back what a fresh program has: no console, page or resize handlers in the shared
// slots, an empty page store, the screen's own colour depth and no bitmap
// allocation limit.
void ResetProcessState();

// Resets the process-wide state when made and when gone, and then also puts back the
// current directory (a render run changes it to the file's folder).
class ProcessState {
  public:
    ProcessState();
    ~ProcessState();
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;

  private:
    std::filesystem::path FCwd;
};

} // namespace testsupport
