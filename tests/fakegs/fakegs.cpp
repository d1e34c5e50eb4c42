/*
 * Plays the interpreter library for tests: the gsapi_ entry points at the end interpret nothing,
 * but record each call in one shared state and give the answers a test has put there. The
 * callbacks the program registers land in the same state, and the functions in the middle call
 * them as the library would, either from the test or from its init and run hooks. They throw
 * std::logic_error when the callback they need is not registered, so registration has to come
 * first. The state is global and unlocked, so tests must reset it between runs and stay on one
 * thread.
 */
#include "fakegs.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

#include <stdexcept>

namespace fakegs {
namespace {

// Holds both directions at once: the answers and hooks a test sets, and the calls, callbacks and
// escaped exceptions gathered for it to inspect.
Control TheState;
// Handles given out and not yet deleted. What remains here at the end of a test was leaked.
std::set<void*> Live;
// Handles are never reused, so a stale one stays recognisable.
std::uintptr_t NextHandle = 0x1000;

// Compares addresses without following them, so a null or long deleted handle can be asked about.
bool IsLive(void* instance) {
    return Live.count(instance) != 0;
}

// Liveness is noted before the call takes effect: the first delete of a handle is recorded as
// live, a second one as not. Callers fill in the returned record before running a hook, since a
// hook may lead to further records.
Record& Add(Call call, void* instance) {
    Record r;
    r.call = call;
    r.instance = instance;
    r.live = IsLive(instance);
    TheState.calls.push_back(std::move(r));
    return TheState.calls.back();
}

// Rethrows the exception being handled to learn its type, so it may be called only from inside a
// catch block; elsewhere the bare throw would terminate the program.
std::string What() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

// Calls a registered callback the way the library would: nothing may come back out of it
// but its answer.
template <typename F> int Drive(F&& call) {
    // The real library is C and could not let an exception pass through its frames. It is noted
    // here for the test to find, and the caller still gets a number to carry on with.
    try {
        return call();
    } catch (...) {
        TheState.escaped.push_back(What());
        return EscapedAnswer;
    }
}

} // namespace

// There is no default label, so a compiler that checks enum switches can point out a Call added
// without a name.
const char* Name(Call call) {
    switch (call) {
    case Call::NewInstance:
        return "new_instance";
    case Call::SetStdio:
        return "set_stdio";
    case Call::SetPoll:
        return "set_poll";
    case Call::SetDisplayCallback:
        return "set_display_callback";
    case Call::InitWithArgs:
        return "init_with_args";
    case Call::RunFile:
        return "run_file";
    case Call::RunString:
        return "run_string";
    case Call::Exit:
        return "exit";
    case Call::DeleteInstance:
        return "delete_instance";
    }
    return "?";
}

Control& State() {
    return TheState;
}

// NextHandle is left alone, so a handle from before the reset cannot match one given out after it.
void Reset() {
    Live.clear();
    TheState = Control{};
}

// Keeps just the order of the calls, which a test can compare with a plain list.
std::vector<Call> Calls() {
    std::vector<Call> out;
    for (const auto& r : TheState.calls)
        out.push_back(r.call);
    return out;
}

int LiveInstances() {
    return int(Live.size());
}

int StdIn(char* buffer, int len) {
    // Checked outside Drive, so a test's own mistake reaches the test as an exception instead of
    // being filed as one that escaped the program.
    if (!TheState.stdinFn)
        throw std::logic_error("no stdin callback registered");
    return Drive([&] { return TheState.stdinFn(TheState.caller, buffer, len); });
}

// The length travels with the pointer because a string_view need not end in a zero byte, and
// output may contain one.
int StdOut(std::string_view text) {
    if (!TheState.stdoutFn)
        throw std::logic_error("no stdout callback registered");
    return Drive([&] { return TheState.stdoutFn(TheState.caller, text.data(), int(text.size())); });
}

int StdErr(std::string_view text) {
    if (!TheState.stderrFn)
        throw std::logic_error("no stderr callback registered");
    return Drive([&] { return TheState.stderrFn(TheState.caller, text.data(), int(text.size())); });
}

// The answer is handed back as it is. Nothing here stops a run because of it; a hook that wants
// that has to act on it.
int Poll() {
    if (!TheState.pollFn)
        throw std::logic_error("no poll callback registered");
    return Drive([&] { return TheState.pollFn(TheState.caller); });
}

namespace {
// The table is kept by pointer, not copied, so the program must keep it alive for as long as
// display calls are driven.
display_callback& Display() {
    if (!TheState.display)
        throw std::logic_error("no display callback registered");
    return *TheState.display;
}
// As the program's own entry points do, the display callbacks get the caller handle; the
// device is opaque.
int DeviceToken;
void* const Device = &DeviceToken;
} // namespace

int DisplayOpen() {
    auto& d = Display();
    return Drive([&] { return d.display_open(TheState.caller, Device); });
}

int DisplayPresize(int width, int height, int raster, unsigned int format) {
    auto& d = Display();
    return Drive(
        [&] { return d.display_presize(TheState.caller, Device, width, height, raster, format); });
}

// The callback gets a pointer into image.bits, so the image must outlive any later page call that
// reads it and must not be resized meanwhile. An image without bits is passed as null explicitly,
// since data() of an empty vector may be anything.
int DisplaySize(Image& image) {
    auto& d = Display();
    return Drive([&] {
        return d.display_size(TheState.caller, Device, image.width, image.height, image.raster,
                              image.format, image.bits.empty() ? nullptr : image.bits.data());
    });
}

// For memory the caller owns: the shape gives only the dimensions and format, and its own bits are
// ignored.
int DisplaySize(const Image& shape, unsigned char* bits) {
    auto& d = Display();
    return Drive([&] {
        return d.display_size(TheState.caller, Device, shape.width, shape.height, shape.raster,
                              shape.format, bits);
    });
}

int DisplayPage(int flush) {
    auto& d = Display();
    return Drive([&] { return d.display_page(TheState.caller, Device, 1, flush); });
}

// Follows the library's order of presize, size, page. The answer of the size call is dropped; the
// page call's answer is the one returned.
int DeliverPage(Image& image, int flush) {
    // A refused size leaves the library with its old buffer, into which it draws the page.
    if (DisplayPresize(image.width, image.height, image.raster, image.format) >= 0)
        DisplaySize(image);
    return DisplayPage(flush);
}

namespace {
constexpr std::uint8_t PointerFill = 0x77;

// Views the registered table through the layout that has the allocator members, so the program
// must have registered a table of that layout.
display_callback_v1_s& Allocator() {
    auto* table = reinterpret_cast<display_callback_v1_s*>(&Display());
    if (!table->display_memalloc || !table->display_memfree)
        throw std::logic_error("no page buffer allocator registered");
    return *table;
}
} // namespace

// The buffer holds the rows and then one pointer per row. With a raster of 120 and a height of 30
// that is 3600 bytes of rows plus 240 bytes of 8-byte pointers, 3840 in all. The factors are
// widened before multiplying so that a large page does not overflow int.
LibraryBuffer::LibraryBuffer(const Image& shape)
    : FRows(std::size_t(shape.raster) * std::size_t(shape.height)),
      FSize(FRows + std::size_t(shape.height) * sizeof(void*)) {
    auto& table = Allocator();
    // The size is announced before memory is asked for. Every throw in this constructor happens
    // while no buffer is held, so nothing leaks although the destructor will not run.
    if (DisplayPresize(shape.width, shape.height, shape.raster, shape.format) < 0)
        throw std::logic_error("the component refused the page size");
    FData = static_cast<std::uint8_t*>(table.display_memalloc(TheState.caller, Device, FSize));
    if (!FData)
        throw std::runtime_error("the component had no page buffer");
    // Only the pointer area is filled; a component that writes beyond the rows changes this
    // pattern and PointersIntact reports it.
    std::fill(FData + FRows, FData + FSize, PointerFill);
    DisplaySize(shape, FData);
}

// Needs the same registered table, so a buffer must be destroyed before Reset. Otherwise Allocator
// throws inside a destructor, which terminates the program.
LibraryBuffer::~LibraryBuffer() {
    Allocator().display_memfree(TheState.caller, Device, FData);
}

bool LibraryBuffer::PointersIntact() const {
    return std::all_of(FData + FRows, FData + FSize,
                       [](std::uint8_t b) { return b == PointerFill; });
}

int DeliverPage(LibraryBuffer& buffer, const Image& image, int flush) {
    // The sizes must agree exactly, because the component was told the buffer's raster and height
    // and reads the rows by them. No new size call is made: the pixels change in place.
    if (image.bits.size() != buffer.RowBytes())
        throw std::logic_error("the page does not fit the buffer");
    std::copy(image.bits.begin(), image.bits.end(), buffer.Data());
    return DisplayPage(flush);
}

// Gives 0 for a combination it does not know. RGB is accepted with 8 bits a component only: 24
// bits, or 32 once a fourth byte accompanies the three colours.
int BitsPerPixel(unsigned int format) {
    const unsigned depth = format & DISPLAY_DEPTH_MASK;
    switch (format & 0xF) {
    case DISPLAY_COLORS_NATIVE:
        switch (depth) {
        case DISPLAY_DEPTH_1:
            return 1;
        case DISPLAY_DEPTH_4:
            return 4;
        case DISPLAY_DEPTH_8:
            return 8;
        case DISPLAY_DEPTH_16:
            return 16;
        default:
            return 0;
        }
    case DISPLAY_COLORS_GRAY:
        switch (depth) {
        case DISPLAY_DEPTH_1:
            return 1;
        case DISPLAY_DEPTH_4:
            return 4;
        case DISPLAY_DEPTH_8:
            return 8;
        default:
            return 0;
        }
    case DISPLAY_COLORS_RGB:
        if (depth != DISPLAY_DEPTH_8)
            return 0;
        return (format & DISPLAY_ALPHA_MASK) == DISPLAY_ALPHA_NONE ? 24 : 32;
    case DISPLAY_COLORS_CMYK:
        // Four components of 8 bits, or of 1 bit each for any other depth.
        return depth == DISPLAY_DEPTH_8 ? 32 : 4;
    default:
        return 0;
    }
}

Image MakeImage(int width, int height, unsigned int format, int raster) {
    Image image;
    image.width = width;
    image.height = height;
    image.format = format;
    // Rounds up to whole bytes, then the raster to a multiple of 8: 3 pixels of 24 bits are 9
    // bytes in a raster of 16. A raster passed in must be at least this row size.
    const int row = (width * BitsPerPixel(format) + 7) / 8;
    image.raster = raster > 0 ? raster : (row + 7) / 8 * 8;
    image.bits.assign(std::size_t(image.raster) * std::size_t(height), 0);
    // Pixels are zero and the padding is not, so code that takes padding for pixels shows up in
    // the result.
    for (int y = 0; y < height; ++y)
        for (int i = row; i < image.raster; ++i)
            image.bits[std::size_t(y) * std::size_t(image.raster) + std::size_t(i)] = 0xA5;
    return image;
}

} // namespace fakegs

