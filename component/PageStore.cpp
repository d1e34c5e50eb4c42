#include "PageStore.h"

#include "platform/Exception.h"

#include <string>

int TPageStore::Append(platform::TBitmap page) {
    FPages.push_back(std::move(page));
    return Count();
}

void TPageStore::CheckIndex(int index) const {
    if (index < 0 || index >= Count())
        throw platform::Exception("List index out of bounds (" + std::to_string(index) + ")");
}

platform::TBitmap TPageStore::At(int index) const {
    CheckIndex(index);
    return FPages[std::size_t(index)];
}

int TPageStore::Width(int index) const {
    CheckIndex(index);
    return FPages[std::size_t(index)].Width();
}

int TPageStore::Height(int index) const {
    CheckIndex(index);
    return FPages[std::size_t(index)].Height();
}

void TPageStore::RemoveLast() {
    if (!FPages.empty())
        FPages.pop_back();
}

void TPageStore::Clear() {
    FPages.clear();
}
