/*
 * Holds a picture as a shared QImage: small ones in Qt's own memory, large ones in blocks from
 * warm memory. SetSize checks the size, has NewImage find the pixels and calls OnChange through
 * Changed once the new picture is in place. Assign and Clear report the same way.
 */
#include "Bitmap.h"

#include "Exception.h"
#include "WarmMemory.h"
#include "testing/BitmapTesting.h"

#include <atomic>
#include <limits>

namespace platform {

namespace {
// Read by the threads that decode pages ahead too.
std::atomic<std::size_t> AllocationLimit{0};

struct TWarmPixels {
    std::uint8_t* base;
    std::size_t length;
};

// QImage calls this when the last sharer lets go, so the length has to travel with the address.
void GiveBack(void* info) {
    const auto* pixels = static_cast<TWarmPixels*>(info);
    warm::Give(pixels->base, pixels->length);
    delete pixels;
}

// Large pictures live in warm memory when there is some, and what is fresh of it faults in
// at once on two processors; the block goes back when the last sharer of the pixels lets go.
QImage NewImage(int width, int height) {
    const std::size_t length = warm::RoundUp(std::size_t(width) * std::size_t(height) * 4);
    if (length < warm::MinKept)
        return QImage(width, height, QImage::Format_RGB32);
    std::uint8_t* base = warm::Take(length, warm::TFault::NowOnTwo);
    if (!base)
        return QImage();
    try {
        auto* pixels = new TWarmPixels{base, length};
        QImage image(base, width, height, qsizetype(width) * 4, QImage::Format_RGB32, GiveBack,
                     pixels);
        // A null image has not taken over the block, so its cleanup will not run.
        if (image.isNull())
            GiveBack(pixels);
        return image;
    } catch (...) {
        warm::Give(base, length);
        return QImage();
    }
}
} // namespace

void SetBitmapAllocationLimit(std::size_t bytes) {
    AllocationLimit.store(bytes);
}

TBitmap::TBitmap(QImage image) : FImage(std::move(image)) {
    // The row accessors hand out 32-bit words, so another pixel layout cannot be kept.
    if (!FImage.isNull() && FImage.format() != QImage::Format_RGB32)
        FImage = FImage.convertToFormat(QImage::Format_RGB32);
}

// Does not call OnChange, unlike Assign; the handler set on this bitmap stays.
TBitmap& TBitmap::operator=(const TBitmap& other) {
    FImage = other.FImage;
    return *this;
}

void TBitmap::SetSize(int width, int height) {
    // An unchanged size keeps the old pixels and makes no OnChange call.
    if (width == Width() && height == Height() && !FImage.isNull())
        return;
    if (width <= 0 || height <= 0) {
        FImage = QImage();
        Changed();
        return;
    }
    // Dividing by the height avoids a product that could overflow before it is compared.
    constexpr auto limit = std::numeric_limits<qsizetype>::max() / 4;
    if (static_cast<long long>(width) > limit / height)
        throw Exception("Not enough memory for a bitmap of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    const std::size_t allowed = AllocationLimit.load();
    // Zero means no limit. With a limit of 1,000,000 bytes, 500 x 500 pixels just fit and 501 x
    // 500 (1,002,000 bytes) do not.
    const bool overLimit = allowed != 0 && std::size_t(width) * std::size_t(height) * 4 > allowed;
    QImage image = overLimit ? QImage() : NewImage(width, height);
    if (image.isNull())
        throw Exception("Not enough memory for a bitmap of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    // Replaced only now, so a failed allocation leaves the old picture untouched.
    FImage = std::move(image);
    Changed();
}

void TBitmap::Assign(const TBitmap& source) {
    FImage = source.FImage;
    Changed();
}

void TBitmap::Clear() {
    FImage = QImage();
    Changed();
}

std::uint32_t* TBitmap::ScanLine(int y) {
    return reinterpret_cast<std::uint32_t*>(FImage.scanLine(y));
}

const std::uint32_t* TBitmap::ConstScanLine(int y) const {
    return reinterpret_cast<const std::uint32_t*>(FImage.constScanLine(y));
}

bool TBitmap::SharesWith(const TBitmap& other) const {
    // Two empty bitmaps both have null bits and must not count as sharing.
    return !FImage.isNull() && FImage.constBits() == other.FImage.constBits();
}

void TBitmap::Changed() {
    if (OnChange)
        OnChange();
}

} // namespace platform
