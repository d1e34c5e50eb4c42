/*
 * Reaches into the page store's private state under the store's own locks: FMutex for the decoded
 * pictures, FPackMutex for the packing flag.
 */
#include "StoreProbe.h"

#include <mutex>

void TPageStoreProbe::SetDecodedBudget(std::size_t bytes) const {
    std::unique_lock lock(FStore.FMutex);
    // Ahead decoding is stopped before the budget changes, and the trim then applies the new
    // budget to what is already held.
    FStore.StopDecodingAhead(lock);
    FStore.FBudget = bytes;
    FStore.TrimDecoded();
}

std::size_t TPageStoreProbe::DecodedBytes() const {
    std::lock_guard lock(FStore.FMutex);
    return FStore.HeldBytes(true);
}

bool TPageStoreProbe::IsDecoded(int index) const {
    std::lock_guard lock(FStore.FMutex);
    return FStore.FindDecoded(index) >= 0;
}

void TPageStoreProbe::WaitDecodedAhead() const {
    std::unique_lock lock(FStore.FMutex);
    // The wait gives up the lock while it sleeps and ends once nothing is wanted and FAhead is
    // negative.
    FStore.FDecodedChanged.wait(lock, [&] { return FStore.FWanted.empty() && FStore.FAhead < 0; });
}

void TPageStoreProbe::HoldPacking(bool held) const {
    {
        std::lock_guard lock(FStore.FPackMutex);
        FStore.FPackingHeld = held;
    }
    FStore.FPackChanged.notify_all();
}
