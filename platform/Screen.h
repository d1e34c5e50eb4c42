#pragma once

namespace platform {

// Colour planes times bits per pixel of the screen; 24 where there is no screen.
int ScreenColourDepth();
// Makes ScreenColourDepth answer `bits` (for headless use); 0 reads the real screen again.
void OverrideScreenColourDepth(int bits);

} // namespace platform
