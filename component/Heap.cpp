#include "Heap.h"

#include <malloc.h>

void LimitHeapArenas() {
    // Measured with bench/reloadsoak: one or two arenas keep the memory flat, four let it
    // creep, one per thread lets it grow by the megabyte.
    mallopt(M_ARENA_MAX, 2);
}
