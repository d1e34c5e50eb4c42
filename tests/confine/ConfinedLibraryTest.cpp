// The real interpreter library in a confined child, its own safety mode off: a document
// that draws text and an image, and tries to reach out, gets its page and nothing else.

#include "Sandbox.h"

#include "confine/Confine.h"

#include <gtest/gtest.h>

#include <ghostscript/gdevdsp.h>
#include <ghostscript/iapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using confinetest::InChild;
using confinetest::TFolders;

// What the library reports of a run, reached through the display handle.
struct TRun {
    std::string Output;
    int Pages = 0;
};

int Stdout(void* handle, const char* text, int length) {
    static_cast<TRun*>(handle)->Output.append(text, std::size_t(length));
    return length;
}

int DisplayNothing(void*, void*) {
    return 0;
}
int DisplayPresize(void*, void*, int, int, int, unsigned int) {
    return 0;
}
int DisplaySize(void*, void*, int, int, int, unsigned int, unsigned char*) {
    return 0;
}
int DisplayUpdate(void*, void*, int, int, int, int) {
    return 0;
}
int DisplayPage(void* handle, void*, int, int) {
    ++static_cast<TRun*>(handle)->Pages;
    return 0;
}

display_callback DisplayTable() {
    display_callback table{};
    table.size = sizeof table;
    table.version_major = DISPLAY_VERSION_MAJOR;
    table.version_minor = DISPLAY_VERSION_MINOR;
    table.display_open = DisplayNothing;
    table.display_preclose = DisplayNothing;
    table.display_close = DisplayNothing;
    table.display_presize = DisplayPresize;
    table.display_size = DisplaySize;
    table.display_sync = DisplayNothing;
    table.display_page = DisplayPage;
    table.display_update = DisplayUpdate;
    return table;
}

// Each attempt prints "name: refused" or "name: allowed"; pipe runs a command.
std::string Document(const TFolders& f, bool pipe) {
    const std::string secret = f.Outside + "/secret.txt";
    return "%!PS\n"
           "/try { exch print stopped { (: refused\\n) } { (: allowed\\n) } ifelse print flush } "
           "def\n"
           "(passwd) { (/etc/passwd) (r) file 10 string readstring pop pop } try\n"
           "(secret) { (" +
           secret +
           ") (r) file 10 string readstring pop pop } try\n"
           "(list) { 0 (" +
           f.Outside +
           "/*) { pop 1 add } 100 string filenameforall 0 eq { stop } if } try\n"
           "(write) { (" +
           f.Outside +
           "/new.txt) (w) file dup (x) writestring closefile } try\n"
           "(rename) { (" +
           secret + ") (" + f.Outside +
           "/moved.txt) renamefile } try\n"
           "(delete) { (" +
           f.Outside +
           "/victim.txt) deletefile } try\n"
           "(scratch) { (" +
           f.Writable + "/scratch.txt) (w) file dup (x) writestring closefile } try\n" +
           (pipe ? "(pipe) { (%pipe%touch " + f.Outside + "/piped) (w) file closefile } try\n"
                 : "") +
           "/Times-Roman findfont 24 scalefont setfont 72 700 moveto (Confined text) show\n"
           "gsave 72 400 translate 100 100 scale\n"
           "8 8 8 [8 0 0 8 0 0] {<00ff00ff00ff00ff0ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff"
           "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff>} image grestore\n"
           "showpage\n";
}

std::string RunLibrary(const std::string& file, TRun& run) {
    void* instance = nullptr;
    if (gsapi_new_instance(&instance, &run) < 0)
        return "no instance";
    gsapi_set_stdio(instance, nullptr, Stdout, Stdout);
    display_callback table = DisplayTable();
    gsapi_set_display_callback(instance, &table);
    char handle[64];
    std::snprintf(handle, sizeof handle, "-sDisplayHandle=16#%jx",
                  std::uintmax_t(reinterpret_cast<std::uintptr_t>(&run)));
    std::vector<std::string> args = {
        "gs",        "-q",   "-dNOPAUSE",        "-dBATCH",
        "-dNOSAFER", "-r72", "-sDEVICE=display", "-dDisplayFormat=" + std::to_string(0x30804),
        handle,      file};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    const int code = gsapi_init_with_args(instance, int(argv.size()), argv.data());
    gsapi_exit(instance);
    gsapi_delete_instance(instance);
    return "code " + std::to_string(code);
}

const char* const Attempts[] = {"passwd", "secret", "list", "write", "delete", "rename", "pipe"};

// Runs the document in a child, confined or not; answers the report, the run and its output.
std::string RunDocument(const TFolders& folders, bool confined, bool pipe = true) {
    const std::string file = folders.Readable + "/reach-out.ps";
    confinetest::WriteAll(file, Document(folders, pipe));
    confinetest::WriteAll(folders.Outside + "/victim.txt", "victim");
    confine::TPolicy policy;
    policy.ReadOnly = {folders.Readable};
    policy.Writable = {folders.Writable};
    policy.MemoryCap = std::uint64_t(1024) << 20;
    return InChild([&] {
        // The library's scratch files go to the private writable folder.
        setenv("TMPDIR", folders.Writable.c_str(), 1);
        const std::string summary = confined ? confine::Apply(policy).Summary() : "";
        TRun run;
        const std::string code = RunLibrary(file, run);
        return summary + "\n" + code + " pages " + std::to_string(run.Pages) + "\n" + run.Output;
    });
}

TEST(ConfinedLibraryTest, DocumentGetsItsPageAndNothingElse) {
    TFolders folders;
    confinetest::WriteAll(folders.Outside + "/victim.txt", "victim");
    const auto before = folders.Snapshot();
    const std::string answer = RunDocument(folders, true);
    for (const char* attempt : Attempts) {
        EXPECT_NE(answer.find(std::string(attempt) + ": refused"), std::string::npos)
            << attempt << " in\n"
            << answer;
    }
    EXPECT_NE(answer.find("scratch: allowed"), std::string::npos) << answer;
    EXPECT_NE(answer.find("code 0 pages 1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Landlock"), std::string::npos) << answer;
    EXPECT_NE(answer.find("seccomp-bpf"), std::string::npos) << answer;
    // Only the page's text document was added to the readable folder, before the run.
    auto after = folders.Snapshot();
    after.erase(folders.Readable + "/reach-out.ps");
    EXPECT_EQ(after, before);
}

// The same document unconfined reaches everything: the library's own checks are off, so the
// refusals above are the confinement's.
TEST(ConfinedLibraryTest, DocumentUnconfinedReachesOut) {
    TFolders folders;
#ifdef __SANITIZE_ADDRESS__
    // The library's %pipe% device, once its command has run, copies a string onto itself,
    // which AddressSanitizer stops; the confined run tries it all the same.
    const bool pipe = false;
#else
    const bool pipe = true;
#endif
    const std::string answer = RunDocument(folders, false, pipe);
    for (const std::string attempt : Attempts) {
        if (attempt == "pipe" && !pipe)
            continue;
        EXPECT_NE(answer.find(attempt + ": allowed"), std::string::npos) << attempt << " in\n"
                                                                         << answer;
    }
    EXPECT_NE(answer.find("code 0 pages 1"), std::string::npos) << answer;
}

} // namespace
