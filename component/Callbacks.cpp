// The library's callbacks of a run: console text and the display device. They find the run
// through the calling thread, and no error unwinds through them into the library.
#include "Callbacks.h"

#include "FileCheck.h"
#include "PageLimit.h"
#include "RangeRun.h"
#include "RunContext.h"
#include "gsimage.h"
#include "platform/Exception.h"
#include "store/PageBuffers.h"
#include "store/WorkerPool.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace {

using platform::Exception;

// The run a callback belongs to: every instance is given its run as the caller handle, which
// the console and the display callbacks both receive.
TRunContext& RunOf(void* handle) {
    return *static_cast<TRunContext*>(handle);
}

// A fault of one page: reported after the run, which goes on.
void KeepFault(TRunContext& run, std::exception_ptr error) {
    KeepFirst(run.Fault, std::move(error));
}

// Runs a callback's body; on an error keeps the first one and answers `failure`, which
// makes the library stop the job. No exception may unwind through the library.
template <typename F> int Guarded(TRunContext& run, int failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        KeepFirst(run.PendingError, std::current_exception());
        return failure;
    }
}

// Drops what the host has already (console lines of a run in ranges that this one makes
// again); answers whether anything is left.
bool SkipDelivered(TRunContext& run, std::string& text) {
    std::size_t at = 0;
    while (run.SkipLines > 0 && at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            at = text.size();
            break;
        }
        at = end + 1;
        --run.SkipLines;
    }
    text.erase(0, at);
    return !text.empty();
}

// An instance of a run in ranges: its text goes to the merge, in whole (once stopped,
// nowhere: the instance's process is being killed).
int RangeConsole(TRunContext& run, dsc::TMergedEvent::TKind kind, const char* text, int len) {
    if (run.StopRequested)
        return std::max(len, 0);
    RangeText(*run.Range, kind, std::string(text, std::size_t(std::max(len, 0))));
    return std::max(len, 0);
}

} // namespace

int GSDLLCALL gsStdIn(void* handle, char* buffer, int len) {
    TRunContext& run = RunOf(handle);
    return Guarded(run, -1, [&] {
        std::string Value(buffer, len > 0 ? strnlen(buffer, std::size_t(len)) : 0);
        // The answer is end of input whatever the handler does; the library is held until
        // the host's handler has run (the pause after a page), where there is one.
        if (!run.InputWaited())
            return 0;
        run.Ask([&] {
            if (run.Owner && run.Owner->OnInput())
                run.Owner->OnInput()(Value, len);
        });
        return 0; // end of input
    });
}

int GSDLLCALL gsStdOut(void* handle, const char* text, int len) {
    TRunContext& run = RunOf(handle);
    return Guarded(run, -1, [&] {
        if (run.Range)
            return RangeConsole(run, dsc::TMergedEvent::TKind::Output, text, len);
        std::string Value(text, std::size_t(std::max(len, 0)));
        if (run.SkipLines > 0 && !SkipDelivered(run, Value))
            return std::max(len, 0);
        run.ConsoleText(Value);
        // A stopped run's process is killed before it goes much further; until then the
        // whole count keeps the library from spending time on an error report.
        if (!run.Console(&TGhostScript::OnOutput, Value, len))
            return std::max(len, 0);
        return static_cast<int>(std::min<std::size_t>(Value.size(), std::size_t(std::max(len, 0))));
    });
}

// Answers the whole count: anything less makes the library abandon the job.
int GSDLLCALL gsStdErr(void* handle, const char* text, int len) {
    TRunContext& run = RunOf(handle);
    return Guarded(run, -1, [&] {
        if (run.Range)
            return RangeConsole(run, dsc::TMergedEvent::TKind::Error, text, len);
        std::string Value(text, std::size_t(std::max(len, 0)));
        if (run.SkipLines > 0 && !SkipDelivered(run, Value))
            return len;
        run.ConsoleText(Value);
        run.Console(&TGhostScript::OnError, Value, len);
        return len;
    });
}

int GSDLLCALL gsPoll(void*) {
    return 0;
}

