#pragma once
// Limits the tests put on the process for a while.
#include <sys/resource.h>

namespace testsupport {

// The file size limit in force while it lives, for this process and those it starts.
class TFileSizeLimit {
  public:
    explicit TFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &FBefore);
        const rlimit limit{bytes, FBefore.rlim_max};
        FSet = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~TFileSizeLimit() { setrlimit(RLIMIT_FSIZE, &FBefore); }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    bool Set() const { return FSet; }

  private:
    rlimit FBefore{};
    bool FSet = false;
};

} // namespace testsupport
