// psv-interpreter: one interpreter instance in a process of its own. The program starts it
// with the connection on descriptor 3, sends the confinement and the arguments, and then
// one call at a time; the library's callbacks go back over the connection. Pages are drawn
// into shared memory the program reads directly, so no pixel is copied.
#include "Wire.h"
#include "component/gsapi.h"
#include "confine/Confine.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using wire::TKind;
using wire::TMessage;
using wire::TReader;

constexpr int ConnectionFd = 3;
constexpr int FirstFileFd = 4; // the files the program holds open for the document

// The files that came with Init as descriptors 4, 5, ... in their order (/dev/fd/4 names
// the first), whatever numbers they arrived under.
void PlaceFiles(std::vector<int>& received) {
    const int count = int(received.size());
    std::vector<int> moved;
    for (const int fd : received) {
        moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, FirstFileFd + count));
        close(fd);
    }
    received.clear();
    for (int i = 0; i < count; ++i)
        if (moved[std::size_t(i)] >= 0) {
            dup2(moved[std::size_t(i)], FirstFileFd + i);
            close(moved[std::size_t(i)]);
        }
}

// A block the library draws its pages into: the memory at `at` is always the buffer being
// drawn on; once a page is finished it is handed over and the other buffer is moved in
// under the same address, so the library never sees the change.
struct TBlock {
    int id = 0;                    // how the program knows it
    std::uint8_t* at = nullptr;    // what the library was given
    std::uint8_t* other = nullptr; // the other buffer, mapped here too (null until needed)
    std::size_t size = 0;
    std::size_t length = 0;
    int fd[2] = {-1, -1};
    int current = 0;
    bool busy[2] = {false, false}; // the program still reads it
    std::uint8_t* image = nullptr; // the rows, from display_size
    std::size_t rows = 0;
    bool spare = false; // freed by the library, kept mapped for its next block
};

// A mapping of `fd` (or a reservation when fd is -1) at a 2 MB boundary: mappings so placed
// trade places by moving whole page tables, not each of their entries. The memory of a
// buffer the program kept from an earlier process is there already: its page tables are
// filled at once instead of one fault per memory page.
void* MapAligned(std::size_t length, int fd) {
    constexpr std::size_t Align = std::size_t(2) << 20;
    void* area = mmap(nullptr, length + Align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return MAP_FAILED;
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + Align - 1) & ~(Align - 1);
    if (aligned > start)
        munmap(area, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + length), start + Align - aligned);
    if (fd < 0)
        return reinterpret_cast<void*>(aligned);
    void* at = mmap(reinterpret_cast<void*>(aligned), length, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED, fd, 0);
    if (at == MAP_FAILED)
        munmap(reinterpret_cast<void*>(aligned), length);
    else
        madvise(at, length, MADV_POPULATE_WRITE);
    return at;
}

class TChild {
  public:
    TChild(wire::TChannel& channel, pid_t parent) : FChannel(channel), FParent(parent) {}

    [[noreturn]] void Serve();

    // The library's callbacks.
    int Out(const char* text, int len);
    int Err(const char* text, int len);
    int In(char* buffer, int len);
    int Open();
    int Presize(int width, int height, int raster, unsigned int format);
    int Size(int width, int height, int raster, unsigned int format, unsigned char* image);
    int Page(int copies, int flush);
    void* Memalloc(std::size_t size);
    int Memfree(void* mem);

  private:
    [[noreturn]] static void Lost() { _exit(0); }
    void Send(const TMessage& message) {
        if (!FChannel.Send(message))
            Lost();
    }
    // The answer to what was just sent; notes of freed buffers on the way are taken in.
    TMessage Answer();
    void Take(TMessage& message);
    TBlock* BlockOf(const void* at);
    // Takes in the program's notes until it has given `buffer` of `block` back.
    void WaitFree(const TBlock& block, int buffer);
    bool Swap(TBlock& block);
    // A buffer of `length` bytes from the program for `buffer` of block `id`; -1 when it
    // has none to give.
    int Borrow(int id, int buffer, std::size_t length);
    // The block the library freed last, for a block of `length` bytes; null when it is
    // too small or too large for it.
    TBlock* Reuse(std::size_t length);
    // Unmaps the block and hands its buffers back to the program.
    void Release(std::map<int, TBlock>::iterator it);
    void Start(TMessage& init);

