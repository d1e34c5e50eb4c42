#pragma once
// One interpreter instance for a run of a call or two (the text run, the PDF writer):
// ended and deleted however the run ends, the arguments handed over as the library wants
// them.
#include "gsapi.h"

#include <string>
#include <vector>

class TLibraryInstance {
  public:
    // `caller` is what the console callbacks receive. Made() is false when the library
    // could not make an instance; Code() then says why.
    explicit TLibraryInstance(void* caller) : FCode(gsapi_new_instance(&FInstance, caller)) {
        if (FCode != 0)
            FInstance = nullptr;
    }
    ~TLibraryInstance() {
        if (FInitCalled)
            gsapi_exit(FInstance);
        if (FInstance)
            gsapi_delete_instance(FInstance);
    }
    TLibraryInstance(const TLibraryInstance&) = delete;
    TLibraryInstance& operator=(const TLibraryInstance&) = delete;

    bool Made() const { return FInstance != nullptr; }
    int Code() const { return FCode; }
    void* Get() const { return FInstance; }

    int Init(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        FInitCalled = true;
        return gsapi_init_with_args(FInstance, int(argv.size()), argv.data());
    }
    int RunString(const std::string& text) {
        int exitCode = 0;
        return gsapi_run_string(FInstance, text.c_str(), 0, &exitCode);
    }
    int RunFile(const std::string& file) {
        int exitCode = 0;
        return gsapi_run_file(FInstance, file.c_str(), 0, &exitCode);
    }
    // Ends the instance's job (a writer closes its file); answers its code.
    int Exit() {
        FInitCalled = false;
        return gsapi_exit(FInstance);
    }

  private:
    void* FInstance = nullptr;
    int FCode = 0;
    bool FInitCalled = false;
};
