#include "GhostScript.h"

#include "Document.h"
#include "PageLimit.h"
#include "TempDir.h"
#include "gsimage.h"
#include "platform/Exception.h"
#include "platform/Message.h"
#include "platform/Screen.h"
#include "store/PageBuffers.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <unistd.h>

TgsStdioEvent InputSlot;
TgsStdioEvent OutputSlot;
TgsStdioEvent ErrorSlot;
TgsPageGeneratedEvent PageGeneratedSlot;
TPageStore PageList;
int PageCounter = 0;

namespace {

using platform::Exception;

// An error raised inside a callback waits here until the library call has returned: no
// exception may unwind through the library.
std::exception_ptr PendingError;

// Keeps `error` for the caller unless an earlier one waits already: the first is the cause.
void KeepFirst(std::exception_ptr error) {
    if (!PendingError)
        PendingError = std::move(error);
}

// Runs a callback's body; on an error keeps the first one and answers `failure`, which
// makes the library stop the job.
template <typename F> int Guarded(int failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        KeepFirst(std::current_exception());
        return failure;
    }
}

void RaisePending() {
    if (PendingError) {
        std::exception_ptr error = PendingError;
        PendingError = nullptr;
        std::rethrow_exception(error);
    }
}

int GSDLLCALL gsStdIn(void*, char* buffer, int len) {
    return Guarded(-1, [&] {
        std::string Value(buffer, len > 0 ? strnlen(buffer, std::size_t(len)) : 0);
        if (InputSlot)
            InputSlot(Value, len);
        return 0; // end of input
    });
}

int GSDLLCALL gsStdOut(void*, const char* text, int len) {
    return Guarded(-1, [&] {
        std::string Value(text, std::size_t(std::max(len, 0)));
        if (OutputSlot)
            OutputSlot(Value, len);
        return static_cast<int>(std::min<std::size_t>(Value.size(), std::size_t(std::max(len, 0))));
    });
}

// Answers the whole count: anything less makes the library abandon the job.
int GSDLLCALL gsStdErr(void*, const char* text, int len) {
    return Guarded(-1, [&] {
        std::string Value(text, std::size_t(std::max(len, 0)));
        if (ErrorSlot)
            ErrorSlot(Value, len);
        return len;
    });
}

int GSDLLCALL gsPoll(void*) {
    return 0;
}

int DisplayOpen(void* handle, void* device) {
    return Guarded(0, [&] {
        ImageOpen(handle, device);
        return 0;
    });
}

int DisplayPreclose(void*, void*) {
    return 0;
}

int DisplayClose(void*, void*) {
    return 0;
}

// A size whose page could not be captured and shown is refused: the library then keeps its
// old size and buffer and draws the page into that, and the run goes on. The user is told
// once the library has returned. An accepted size makes the old buffer no longer ours to
// read until display_size hands over the new one.
int DisplayPresize(void*, void*, int width, int height, int raster, unsigned int) {
    return Guarded(-1, [&] {
        if (!PageFits(width, height, raster, AvailableMemory())) {
            KeepFirst(std::make_exception_ptr(
                Exception("Page " + std::to_string(PageCounter + 1) + " is too large to display (" +
                          std::to_string(width) + " x " + std::to_string(height) + " pixels).")));
            return -1;
        }
        ImageForgetBuffer();
        return 0;
    });
}

int DisplaySize(void*, void*, int width, int height, int raster, unsigned int format,
                unsigned char* image) {
    ImageSize(width, height, raster, format, image);
    return 0;
}

int DisplaySync(void*, void*) {
    return 0;
}

// The library draws the next page over its buffer as soon as this returns, and the page
// handler may read the buffer (and the page) until then. After the handler, a buffer of
// ours is moved out whole and coded in the background while the library goes on with a
// spare; any other, or a copypage's (after which the library goes on drawing on the same
// page), is coded here, the pool's threads helping.
int DisplayPage(void*, void*, int, int flush) {
    return Guarded(-1, [&] {
        // A size was accepted but its buffer never came: the library had no memory for it
        // and ends the page all the same. It is kept blank and the user is told.
        if (!CurrentImage.image)
            KeepFirst(
                std::make_exception_ptr(Exception("Page " + std::to_string(PageCounter + 1) +
                                                  " could not be drawn: not enough memory.")));
        pagecodec::TPageSource source;
        ImageSource(source);
        ++PageCounter;
        const int index = PageList.Count() < PageCounter ? PageList.Count() : PageCounter - 1;
        const auto move = [&](pagecodec::TPageSource& page) -> std::shared_ptr<const void> {
            if (!page.bits || !flush)
                return nullptr;
            // The spare comes back once the page before this one is coded.
            PageList.Wait();
            auto moved = pagebuffers::TakePage(page.bits, page.raster * std::size_t(page.height));
            if (moved)
                page.bits = moved->Bits();
            return moved;
        };
        try {
            PageList.Begin(index, source);
        } catch (const std::bad_alloc&) {
            --PageCounter;
            throw NoMemoryToKeep(PageCounter + 1);
        } catch (...) {
            --PageCounter;
            throw;
        }
        try {
            if (PageGeneratedSlot)
                PageGeneratedSlot(PageCounter);
        } catch (...) {
            try {
                PageList.Finish(nullptr);
            } catch (...) {
            }
            throw;
        }
        try {
            PageList.Finish(move);
        } catch (const std::bad_alloc&) {
            throw NoMemoryToKeep(PageCounter);
        }
        return 0;
    });
}