    wire::TChannel& FChannel;
    pid_t FParent;
    void* FInstance = nullptr;
    std::map<int, TBlock> FBlocks;
    int FNextBlock = 1;
    TBlock* FPageBlock = nullptr; // the block of the last display_size
    bool FDisplay = false;
    bool FOutputAnswered = true; // the program answers each stdout transfer
    bool FInputAnswered = true;  // and each stdin transfer
    struct TGeometry {
        int width, height, raster;
        unsigned int format;
        bool operator==(const TGeometry&) const = default;
    };
    std::optional<TGeometry> FAccepted; // the page size the program last said yes to
    std::uint64_t FCap = 0;
    bool FNearCap = false; // seen with less than half the cap left

    // Less than half the cap left now: what the process holds against its data limit, read
    // from the kernel, whatever allocator the build has.
    bool NearCap() const {
        rlimit limit{};
        if (FCap == 0 || getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return false;
        const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        char text[4096] = {};
        const ssize_t length = read(fd, text, sizeof text - 1);
        close(fd);
        const char* at = length > 0 ? std::strstr(text, "\nVmData:") : nullptr;
        if (!at)
            return false;
        const std::uint64_t held = std::strtoull(at + 8, nullptr, 10) * 1024;
        return held + FCap / 2 > limit.rlim_cur;
    }
    // The library reports a failed allocation as a VMerror while it still holds the memory.
    void WatchCap(std::string_view text) {
        if (!FNearCap && text.find("VMerror") != std::string_view::npos)
            FNearCap = NearCap();
    }
    // A call that failed when the process had run short of its cap.
    bool CapReached(int code) {
        if (code >= 0 || FCap == 0)
            return false;
        FNearCap = FNearCap || NearCap();
        return FNearCap;
    }
};

TChild* Self = nullptr; // the display callbacks get no handle of ours

TMessage TChild::Answer() {
    for (;;) {
        TMessage message;
        if (!FChannel.Receive(message))
            Lost();
        if (message.Kind == TKind::Answer)
            return message;
        Take(message);
    }
}

void TChild::Take(TMessage& message) {
    wire::CloseDescriptors(message);
    if (message.Kind != TKind::BufferFree)
        return;
    TReader r(message);
    const int block = int(r.Number());
    const int buffer = int(r.Number());
    if (const auto it = FBlocks.find(block);
        r.Ok() && it != FBlocks.end() && buffer >= 0 && buffer < 2)
        it->second.busy[buffer] = false;
}

int TChild::Out(const char* text, int len) {
    WatchCap(std::string_view(text, std::size_t(std::max(len, 0))));
    Send(TMessage(TKind::StdOut).Add(std::string_view(text, std::size_t(std::max(len, 0)))));
    if (!FOutputAnswered)
        return std::max(len, 0);
    TMessage answer = Answer();
    TReader r(answer);
    return int(r.Number());
}

int TChild::Err(const char* text, int len) {
    WatchCap(std::string_view(text, std::size_t(std::max(len, 0))));
    Send(TMessage(TKind::StdErr).Add(std::string_view(text, std::size_t(std::max(len, 0)))));
    return len;
}

int TChild::In(char* buffer, int len) {
    // Nothing for the program to run: end of input, as it would answer.
    if (!FInputAnswered)
        return 0;
    Send(TMessage(TKind::StdIn).Add(len));
    TMessage answer = Answer();
    TReader r(answer);
    const int code = int(r.Number());
    const std::string bytes = r.Bytes();
    std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), std::size_t(len)));
    return code;
}

int TChild::Open() {
    Send(TMessage(TKind::Open));
    return 0;
}

// A page of the size last accepted needs no answer: the library keeps drawing at that size
// whatever the answer, and the program still reports a size it no longer takes.
int TChild::Presize(int width, int height, int raster, unsigned int format) {
    const TGeometry geometry{width, height, raster, format};
    const bool again = FAccepted && *FAccepted == geometry;
    Send(
        TMessage(TKind::Presize).Add(width).Add(height).Add(raster).Add(format).Add(again ? 0 : 1));
    if (again)
        return 0;
    TMessage answer = Answer();
    TReader r(answer);
    const int code = int(r.Number());
    if (code == 0)
        FAccepted = geometry;
    return code;
}

