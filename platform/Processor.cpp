/*
 * Finds out which loop widths the processor can run and answers later questions from that table.
 */
#include "Processor.h"

namespace platform::simd {

namespace {

std::array<bool, WidthCount> AskProcessor() {
#if defined(__x86_64__)
    // Needed before the first question when this runs before main.
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    // Entries stand in TWidth order, since Runs indexes by the enum's value; the last width also
    // requires all that the third does.
    return {true, bool(__builtin_cpu_supports("avx2")), avx512,
            avx512 && __builtin_cpu_supports("avx512vbmi")};
#else
    return {true, false, false, false};
#endif
}

} // namespace

const char* Name(TWidth width) {
    static constexpr const char* Names[] = {"plain", "AVX2", "AVX-512", "AVX-512 VBMI"};
    return Names[std::size_t(width)];
}

bool Runs(TWidth width) {
    // Filled on the first call, once even if threads race.
    static const std::array<bool, WidthCount> runs = AskProcessor();
    return runs[std::size_t(width)];
}

} // namespace platform::simd
