#pragma once
// The allocator's set-up for a process that renders. Threads come and go with every run (a
// render thread, the instances on page ranges, the text run) and the page store's workers
// code pages of every size; with an arena per thread, glibc keeps what each thread freed
// in that thread's arena, and the viewer's resident memory grew by about a megabyte with
// every reload of a long document. Two arenas keep it flat over reloads.

// Call in main(), before any thread is started.
void LimitHeapArenas();
