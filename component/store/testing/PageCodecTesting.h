#pragma once
// Test switches of the page coding; the program itself never turns them.

namespace pagecodec {

// Codes with the scans every x86-64 processor has, even where wider ones are there, so
// the tests can check that both give the same pages.
void UsePortableScans(bool portable);

} // namespace pagecodec
