#pragma once
// A stand-in for the interpreter library: every gsapi_* entry point the component calls,
// answering what the test sets and recording each call. Scripts run inside init and
// run_file drive the callbacks the component registered, as the library would.
#include <cstddef>
#include <cstdint>
// The library's headers need size_t declared first.
#include <ghostscript/gdevdsp.h>
#include <ghostscript/iapi.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fakegs {

enum class Call {
    NewInstance,
    SetStdio,
    SetPoll,
    SetDisplayCallback,
    InitWithArgs,
    RunFile,
    RunString,
    Exit,
    DeleteInstance
};
const char* Name(Call call);
inline std::ostream& operator<<(std::ostream& os, Call call) {
    return os << Name(call);
}

struct Record {
    Call call;
    void* instance = nullptr;      // the handle the call was given (the new one for NewInstance)
    bool live = false;             // whether that handle was a live instance at the time
    void* handleIn = nullptr;      // NewInstance: what *pinstance held on entry
    void* callerHandle = nullptr;  // NewInstance: the caller handle
    std::vector<std::string> args; // InitWithArgs: argv
    std::string file;              // RunFile: the name handed over; RunString: the text
    std::string cwd;               // RunFile: the current directory during the call
};

// What the library hands a display callback: a page image in a display format.
struct Image {
    int width = 0;
    int height = 0;
    int raster = 0;
    unsigned int format = 0;
    std::vector<std::uint8_t> bits; // raster * height bytes, in the format's row order
};

struct Control {
    // Answers of the calls.
    int newInstance = 0;
    int setStdio = 0;
    int setPoll = 0;
    int setDisplay = 0;
    int init = 0;
    int runFile = 0;
    int runFileExitCode = 0;
    int exit = 0;
    // Run inside init / run_file; their answer replaces `init` / `runFile` when set.
    std::function<int()> onInit;
    std::function<int()> onRunFile;

    // Filled by the fake.
    std::vector<Record> calls;
    int (*stdinFn)(void*, char*, int) = nullptr;
    int (*stdoutFn)(void*, const char*, int) = nullptr;
    int (*stderrFn)(void*, const char*, int) = nullptr;
    int (*pollFn)(void*) = nullptr;
    display_callback* display = nullptr;
    void* caller = nullptr; // the caller handle of the last instance made
    // Exceptions that escaped a callback into the fake (each one a fault of the component).
    std::vector<std::string> escaped;
};

Control& State();
// Forgets every call, answer, script and live instance.
void Reset();
// The calls made so far, in order.
std::vector<Call> Calls();
int LiveInstances();

// Drive the registered callbacks; each answers what the callback answered, or
// `EscapedAnswer` (recording the exception) when one escaped it.
constexpr int EscapedAnswer = -9999;
int StdIn(char* buffer, int len);
int StdOut(std::string_view text);
int StdErr(std::string_view text);
int Poll();
int DisplayOpen();
int DisplayPresize(int width, int height, int raster, unsigned int format);
int DisplaySize(Image& image);
// Size with `bits` as the buffer, for an image of `shape`'s size and format.
int DisplaySize(const Image& shape, unsigned char* bits);
// The page is complete. With `flush` 1, as the real library ends a showpage, the library
// draws the next page over the buffer once this returns; with 0, as for a copypage, it
// goes on drawing the same page.
int DisplayPage(int flush = 0);
// What the library does for one page: presize, size unless presize refused it (the library
// then keeps its old buffer), and page. Answers what page answered.
int DeliverPage(Image& image, int flush = 0);

// A page buffer the library takes from the component's display_memalloc, as the real
// library does, laid out as it lays it out: the rows, then a row pointer per row (here
// filled with 0x77); given back with display_memfree when the object goes.
class LibraryBuffer {
  public:
    // What the library does for a new page size: presize, memalloc, size with the buffer.
    explicit LibraryBuffer(const Image& shape);
    ~LibraryBuffer();
    LibraryBuffer(const LibraryBuffer&) = delete;
    LibraryBuffer& operator=(const LibraryBuffer&) = delete;

    std::uint8_t* Data() const { return FData; }
    std::size_t RowBytes() const { return FRows; } // raster * height
    std::size_t Size() const { return FSize; }
    // Whether the bytes after the rows still hold what the library put there.
    bool PointersIntact() const;

  private:
    std::uint8_t* FData = nullptr;
    std::size_t FRows = 0;
    std::size_t FSize = 0;
};

// One page of the buffer's size drawn into it, and page with `flush`. Answers what page
// answered.
int DeliverPage(LibraryBuffer& buffer, const Image& image, int flush);

// An image of width x height in `format` with rows `raster` bytes apart (0: the library's
// 8-byte padding), the padding filled with 0xA5 so that reading it shows.
Image MakeImage(int width, int height, unsigned int format, int raster = 0);
int BitsPerPixel(unsigned int format);

} // namespace fakegs
