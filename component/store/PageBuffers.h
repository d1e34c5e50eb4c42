#pragma once
// The buffers the library draws its pages into, allocated here (its display_memalloc) so
// that a finished page can be handed over without copying it: the memory pages under the
// buffer are moved aside for the page store, and a spare set is moved in for the library
// to draw the next page on. The library erases the whole buffer before it draws a page,
// so what the spare held does not show.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pagebuffers {

// A block of at least `size` bytes (also for 0) for the library; null when there is no
// memory.
void* Allocate(std::size_t size);
// Gives back a block from Allocate; false when `block` is not one.
bool Free(void* block);

// A finished page moved out of the library's buffer; its memory goes back to the spares
// (or to the system) when the last owner lets go of it.
class TPage {
  public:
    TPage(const TPage&) = delete;
    TPage& operator=(const TPage&) = delete;
    ~TPage();
    // The first row, where the library's image pointer pointed.
    const std::uint8_t* Bits() const { return FBase + FOffset; }

  private:
    friend std::shared_ptr<const TPage> TakePage(const void*, std::size_t);
    TPage(std::uint8_t* base, std::size_t length, std::size_t offset)
        : FBase(base), FLength(length), FOffset(offset) {}
    std::uint8_t* FBase;
    std::size_t FLength;
    std::size_t FOffset;
};

// When `image` points into a block from Allocate: moves the block's memory out as a page
// and puts a spare in its place, with every byte of the block outside the `rows` bytes
// from `image` copied back (the library keeps other data there). Null when the buffer is
// not one of ours, is too large to have a second one, or no spare can be had; the buffer
// is then left as it was.
std::shared_ptr<const TPage> TakePage(const void* image, std::size_t rows);

} // namespace pagebuffers
