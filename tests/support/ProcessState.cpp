/*
 * Sets the process-wide overrides to 0 at both ends of a ProcessState's life and returns to the
 * directory saved at its start.
 */
#include "ProcessState.h"

#include "component/GhostScript.h"
#include "component/RunContext.h"
#include "platform/Bitmap.h"
#include "platform/Screen.h"
#include "platform/testing/BitmapTesting.h"

namespace testsupport {

void ResetProcessState() {
    platform::OverrideScreenColourDepth(0);
    platform::SetBitmapAllocationLimit(0);
}

ProcessState::ProcessState() : FCwd(std::filesystem::current_path()) {
    ResetProcessState();
}

ProcessState::~ProcessState() {
    // With an error code, a folder that has since vanished cannot make the destructor throw.
    std::error_code ec;
    std::filesystem::current_path(FCwd, ec);
    ResetProcessState();
}

} // namespace testsupport
