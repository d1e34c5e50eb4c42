#pragma once
// The image control: draws its picture at one screen pixel per image pixel from its
// top-left corner, straight from the bitmap's shared pixels, on screens of any pixel ratio;
// turned by quarter turns, and for a moment scaled (a zoom shows the page it has at the new
// size until the sharp page is drawn). It does not size itself to its picture: FitPage is
// called for each page shown. Its parent, a TPageFrame, centres it in the view.
#include "platform/Bitmap.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QWidget>
#include <functional>

class TImage : public QWidget {
  public:
    explicit TImage(QWidget* parent = nullptr);
    // The picture's bitmap; the control repaints whenever it takes on another picture.
    platform::TBitmap* Picture() { return &FPicture; }

    // Sizes the control to cover `pixels` screen pixels (the page, turned as the view is) at
    // the screen's pixel ratio, and the frame that holds it to hold the control; again
    // whenever the ratio changes. Ends a scaled showing.
    void FitPage(QSize pixels);
    // The size in device-independent pixels that covers `pixels` screen pixels at `ratio`.
    static QSize Covering(QSize pixels, qreal ratio);

    // Shows the picture `factor` times its size, smoothed, until the next page is fitted.
    void ShowScaled(double factor);
    double Scale() const { return FScale; }
    // Quarter turns clockwise (0 to 3) the picture is shown with.
    void SetTurns(int quarters);
    int Turns() const { return FTurns; }
    // The screen pixels the page covers as shown: turned and scaled.
    QSize ShownPixels() const;
    // The page's size and a box on it in page pixels, turned as the picture is shown.
    static QSize Turned(QSize page, int quarters);
    static QRectF Turned(const QRectF& box, QSize page, int quarters);
    // Called after FitPage, with the page shown in place.
    std::function<void()> OnPageFitted;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void Fit();
    void PictureChanged();
    const QImage& Shown() const;
    platform::TBitmap FPicture;
    QImage FTurned; // the picture turned, while it is
    QSize FPagePixels;
    double FScale = 1;
    int FTurns = 0;
};

// What the view's scroll box scrolls: the image with a margin around it, centred where the
// view is larger.
class TPageFrame : public QWidget {
  public:
    static constexpr int Margin = 10;
    explicit TPageFrame(QWidget* parent = nullptr);
    void SetImage(TImage* image) { FImage = image; }
    // Places the image again after it changed size; the scroll box's range follows at once.
    void Place();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void Centre();
    TImage* FImage = nullptr;
};
