// The library's entry points as psv-fake-interpreter has them: a file it runs is a script,
// one command a line, that draws pages through the display callbacks as the library does or
// ends the process in one of the ways a real document can make the library end it.
//
//   pages N        draws the next N pages
//   page N         draws page N (of a document cut into ranges)
//   say TEXT       writes TEXT and a line end on stdout
//   sleep MS       takes MS milliseconds over it (a slow page)
//   crash          dies of SIGSEGV
//   abort          dies of SIGABRT
//   loop           spins without calling back
//   draw-forever   draws on the page in progress for ever
//   write-forever  writes a line on stdout for ever
//   alloc          takes memory until none is left, then fails as the library does
//   hoard BYTES    asks for page buffers of BYTES until refused, says "hoard got K", frees them
//   lose           closes the connection and ends with exit code 0
//
// Lines starting with % are comments (the structure marks of a document). Only 24-bit RGB
// pages are drawn.
#include "component/gsapi.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Width = 40;
constexpr int Height = 30;
constexpr int ConnectionFd = 3; // the child's connection, for `lose`

struct TFake {
    int (*Out)(void*, const char*, int) = nullptr;
    display_callback_v1_s* Display = nullptr;
    unsigned int Format = 0;
    int Raster = 0;
    unsigned char* Image = nullptr;
    int Pages = 0;  // drawn so far
    int Device = 0; // the address handed as the device
};

TFake Fake;

void Say(std::string_view text) {
    if (Fake.Out)
        Fake.Out(nullptr, text.data(), int(text.size()));
}

// Page n: red n * 20, green the row, blue the column, so that the page, its orientation and
// its colour order all show.
void Draw(int n) {
    const bool bottomFirst = Fake.Format & DISPLAY_BOTTOMFIRST;
    const bool bgr = Fake.Format & DISPLAY_LITTLEENDIAN;
    for (int y = 0; y < Height; ++y) {
        unsigned char* row =
            Fake.Image + std::size_t(bottomFirst ? Height - 1 - y : y) * Fake.Raster;
        for (int x = 0; x < Width; ++x) {
            const unsigned char rgb[3] = {static_cast<unsigned char>(n * 20),
                                          static_cast<unsigned char>(y * 4),
                                          static_cast<unsigned char>(x * 4)};
            for (int c = 0; c < 3; ++c)
                row[x * 3 + c] = rgb[bgr ? 2 - c : c];
        }
    }
}

int Page(int n) {
    Draw(n);
    ++Fake.Pages;
    return Fake.Display->display_page(nullptr, &Fake.Device, 1, 1);
}

[[noreturn]] void Die(int signal) {
    std::signal(signal, SIG_DFL); // past any sanitizer's handler
    std::raise(signal);
    _exit(1);
}

int TakeAllMemory() {
    std::vector<void*> taken;
    taken.reserve(1 << 16);
    for (;;) {
        void* block = std::malloc(std::size_t(4) << 20);
        if (!block || taken.size() == taken.capacity())
            break;
        std::memset(block, 1, std::size_t(4) << 20);
        taken.push_back(block);
    }
    // Held, as the library holds its memory when it fails: the process ends with the job.
    Say("Error: /VMerror in --alloc--\n");
    return gs_error_Fatal;
}

// Page buffers from the display device's allocator, as many as it gives (up to 32).
void Hoard(std::size_t bytes) {
    void* device = &Fake.Device;
    std::vector<void*> taken;
    while (taken.size() < 32) {
        void* block = Fake.Display->display_memalloc(nullptr, device, bytes);
        if (!block)
            break;
        std::memset(block, 1, bytes);
        taken.push_back(block);
    }
    Say("hoard got " + std::to_string(taken.size()) + "\n");
    for (void* block : taken)
        Fake.Display->display_memfree(nullptr, device, block);
}

// Runs one command; negative to end the job.
int Command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    int n = 0;
    if (word.empty() || word[0] == '%')
        return 0;
    if (word == "pages" && in >> n) {
        for (int i = 0; i < n; ++i)
            if (const int code = Page(Fake.Pages + 1); code < 0)
                return code;
        return 0;
    }
    if (word == "page" && in >> n)
        return Page(n);
    if (word == "say") {
        Say(line.substr(std::min(line.size(), line.find("say") + 4)) + "\n");
        return 0;
    }
    if (word == "sleep" && in >> n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(n));
        return 0;
    }
    if (word == "crash")
        Die(SIGSEGV);
    if (word == "abort")
        Die(SIGABRT);
    if (word == "loop")
        for (volatile std::uint64_t spins = 0;;)
            spins = spins + 1;
    if (word == "draw-forever")
        for (;;)
            Draw(Fake.Pages + 1);
    if (word == "write-forever")
        for (;;)
            Say("for ever\n");
    if (word == "alloc")
        return TakeAllMemory();
    if (std::uint64_t bytes = 0; word == "hoard" && in >> bytes) {
        Hoard(std::size_t(bytes));
        return 0;
    }
    if (word == "lose") {
        close(ConnectionFd);
        _exit(0);
    }
    Say("Error: /undefined in " + word + "\n");
    return gs_error_Fatal;
}