// Page buffers come from here, so that finished pages can be moved out of them.
void* DisplayMemalloc(void*, void*, size_t size) {
    return pagebuffers::Allocate(size);
}

int DisplayMemfree(void*, void*, void* mem) {
    pagebuffers::Free(mem);
    return 0;
}

int DisplayUpdate(void*, void*, int, int, int, int) {
    return 0;
}

std::string ExecutablePath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("psviewer") : path.string();
}

std::string WithCode(const char* prefix, int code) {
    return prefix + std::to_string(code);
}

// Makes the folder of `path` current and answers the name to run it by there. A leading
// "./" keeps the library from reading a name that starts with % as a device.
std::string EnterFolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "./" + path;
    const std::string folder = path.substr(0, slash + 1);
    if (chdir(folder.c_str()) != 0)
        throw Exception(std::string("I/O error: ") + std::strerror(errno));
    return "./" + path.substr(slash + 1);
}

} // namespace

std::string DisplayFormatArg(int depth) {
    int value;
    if (depth == 32)
        value = 198660;
    else if (depth == 16)
        value = 204801;
    else if (depth > 8)
        value = 198660;
    else if (depth == 8)
        value = 198657;
    else if (depth >= 4)
        value = 197633;
    else
        value = 196865;
    return "-dDisplayFormat=" + std::to_string(value);
}

std::string DisplayFormatArg() {
    return DisplayFormatArg(platform::ScreenColourDepth());
}

TGhostScript::TGhostScript(void*) : FUnpackCap(DefaultUnpackCap) {
    FCallback.size = sizeof(TDisplayCallbackV1);
    FCallback.version_major = DISPLAY_VERSION_MAJOR_V1;
    FCallback.version_minor = DISPLAY_VERSION_MINOR_V1;
    FCallback.display_open = DisplayOpen;
    FCallback.display_preclose = DisplayPreclose;
    FCallback.display_close = DisplayClose;
    FCallback.display_presize = DisplayPresize;
    FCallback.display_size = DisplaySize;
    FCallback.display_sync = DisplaySync;
    FCallback.display_page = DisplayPage;
    FCallback.display_update = DisplayUpdate;
    FCallback.display_memalloc = DisplayMemalloc;
    FCallback.display_memfree = DisplayMemfree;
}

TGhostScript::~TGhostScript() {
    if (FInstanceOpen) {
        gsapi_exit(FGsInstance);
        CloseInstance();
    }
}

std::string TGhostScript::TempFolder() const {
    return FTempDir ? FTempDir->Path() : std::string();
}

void TGhostScript::OpenInstance() {
    // The library reads this handle: a stale one would be taken as an instance to share.
    FGsInstance = nullptr;
    // The instance's own temporary folder; TMPDIR must name it before the instance exists.
    FTempDir.reset();
    FTempDir = std::make_unique<TPrivateTempDir>();
    int code = gsapi_new_instance(&FGsInstance, nullptr);
    if (code != 0) {
        FTempDir.reset();
        throw Exception(
            WithCode("Impossible to open an instance of ghostscript. Error code: ", code));
    }
    code = gsapi_set_stdio(FGsInstance, gsStdIn, gsStdOut, gsStdErr);
    if (code < 0) {
        CloseInstance();
        throw Exception(WithCode("Impossible to assign callback stdio functions: ", code));
    }
    code = gsapi_set_poll(FGsInstance, gsPoll);
    if (code < 0) {
        CloseInstance();
        throw Exception(WithCode("Impossible to assign callback poll function: ", code));
    }
    code = gsapi_set_display_callback(FGsInstance, reinterpret_cast<display_callback*>(&FCallback));
    if (code < 0) {
        CloseInstance();
        throw Exception(WithCode("Impossible to assign callback display functions: ", code));
    }
    FInstanceOpen = true;
}

std::vector<std::string> TGhostScript::Arguments() const {
    std::vector<std::string> arguments{ExecutablePath(), "-sDEVICE=display", DisplayFormatArg(),
                                       "-r" + std::to_string(FDpi)};
    // Only documents of the kinds that need them add options.
    if (FDocument)
        for (auto& extra : FDocument->ExtraArguments())
            arguments.push_back(std::move(extra));
    return arguments;
}

