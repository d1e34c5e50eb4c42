#pragma once
// Loops built for several processor widths, and the widest one this processor runs, which a
// caller picks once per process. Each width's loop is there by name as well, so that the
// tests run every one of them against the plain one.
#include <array>
#include <cstddef>

namespace platform::simd {

// Narrowest first; each width names the instructions its loops may use.
enum class TWidth : std::size_t {
    Plain,      // any processor (on x86-64, SSE2)
    Avx2,       // AVX2
    Avx512,     // AVX-512 F and BW, with BMI and BMI2
    Avx512Vbmi, // those and the byte permutes of VBMI
};
inline constexpr std::size_t WidthCount = 4;
inline constexpr std::array<TWidth, WidthCount> Widths = {TWidth::Plain, TWidth::Avx2,
                                                          TWidth::Avx512, TWidth::Avx512Vbmi};
const char* Name(TWidth width);

// Whether this processor runs loops of `width`; asked of the processor once.
bool Runs(TWidth width);

// One loop in the widths it is built for, null where it is not.
template <class TFn> class TLoops {
  public:
    constexpr explicit TLoops(std::array<TFn, WidthCount> byWidth) : FByWidth(byWidth) {}

    // The loop of `width`; null where it is not built or this processor cannot run it.
    TFn Of(TWidth width) const {
        const TFn loop = FByWidth[std::size_t(width)];
        return loop && Runs(width) ? loop : nullptr;
    }
    // The widest loop this processor runs.
    TFn Widest() const {
        for (std::size_t i = WidthCount; i-- > 0;)
            if (const TFn loop = Of(TWidth(i)))
                return loop;
        return nullptr;
    }

  private:
    std::array<TFn, WidthCount> FByWidth;
};

} // namespace platform::simd