void TChild::WaitFree(const TBlock& block, int buffer) {
    while (block.busy[buffer]) {
        TMessage message;
        if (!FChannel.Receive(message))
            Lost();
        Take(message);
    }
}

TBlock* TChild::BlockOf(const void* at) {
    const auto* p = static_cast<const std::uint8_t*>(at);
    for (auto& [id, block] : FBlocks)
        if (!block.spare && p >= block.at && p < block.at + block.length)
            return &block;
    return nullptr;
}

int TChild::Size(int width, int height, int raster, unsigned int format, unsigned char* image) {
    TBlock* block = BlockOf(image);
    FPageBlock = block;
    int id = -1;
    std::size_t offset = 0;
    if (block) {
        id = block->id;
        offset = std::size_t(image - block->at);
        block->image = image;
        block->rows = std::size_t(std::max(raster, 0)) * std::size_t(std::max(height, 0));
        if (offset + block->rows > block->size)
            block->rows = block->size - offset;
    }
    Send(TMessage(TKind::Size)
             .Add(width)
             .Add(height)
             .Add(raster)
             .Add(format)
             .Add(id)
             .Add(block ? block->current : 0)
             .Add(std::int64_t(offset)));
    return 0;
}

// Moves the other buffer in under the library's address, with what the library keeps beside
// the rows (its row pointers), once the program has stored the page it held.
bool TChild::Swap(TBlock& block) {
    const int next = 1 - block.current;
    if (block.fd[next] < 0) {
        const int fd = Borrow(block.id, next, block.length);
        if (fd < 0)
            return false;
        void* other = MapAligned(block.length, fd);
        if (other == MAP_FAILED) {
            close(fd);
            return false;
        }
        block.fd[next] = fd;
        block.other = static_cast<std::uint8_t*>(other);
    }
    WaitFree(block, next);
    const std::size_t head = std::size_t(block.image - block.at);
    std::memcpy(block.other, block.at, head);
    std::memcpy(block.other + head + block.rows, block.at + head + block.rows,
                block.size - head - block.rows);
    // The mappings trade places with their pages still mapped: mapping a buffer afresh would
    // cost a fault on every page of memory as the library draws the next page into it.
    void* scratch = MapAligned(block.length, -1);
    const auto move = [&](void* from, void* to) {
        return mremap(from, block.length, block.length, MREMAP_MAYMOVE | MREMAP_FIXED, to) !=
               MAP_FAILED;
    };
    if (scratch == MAP_FAILED || !move(block.at, scratch) || !move(block.other, block.at) ||
        !move(scratch, block.other))
        _exit(3); // the library's buffer is gone: nothing can go on
    block.current = next;
    return true;
}

int TChild::Page(int copies, int flush) {
    TBlock* block = FPageBlock;
    const int id = block ? block->id : -1;
    // A finished page is handed over and drawing goes on at once on the other buffer; a
    // page the library goes on drawing on (a copypage) is waited for.
    const bool handOver = flush && block && block->image;
    const int buffer = block ? block->current : 0;
    Send(TMessage(TKind::Page).Add(copies).Add(flush).Add(id).Add(buffer).Add(handOver ? 0 : 1));
    if (!handOver) {
        TMessage answer = Answer();
        TReader r(answer);
        return int(r.Number());
    }
    block->busy[buffer] = true;
    if (!Swap(*block)) {
        // No second buffer: the page is read from this one before the library goes on.
        WaitFree(*block, buffer);
    }
    return 0;
}

int TChild::Borrow(int id, int buffer, std::size_t length) {
    Send(TMessage(TKind::Memory).Add(id).Add(buffer).Add(std::int64_t(length)));
    TMessage answer = Answer();
    TReader r(answer);
    const int code = int(r.Number());
    if (code < 0 || answer.Descriptors.size() != 1) {
        wire::CloseDescriptors(answer);
        return -1;
    }
    return answer.Descriptors.front();
}

