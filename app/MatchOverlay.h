#pragma once
// Translucent boxes over the page image where the find bar's matches are, the current
// match stronger, and the text selected. A child of the image control that covers it and
// lets the mouse through.
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <vector>

class QPainter;

class TMatchOverlay : public QWidget {
  public:
    explicit TMatchOverlay(QWidget* image);

    // The boxes in page pixels of a page `pageSize` pixels large, which the image shows
    // at whatever size it has.
    void SetBoxes(std::vector<QRectF> boxes, std::vector<bool> current, QSize pageSize);
    // The selection's boxes, in the same page pixels.
    void SetSelected(std::vector<QRectF> boxes);
    // A box in the image control's coordinates.
    QRectF OnImage(const QRectF& box) const;
    const std::vector<QRectF>& Boxes() const { return FBoxes; }
    const std::vector<bool>& Current() const { return FCurrent; }
    const std::vector<QRectF>& Selected() const { return FSelected; }

    // Paints matches and a selection as the overlay does, the boxes in the painter's
    // coordinates: the frame paints them so over the pages the image control does not show.
    static void Paint(QPainter& painter, const std::vector<QRectF>& boxes,
                      const std::vector<bool>& current, const std::vector<QRectF>& selected);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<QRectF> FBoxes;
    std::vector<bool> FCurrent;
    std::vector<QRectF> FSelected;
    QSize FPageSize;
};
