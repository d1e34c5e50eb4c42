#pragma once
// The captured pages of the process, page n at position n - 1.
#include "platform/Bitmap.h"

#include <vector>

class TPageStore {
public:
    // Appends a page and answers its number.
    int Append(platform::TBitmap page);
    // The page at `index` (from 0); throws the list's index error outside the range.
    platform::TBitmap At(int index) const;
    int Width(int index) const;
    int Height(int index) const;
    int Count() const { return static_cast<int>(FPages.size()); }
    // Drops the last page (one whose capture failed).
    void RemoveLast();
    void Clear();

private:
    void CheckIndex(int index) const;
    std::vector<platform::TBitmap> FPages;
};