TBlock* TChild::Reuse(std::size_t length) {
    for (auto it = FBlocks.begin(); it != FBlocks.end(); ++it) {
        TBlock& block = it->second;
        if (!block.spare)
            continue;
        // Twice the size would hold memory the library never draws on: the program may
        // need it for another process.
        if (block.length >= length && block.length / 2 < length)
            return &block;
        Release(it);
        return nullptr;
    }
    return nullptr;
}

void* TChild::Memalloc(std::size_t size) {
    const std::size_t pageSize = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t length =
        (std::max<std::size_t>(size, 1) + pageSize - 1) / pageSize * pageSize;
    // The library opens its device again for each new page size (a document that sets it on
    // every page, the first page after the default size): the block it freed is still mapped
    // here with its memory pages in place, where a mapping afresh would fault them all in
    // again.
    if (TBlock* block = Reuse(length)) {
        block->spare = false;
        block->size = size;
        block->image = nullptr;
        block->rows = 0;
        return block->at;
    }
    const int id = FNextBlock++;
    const int fd = Borrow(id, 0, length);
    if (fd < 0)
        return nullptr;
    void* at = MapAligned(length, fd);
    if (at == MAP_FAILED) {
        close(fd);
        // The program holds the buffer for the block: let it go with the block.
        Send(TMessage(TKind::Free).Add(id));
        return nullptr;
    }
    TBlock& block = FBlocks[id];
    block.id = id;
    block.at = static_cast<std::uint8_t*>(at);
    block.size = size;
    block.length = length;
    block.fd[0] = fd;
    return at;
}

void TChild::Release(std::map<int, TBlock>::iterator it) {
    TBlock& block = it->second;
    munmap(block.at, block.length);
    if (block.other)
        munmap(block.other, block.length);
    for (const int fd : block.fd)
        if (fd >= 0)
            close(fd);
    if (FPageBlock == &block)
        FPageBlock = nullptr;
    Send(TMessage(TKind::Free).Add(it->first));
    FBlocks.erase(it);
}

int TChild::Memfree(void* mem) {
    for (auto it = FBlocks.begin(); it != FBlocks.end(); ++it) {
        TBlock& block = it->second;
        if (block.spare || block.at != mem)
            continue;
        // One block kept for the next: an older one goes back.
        for (auto other = FBlocks.begin(); other != FBlocks.end(); ++other)
            if (other->second.spare) {
                Release(other);
                break;
            }
        block.spare = true;
        if (FPageBlock == &block)
            FPageBlock = nullptr;
        return 0;
    }
    return 0;
}

int GSDLLCALL StdIn(void*, char* buffer, int len) {
    return Self->In(buffer, len);
}
int GSDLLCALL StdOut(void*, const char* text, int len) {
    return Self->Out(text, len);
}
int GSDLLCALL StdErr(void*, const char* text, int len) {
    return Self->Err(text, len);
}
int DOpen(void*, void*) {
    return Self->Open();
}
int DNothing(void*, void*) {
    return 0;
}
int DPresize(void*, void*, int width, int height, int raster, unsigned int format) {
    return Self->Presize(width, height, raster, format);
}
int DSize(void*, void*, int width, int height, int raster, unsigned int format,
          unsigned char* image) {
    return Self->Size(width, height, raster, format, image);
}
int DPage(void*, void*, int copies, int flush) {
    return Self->Page(copies, flush);
}
int DUpdate(void*, void*, int, int, int, int) {
    return 0;
}
void* DMemalloc(void*, void*, size_t size) {
    return Self->Memalloc(size);
}
int DMemfree(void*, void*, void* mem) {
    return Self->Memfree(mem);
}

TDisplayCallbackV1 Table() {
    TDisplayCallbackV1 t{};
    t.size = sizeof(TDisplayCallbackV1);
    t.version_major = DISPLAY_VERSION_MAJOR_V1;
    t.version_minor = DISPLAY_VERSION_MINOR_V1;
    t.display_open = DOpen;
    t.display_preclose = DNothing;
    t.display_close = DNothing;
    t.display_presize = DPresize;
    t.display_size = DSize;
    t.display_sync = DNothing;
    t.display_page = DPage;
    t.display_update = DUpdate;
    t.display_memalloc = DMemalloc;
    t.display_memfree = DMemfree;
    return t;
}

