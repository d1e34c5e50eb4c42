#pragma once
// Translucent boxes over the page image where the find bar's matches are, the current
// match stronger. A child of the image control that covers it and lets the mouse through.
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <vector>

class TMatchOverlay : public QWidget {
  public:
    explicit TMatchOverlay(QWidget* image);

    // The boxes in page pixels of a page `pageSize` pixels large, which the image shows
    // at whatever size it has.
    void SetBoxes(std::vector<QRectF> boxes, std::vector<bool> current, QSize pageSize);
    // A box in the image control's coordinates.
    QRectF OnImage(const QRectF& box) const;
    const std::vector<QRectF>& Boxes() const { return FBoxes; }
    const std::vector<bool>& Current() const { return FCurrent; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<QRectF> FBoxes;
    std::vector<bool> FCurrent;
    QSize FPageSize;
};
