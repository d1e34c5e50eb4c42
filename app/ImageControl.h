#pragma once
// The image control: draws its picture at one screen pixel per image pixel from its
// top-left corner, straight from the bitmap's shared pixels. Only its owner sizes it.
#include "platform/Bitmap.h"

#include <QWidget>

class TImage : public QWidget {
  public:
    explicit TImage(QWidget* parent = nullptr);
    // The picture's bitmap; the control repaints whenever it takes on another picture.
    platform::TBitmap* Picture() { return &FPicture; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    platform::TBitmap FPicture;
};
