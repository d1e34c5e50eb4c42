// For a run with the library in this process: the component's display callbacks take the
// caller handle of gsapi_new_instance (as the children's serve them), where the library
// passes its DisplayHandle. Linked with --wrap on the two calls.
#include "component/gsapi.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" int __real_gsapi_new_instance(void**, void*);
extern "C" int __real_gsapi_init_with_args(void*, int, char**);

namespace {
std::mutex Mutex;
std::map<void*, void*> Callers;
} // namespace

extern "C" int __wrap_gsapi_new_instance(void** instance, void* caller) {
    const int code = __real_gsapi_new_instance(instance, caller);
    if (code == 0) {
        std::lock_guard lock(Mutex);
        Callers[*instance] = caller;
    }
    return code;
}

extern "C" int __wrap_gsapi_init_with_args(void* instance, int argc, char** argv) {
    void* caller = nullptr;
    {
        std::lock_guard lock(Mutex);
        caller = Callers[instance];
    }
    char handle[64];
    std::snprintf(handle, sizeof handle, "-sDisplayHandle=16#%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(caller)));
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), handle);
    return __real_gsapi_init_with_args(instance, int(args.size()), args.data());
}