using fakegs::Call;
using fakegs::TheState;

extern "C" {

// Reads *pinstance before anything else, so the caller must have initialised it. The caller handle
// is kept for all later callbacks, even if creation is set to fail.
GSDLLEXPORT int GSDLLAPI gsapi_new_instance(void** pinstance, void* caller_handle) {
    fakegs::Record r;
    r.call = Call::NewInstance;
    r.handleIn = *pinstance;
    r.callerHandle = caller_handle;
    TheState.caller = caller_handle;
    // On failure *pinstance is left untouched and no handle becomes live.
    if (TheState.newInstance != 0) {
        TheState.calls.push_back(std::move(r));
        return TheState.newInstance;
    }
    // A made-up number, starting at 0x1010, that is compared but not dereferenced.
    void* instance = reinterpret_cast<void*>(fakegs::NextHandle += 0x10);
    fakegs::Live.insert(instance);
    *pinstance = instance;
    r.instance = instance;
    r.live = true;
    TheState.calls.push_back(std::move(r));
    return 0;
}

// The callbacks are stored whatever the answer, and a dead instance is recorded rather than
// refused. A null one is accepted too, and the matching driver then throws.
GSDLLEXPORT int GSDLLAPI gsapi_set_stdio(void* instance, int(GSDLLCALLPTR in)(void*, char*, int),
                                         int(GSDLLCALLPTR out)(void*, const char*, int),
                                         int(GSDLLCALLPTR err)(void*, const char*, int)) {
    fakegs::Add(Call::SetStdio, instance);
    TheState.stdinFn = in;
    TheState.stdoutFn = out;
    TheState.stderrFn = err;
    return TheState.setStdio;
}

GSDLLEXPORT int GSDLLAPI gsapi_set_poll(void* instance, int(GSDLLCALLPTR poll)(void*)) {
    fakegs::Add(Call::SetPoll, instance);
    TheState.pollFn = poll;
    return TheState.setPoll;
}

GSDLLEXPORT int GSDLLAPI gsapi_set_display_callback(void* instance, display_callback* callback) {
    fakegs::Add(Call::SetDisplayCallback, instance);
    TheState.display = callback;
    return TheState.setDisplay;
}

GSDLLEXPORT int GSDLLAPI gsapi_init_with_args(void* instance, int argc, char** argv) {
    auto& r = fakegs::Add(Call::InitWithArgs, instance);
    // Copied into strings because argv belongs to the caller. A null entry is written as "(null)",
    // since a string cannot be built from a null pointer.
    for (int i = 0; i < argc; ++i)
        r.args.emplace_back(argv[i] ? argv[i] : "(null)");
    // A hook takes precedence over the fixed answer and runs after the call is recorded, so it can
    // see its own call in the list.
    return TheState.onInit ? TheState.onInit() : TheState.init;
}

GSDLLEXPORT int GSDLLAPI gsapi_run_file(void* instance, const char* file_name, int user_errors,
                                        int* pexit_code) {
    (void)user_errors;
    auto& r = fakegs::Add(Call::RunFile, instance);
    r.file = file_name;
    std::error_code ec;
    // Taken at the moment of the call, to show where relative names would be resolved. The
    // error_code form gives an empty path instead of throwing.
    r.cwd = std::filesystem::current_path(ec).string();
    *pexit_code = TheState.runFileExitCode;
    return TheState.onRunFile ? TheState.onRunFile() : TheState.runFile;
}

GSDLLEXPORT int GSDLLAPI gsapi_run_string(void* instance, const char* str, int user_errors,
                                          int* pexit_code) {
    (void)user_errors;
    // The string goes into the record's file field, shared with run_file; the call kind tells
    // which of the two it is.
    fakegs::Add(Call::RunString, instance).file = str;
    *pexit_code = 0;
    return 0;
}

GSDLLEXPORT int GSDLLAPI gsapi_exit(void* instance) {
    // Exit does not end the handle's life; only deletion does, so an instance that was exited but
    // not deleted still counts as live.
    fakegs::Add(Call::Exit, instance);
    return TheState.exit;
}

GSDLLEXPORT void GSDLLAPI gsapi_delete_instance(void* instance) {
    fakegs::Add(Call::DeleteInstance, instance);
    // Erased after recording, so the record shows the state before the call. Erasing an unknown
    // handle does nothing.
    fakegs::Live.erase(instance);
}

} // extern "C"
