#pragma once
// What the tests look at inside the page store: the pictures it keeps decoded beside the
// page asked for last, and its decoding of the neighbours ahead.
#include "component/store/PageStore.h"

#include <cstddef>

class TPageStoreProbe {
  public:
    explicit TPageStoreProbe(TPageStore& store) : FStore(store) {}

    // Bytes of decoded pictures the store keeps besides the page asked for last.
    void SetDecodedBudget(std::size_t bytes) const;
    // Bytes of the decoded pictures held, the page asked for last included.
    std::size_t DecodedBytes() const;
    // True when page `index` is decoded and held.
    bool IsDecoded(int index) const;
    // Waits until the neighbours of the page asked for last are decoded (or left out).
    void WaitDecodedAhead() const;
    // While held, the packing thread takes no page, as on a machine that never leaves it a
    // processor; pages still go when somebody counts the store's bytes.
    void HoldPacking(bool held) const;

  private:
    TPageStore& FStore;
};
