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
    // The page's pixels as fitted last, upright and unscaled.
    QSize PagePixels() const { return FPagePixels; }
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

class QPainter;

// What the view's scroll box scrolls: the image with a margin around it, centred where the
// view is larger; or, stacked, every page in a column with the image in its page's place.
class TPageFrame : public QWidget {
  public:
    static constexpr int Margin = 10;
    // The pages in a column: their places, and the pages the image does not show.
    class TStacking {
      public:
        virtual ~TStacking() = default;
        // Lays the pages out again; answers the frame's least size.
        virtual QSize Arrange() = 0;
        // Called once the scroll box has taken the frame's new size.
        virtual void Arranged() = 0;
        // Where the image goes in a frame `width` wide.
        virtual QPoint ImageAt(int width) const = 0;
        virtual void Paint(QPainter& painter, const QRect& dirty, int width) = 0;
    };

    explicit TPageFrame(QWidget* parent = nullptr);
    void SetImage(TImage* image) { FImage = image; }
    // Null for the image alone.
    void SetStacking(TStacking* stacking);
    // Places the image again after it changed size; the scroll box's range follows at once.
    void Place();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void Centre();
    TImage* FImage = nullptr;
    TStacking* FStacking = nullptr;
};
