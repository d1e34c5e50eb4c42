#pragma once
// The image control: draws its picture at one screen pixel per image pixel from its
// top-left corner, straight from the bitmap's shared pixels, on screens of any pixel ratio.
// It does not size itself to its picture: FitPage is called for each page shown.
#include "platform/Bitmap.h"

#include <QSize>
#include <QWidget>

class TImage : public QWidget {
  public:
    explicit TImage(QWidget* parent = nullptr);
    // The picture's bitmap; the control repaints whenever it takes on another picture.
    platform::TBitmap* Picture() { return &FPicture; }

    // Sizes the control to cover `pixels` screen pixels at the screen's pixel ratio, and the
    // widget that holds it to cover the control; again whenever the ratio changes.
    void FitPage(QSize pixels);
    // The size in device-independent pixels that covers `pixels` screen pixels at `ratio`.
    static QSize Covering(QSize pixels, qreal ratio);

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void Fit();
    platform::TBitmap FPicture;
    QSize FPagePixels;
};
