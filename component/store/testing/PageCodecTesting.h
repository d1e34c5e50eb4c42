#pragma once
// Test switches of the page coding; the program itself never turns them.

namespace pagecodec {

// The builds of the scans that code a page: for any x86-64 processor, and the wider ones
// the program picks where the processor has them.
enum class Scans { Portable, Avx2, Avx512 };

// Codes with the scans of `build` from now on, so the tests can check that every build
// gives the same pages; false (and nothing changed) where this processor lacks them.
bool UseScans(Scans build);

// Back to the scans the program itself picks.
void UseWidestScans();

} // namespace pagecodec