std::vector<std::string> Strings(TReader& r) {
    std::vector<std::string> list(std::size_t(std::max<std::int64_t>(0, r.Number())));
    if (!r.Ok() || list.size() > 4096)
        return {};
    for (auto& s : list)
        s = r.Bytes();
    return list;
}

TDisplayCallbackV1 DisplayTable = Table();

void TChild::Start(TMessage& init) {
    PlaceFiles(init.Descriptors);
    TReader r(init);
    confine::TPolicy policy;
    policy.ReadOnly = Strings(r);
    policy.Writable = Strings(r);
    policy.MemoryCap = std::uint64_t(r.Number());
    FCap = policy.MemoryCap;
    const std::int64_t layers = r.Number(); // bit 0 Landlock, 1 seccomp, 2 namespaces
    policy.Landlock = layers & 1;
    policy.Seccomp = layers & 2;
    policy.Namespaces = layers & 4;
    FDisplay = r.Number() != 0;
    const std::int64_t answered = r.Number(); // bit 0 stdout, bit 1 stdin
    FOutputAnswered = answered & 1;
    FInputAnswered = answered & 2;
    std::vector<std::string> args = Strings(r);
    if (!r.Ok())
        Lost();
    // Started before the program knew the document: its temporary folder comes now.
    if (!policy.Writable.empty())
        setenv("TMPDIR", policy.Writable.front().c_str(), 1);
    const confine::TReport report = confine::Apply(policy);
    // A program that ended before the child could arm its parent-death signal.
    if (getppid() != FParent)
        Lost();
    Send(TMessage(TKind::Hello).Add(report.Summary()).Add(report.Missing()));
    int code = gsapi_new_instance(&FInstance, nullptr);
    if (code >= 0)
        code = gsapi_set_stdio(FInstance, StdIn, StdOut, StdErr);
    if (code >= 0 && FDisplay)
        code = gsapi_set_display_callback(FInstance,
                                          reinterpret_cast<display_callback*>(&DisplayTable));
    if (code >= 0 && !args.empty()) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        code = gsapi_init_with_args(FInstance, int(argv.size()), argv.data());
    }
    Send(TMessage(TKind::Return).Add(code).Add(0).Add(CapReached(code)));
}

void TChild::Serve() {
    TMessage init;
    if (!FChannel.Receive(init) || init.Kind != TKind::Init)
        Lost();
    Start(init);
    for (;;) {
        TMessage message;
        if (!FChannel.Receive(message))
            Lost();
        TReader r(message);
        int code = 0;
        int exitCode = 0;
        switch (message.Kind) {
        case TKind::RunString: {
            const std::string text = r.Bytes();
            code = r.Ok() ? gsapi_run_string(FInstance, text.c_str(), 0, &exitCode) : -1;
            break;
        }
        case TKind::RunFile: {
            const std::string name = r.Bytes();
            code = r.Ok() ? gsapi_run_file(FInstance, name.c_str(), 0, &exitCode) : -1;
            break;
        }
        case TKind::Exit:
            code = gsapi_exit(FInstance);
            break;
        case TKind::Quit:
            gsapi_delete_instance(FInstance);
            // No exit handlers: the library is gone, and a sanitizer's leak check needs
            // system calls this process may not make.
            _exit(0);
        default:
            Take(message);
            continue;
        }
        Send(TMessage(TKind::Return).Add(code).Add(exitCode).Add(CapReached(code)));
    }
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// The library is not built with the sanitizer: the order in which it takes its own locks is
// its own affair, and this process runs it on one thread.
extern "C" const char* __tsan_default_options() {
    return "detect_deadlocks=0";
}
#endif

int main(int argc, char** argv) {
    // A write past the file size limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Started by the program with the connection in place: refuse anything else.
    if (argc < 3 || std::strcmp(argv[1], "--child") != 0 || fcntl(ConnectionFd, F_GETFD) < 0) {
        static const char text[] = "psv-interpreter is started by psviewer and psrender.\n";
        [[maybe_unused]] const auto written = write(2, text, sizeof text - 1);
        return 2;
    }
    wire::TChannel channel(ConnectionFd);
    TChild child(channel, pid_t(std::strtol(argv[2], nullptr, 10)));
    Self = &child;
    child.Serve();
}