void TGhostScript::PrepareFile(const std::string& FileName) {
    FDocument.reset();
    const std::string scratch = FTempDir ? FTempDir->Path() : SystemTempFolder();
    FDocument = std::make_unique<TPreparedDocument>(FileName, scratch, FUnpackCap);
}

void TGhostScript::InitInstance() {
    std::vector<std::string> strings = Arguments();
    PPChar argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    // Nothing comes out of the library but its answer: the callbacks catch their errors, and
    // a fault inside it is a signal, not an exception.
    const int code = gsapi_init_with_args(FGsInstance, int(argv.size()), argv.data());
    RaisePending();
    if (code < 0)
        throw Exception(WithCode("ERROR: init_args: ", code));
}

bool TGhostScript::RunFile(const std::string& FileName, bool ClearFirst) {
    if (ClearFirst)
        ClearPages();
    std::error_code ec;
    const std::filesystem::path path(FileName);
    if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec))
        throw Exception("File " + FileName + " does not exist.");
    const std::string plain = EnterFolderOf(FileName);
    if (!FDocument || FDocument->File() != FileName)
        PrepareFile(FileName);
    const TPreparedDocument& document = *FDocument;
    int exitCode = 0;
    const std::string prelude = document.Prelude();
    if (prelude.empty() ||
        gsapi_run_string(FGsInstance, prelude.c_str(), 0, &exitCode) > gs_error_Fatal) {
        // An unpacked copy runs from its own folder under the user's file name, which is
        // what the interpreter's messages show; the user's folder is current again after.
        if (document.Unpacked()) {
            gsapi_run_file(FGsInstance, EnterFolderOf(document.RunPath()).c_str(), 0, &exitCode);
            EnterFolderOf(FileName);
        } else {
            gsapi_run_file(FGsInstance, plain.c_str(), 0, &exitCode);
        }
    }
    RaisePending();
    if (const std::string damage = document.DamageMessage(); !damage.empty())
        throw Exception(damage);
    return exitCode == 0;
}

void TGhostScript::ExitInstance() {
    gsapi_exit(FGsInstance);
    RaisePending();
}

void TGhostScript::CloseInstance() {
    gsapi_delete_instance(FGsInstance);
    // Whatever the document left in the temporary folder goes with the instance.
    FDocument.reset();
    FTempDir.reset();
    FGsInstance = nullptr;
    FInstanceOpen = false;
}

void TGhostScript::SetActive(bool Value) {
    if (Value == FInstanceOpen)
        return;
    if (FInstanceOpen)
        CloseInstance();
    else
        OpenInstance();
}

void TGhostScript::SetResolution(int Value) {
    if (Value == FDpi)
        return;
    if (Value > 0)
        FDpi = Value;
    else
        platform::ShowMessage("The resolution cannot be negative");
}

void TGhostScript::ClearPages() {
    PageList.Clear();
    PageCounter = 0;
    CurrentPage = 0;
}

std::optional<platform::TBitmap> TGhostScript::GetPage(int n) const {
    if (n > PageCounter)
        return std::nullopt;
    return PageList.At(n - 1);
}

int TGhostScript::PageCount() const {
    return PageList.Count();
}

void TGhostScript::Show() {
    if (FResizeHandler)
        FResizeHandler(this);
    if (const auto page = GetPage(CurrentPage))
        FTargetBitmap->Assign(*page);
}

void TGhostScript::ShowFirstPage() {
    if (!FTargetBitmap || PageCount() <= 0)
        return;
    CurrentPage = 1;
    Show();
}

void TGhostScript::NextPage() {
    if (!FTargetBitmap || PageCount() <= CurrentPage)
        return;
    ++CurrentPage;
    Show();
}

void TGhostScript::PreviousPage() {
    if (!FTargetBitmap || CurrentPage <= 1)
        return;
    --CurrentPage;
    Show();
}

void TGhostScript::GotoPage(int n) {
    if (!FTargetBitmap || PageCount() <= 0 || n == CurrentPage || n > PageCount() || n < 1)
        return;
    CurrentPage = n;
    Show();
}

int TGhostScript::PageWidth() const {
    return PageList.Width(CurrentPage - 1);
}

int TGhostScript::PageHeight() const {
    return PageList.Height(CurrentPage - 1);
}

void RenderRun(TGhostScript& gs, const std::string& FileName) {
    gs.OpenInstance();
    bool exitCalled = false;
    try {
        gs.PrepareFile(FileName);
        gs.InitInstance();
        gs.RunFile(FileName, true);
        exitCalled = true;
        gs.ExitInstance();
    } catch (...) {
        if (!exitCalled) {
            try {
                gs.ExitInstance();
            } catch (...) {
            }
        }
        gs.CloseInstance();
        throw;
    }
    gs.CloseInstance();
}