int Script(const std::string& text, int* exitCode) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (const int code = Command(line); code < 0) {
            *exitCode = 1;
            return code;
        }
    *exitCode = 0;
    return 0;
}

std::string Bytes(const std::string& name, std::uint64_t at, std::uint64_t count) {
    std::ifstream in(name, std::ios::binary);
    in.seekg(std::streamoff(at));
    std::string text(count, '\0');
    in.read(text.data(), std::streamsize(count));
    text.resize(std::size_t(in.gcount()));
    return text;
}

// What the range runner sends: `{ (FILE) (r) file dup POS setfileposition << /EODCount N
// /EODString () >> /SubFileDecode filter run } execute0`, as those bytes of FILE.
bool RangeCommand(std::string_view text, std::string& part) {
    if (!text.starts_with("{ (") || text.find("/SubFileDecode") == std::string_view::npos)
        return false;
    std::string name;
    std::size_t at = 3;
    for (; at < text.size() && text[at] != ')'; ++at) {
        if (text[at] == '\\')
            ++at;
        if (at < text.size())
            name += text[at];
    }
    std::istringstream rest{std::string(text.substr(at + 1))};
    std::string r, file, dup, word;
    std::uint64_t pos = 0, count = 0;
    rest >> r >> file >> dup >> pos;
    while (rest >> word && word != "/EODCount") {
    }
    rest >> count;
    part = Bytes(name, pos, count);
    return true;
}

} // namespace

int GSDLLAPI gsapi_new_instance(void** pinstance, void*) {
    *pinstance = &Fake;
    return 0;
}

void GSDLLAPI gsapi_delete_instance(void*) {}

int GSDLLAPI gsapi_set_stdio(void*, int(GSDLLCALLPTR)(void*, char*, int),
                             int(GSDLLCALLPTR stdout_fn)(void*, const char*, int),
                             int(GSDLLCALLPTR)(void*, const char*, int)) {
    Fake.Out = stdout_fn;
    return 0;
}

int GSDLLAPI gsapi_set_poll(void*, int(GSDLLCALLPTR)(void*)) {
    return 0;
}

int GSDLLAPI gsapi_set_display_callback(void*, display_callback* callback) {
    Fake.Display = reinterpret_cast<display_callback_v1_s*>(callback);
    return 0;
}

// Opens the device as the library does: open, presize, the buffer, size.
int GSDLLAPI gsapi_init_with_args(void*, int argc, char** argv) {
    const std::string_view key = "-dDisplayFormat=";
    for (int i = 0; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with(key))
            Fake.Format = unsigned(std::strtoul(argv[i] + key.size(), nullptr, 10));
    const unsigned int rgb24 = unsigned(DISPLAY_COLORS_RGB) | unsigned(DISPLAY_DEPTH_8);
    if (!Fake.Display ||
        (Fake.Format & (DISPLAY_COLORS_MASK | DISPLAY_DEPTH_MASK | DISPLAY_ALPHA_MASK)) != rgb24)
        return gs_error_Fatal;
    Fake.Raster = (Width * 3 + 7) / 8 * 8;
    void* device = &Fake.Device;
    display_callback_v1_s& d = *Fake.Display;
    if (d.display_open(nullptr, device) < 0 ||
        d.display_presize(nullptr, device, Width, Height, Fake.Raster, Fake.Format) < 0)
        return gs_error_Fatal;
    Fake.Image = static_cast<unsigned char*>(
        d.display_memalloc(nullptr, device, std::size_t(Fake.Raster) * Height));
    if (!Fake.Image)
        return gs_error_VMerror;
    d.display_size(nullptr, device, Width, Height, Fake.Raster, Fake.Format, Fake.Image);
    return 0;
}

int GSDLLAPI gsapi_run_string(void*, const char* str, int, int* pexit_code) {
    std::string part;
    return Script(RangeCommand(str, part) ? part : std::string(str), pexit_code);
}

int GSDLLAPI gsapi_run_file(void*, const char* file_name, int, int* pexit_code) {
    // Said past the connection, for a test to see which runs read the whole file.
    static const char note[] = "psv-fake-interpreter: whole file\n";
    [[maybe_unused]] const auto written = write(2, note, sizeof note - 1);
    std::ifstream in(file_name, std::ios::binary);
    if (!in) {
        Say("Error: /undefinedfilename\n");
        *pexit_code = 1;
        return gs_error_Fatal;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Script(text.str(), pexit_code);
}

int GSDLLAPI gsapi_exit(void*) {
    if (Fake.Image) {
        void* device = &Fake.Device;
        Fake.Display->display_preclose(nullptr, device);
        Fake.Display->display_close(nullptr, device);
        Fake.Display->display_memfree(nullptr, device, Fake.Image);
        Fake.Image = nullptr;
    }
    return 0;
}
