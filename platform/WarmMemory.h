#pragma once
// Large blocks of anonymous memory for page bitmaps and the library's page buffers. Memory
// the process has touched once costs little to use again, fresh memory a lot (every memory
// page faults on first use), so a few blocks given back are kept for the next taker: the
// buffers of a finished run become the pictures shown after it.
#include <cstddef>
#include <cstdint>

namespace platform::warm {

// Blocks lie at 2 MB boundaries in whole 2 MB steps: moving such a block with mremap only
// moves its page tables.
constexpr std::size_t Step = std::size_t(2) << 20;
std::size_t RoundUp(std::size_t bytes);

// Smaller blocks are cheap to fault in: they are neither kept nor taken from the kept.
constexpr std::size_t MinKept = std::size_t(4) << 20;
// Blocks in use and kept stay within this: what the page store holds after a run anyway at
// 600 dpi (its decoded budget of two pages, and the page shown).
constexpr std::size_t KeptBound = std::size_t(432) << 20;

// An address range of `length` bytes (a multiple of Step) that nothing may touch, for
// moving memory into; null when there is none. Unmapped with munmap.
std::uint8_t* Reserve(std::size_t length);
// When the fresh memory pages of a block fault in: on first use, at once, or at once with
// a second thread helping.
enum class TFault { OnUse, Now, NowOnTwo };

// A readable and writable block of `length` bytes (a multiple of Step): a kept block when
// there is one, resized, else fresh memory. Null when there is no memory.
std::uint8_t* Take(std::size_t length, TFault fault = TFault::OnUse);
// Gives back a block of Take's (or one moved in its place): kept for the next Take while
// the blocks in use and kept stay within a bound, else unmapped.
void Give(std::uint8_t* base, std::size_t length);

} // namespace platform::warm
