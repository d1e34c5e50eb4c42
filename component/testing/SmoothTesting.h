#pragma once
// Test switches of the smoothing filter; the program itself never turns them.

namespace smooth {

// Filters with the plain loops alone, even where wider ones are there, so the tests can
// check that both give the same pixels.
void UsePlainLoops(bool plain);

} // namespace smooth
