// What the component needs beyond the library's entry points, for a build that holds the
// library (or a fake of it) in the program itself: there is no child to set up or watch, so
// each of these does nothing. The benchmarks link it to set the children's runs against
// runs in this process (nothing here can interrupt the library, so a stop cannot end
// `{ } loop` there), and the fake library of the tests.
#include "component/child/Remote.h"

namespace interp {

void SetAccess(void*, TAccess) {}

void WatchStop(void*, int) {}
void SetPagePool(void*, std::shared_ptr<TPagePool>, std::string) {}
std::shared_ptr<TPagePool> NewPagePool() {
    return nullptr;
}
void SetConsoleAnswered(void*, bool, bool) {}

std::shared_ptr<THold> NewHold() {
    return nullptr;
}
void SetHeld(THold*, bool) {}
void WaitWhileHeld(const THold*, int) {}
void JoinHold(void*, std::shared_ptr<THold>) {}

std::string Death(void*) {
    return {};
}

std::string StartFailure(void*) {
    return {};
}

bool MemoryCapReached(void*) {
    return false;
}

std::shared_ptr<const void> BorrowPage(void*) {
    return nullptr;
}

int ProcessId(void*) {
    return 0;
}

std::string TakeMissingLayers(void*) {
    return {};
}

std::string ConfinementSummary() {
    return "in this process";
}

void StartAhead(int) {}
void EndAhead() {}

std::uint64_t MemoryCap() {
    return 0;
}

namespace testing {
void SetHelper(std::string) {}
std::vector<int> StartedAhead(int) {
    return {};
}
void SetLayers(int) {}
void SetMemoryCap(std::uint64_t) {}
} // namespace testing

} // namespace interp
