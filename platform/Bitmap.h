#pragma once
// A page bitmap in the screen's 32-bit format (0xffRRGGBB). Copies and Assign share the
// pixels by reference count; a real copy happens only when one side writes.
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

class TBitmap {
  public:
    TBitmap() = default;
    TBitmap(const TBitmap& other) : FImage(other.FImage) {}
    TBitmap& operator=(const TBitmap& other);
    explicit TBitmap(QImage image);

    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }
    bool Empty() const { return FImage.isNull(); }

    // Allocates width x height pixels; throws platform::Exception when that cannot be done.
    void SetSize(int width, int height);
    // Takes on the other bitmap's picture without copying pixels.
    void Assign(const TBitmap& source);
    // Frees the pixels.
    void Clear();

    // Rows for writing; detaches from any sharer first.
    std::uint32_t* ScanLine(int y);
    const std::uint32_t* ConstScanLine(int y) const;
    const QImage& Image() const { return FImage; }
    // True when both share the same pixel memory.
    bool SharesWith(const TBitmap& other) const;

    // Called after the bitmap takes on another picture; not copied with the pixels.
    std::function<void()> OnChange;

  private:
    void Changed();
    QImage FImage;
};

} // namespace platform