namespace {

int DisplayOpen(void* handle, void* device) {
    return Guarded(RunOf(handle), 0, [&] {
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
// after the run. An accepted size makes the old buffer no longer ours to read until
// display_size hands over the new one.
int DisplayPresize(void* handle, void*, int width, int height, int raster, unsigned int) {
    TRunContext& run = RunOf(handle);
    return Guarded(run, -1, [&] {
        const smooth::TPlan& plan = run.Smooth;
        if (!smooth::PageFits(plan, width, height, raster, AvailableMemory())) {
            KeepFault(run, std::make_exception_ptr(Exception(
                               "Page " + std::to_string(run.PageCounter + 1) +
                               " is too large to display (" +
                               std::to_string(smooth::PlainLength(plan, width)) + " x " +
                               std::to_string(smooth::PlainLength(plan, height)) + " pixels).")));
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

// Stores the page the library has finished; the caller announces it. A page that cannot be
// kept is reported after the run, and the run goes on with the next one.
bool StorePage(TRunContext& run, int flush) {
    // The host has this page already, from the run in ranges this one makes again.
    if (run.PageCounter < run.SkipPages) {
        ++run.PageCounter;
        return false;
    }
    // A size was accepted but its buffer never came: the library had no memory for it and
    // ends the page all the same. It is kept blank and the user is told.
    if (!CurrentImage.image) {
        const std::string limit = FileSizeLimitNote();
        KeepFault(run, std::make_exception_ptr(Exception(
                           "Page " + std::to_string(run.PageCounter + 1) + " could not be drawn: " +
                           (limit.empty() ? std::string("not enough memory.") : limit + "."))));
    }
    pagecodec::TPageSource source;
    ImageSource(source);
    const int index = std::min(run.Store->Count(), run.PageCounter);
    try {
        // A smoothed page is stored at its plain size, filtered and coded at once (the
        // pool's threads helping) while its bands are in the caches.
        if (run.Smooth.Active())
            run.Store->Put(index,
                           smooth::ToPlainPage(run.Smooth, source, &TWorkerPool::Shared(), true));
        else
            run.Store->Begin(index, source);
    } catch (const std::bad_alloc&) {
        KeepFault(run, std::make_exception_ptr(NoMemoryToKeep(run.PageCounter + 1)));
        return false;
    } catch (...) {
        KeepFault(run, std::current_exception());
        return false;
    }
    run.PageCounter = index + 1;
    // The page handler of an inline run may read the buffer (and the page) until Finish.
    if (run.Inline() && run.Owner) {
        try {
            run.Owner->PageArrived(run.PageCounter);
        } catch (...) {
            KeepFault(run, std::current_exception());
        }
    }
    const auto move = [&](pagecodec::TPageSource& page) -> std::shared_ptr<const void> {
        if (!page.bits || !flush)
            return nullptr;
        // The spare comes back once the page before this one is coded.
        run.Store->Wait(true);
        // The interpreter's process draws on its other buffer while this one is coded.
        if (auto lent = interp::BorrowPage(run.Instance))
            return lent;
        auto moved = pagebuffers::TakePage(page.bits, page.raster * std::size_t(page.height));
        if (moved)
            page.bits = moved->Bits();
        return moved;
    };
    try {
        run.Store->Finish(move);
    } catch (const std::bad_alloc&) {
        KeepFault(run, std::make_exception_ptr(NoMemoryToKeep(run.PageCounter)));
    } catch (...) {
        KeepFault(run, std::current_exception());
    }
    return true;
}

// The library draws the next page over its buffer as soon as this returns. After a page of
// ours is stored, a buffer of ours is moved out whole and coded in the background while the
// library goes on with a spare; any other, or a copypage's (after which the library goes on
// drawing on the same page), is coded here, the pool's threads helping. Answering -1 ends
// the job: only a stop does that.
int DisplayPage(void* handle, void*, int, int flush) {
    TRunContext& run = RunOf(handle);
    if (run.StopRequested)
        return -1;
    return Guarded(run, 0, [&] {
        if (run.Range) {
            pagecodec::TPageSource source;
            ImageSource(source);
            RangePage(*run.Range, run.Smooth, source, run.Instance);
        } else if (StorePage(run, flush)) {
            run.PagesDone = run.PageCounter;
            if (!run.Inline())
                AnnouncePage(run);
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

} // namespace

// The display device's table: the same for every instance, alive as long as the process.
const TDisplayCallbackV1& CallbackTable() {
    static const TDisplayCallbackV1 table = [] {
        TDisplayCallbackV1 t{};
        t.size = sizeof(TDisplayCallbackV1);
        t.version_major = DISPLAY_VERSION_MAJOR_V1;
        t.version_minor = DISPLAY_VERSION_MINOR_V1;
        t.display_open = DisplayOpen;
        t.display_preclose = DisplayPreclose;
        t.display_close = DisplayClose;
        t.display_presize = DisplayPresize;
        t.display_size = DisplaySize;
        t.display_sync = DisplaySync;
        t.display_page = DisplayPage;
        t.display_update = DisplayUpdate;
        t.display_memalloc = DisplayMemalloc;
        t.display_memfree = DisplayMemfree;
        return t;
    }();
    return table;
}
