/*
 * Keeps match and selection boxes in page pixels and scales them anew at each paint, so a resized
 * image needs no new boxes. SetBoxes and SetSelected replace their lists and ask for a repaint;
 * paintEvent then passes both through OnImage to Paint, which draws the selection over the
 * matches. The page size comes with SetBoxes alone, yet scales the selection too.
 */
#include "MatchOverlay.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>

TMatchOverlay::TMatchOverlay(QWidget* image) : QWidget(image) {
    setObjectName("Highlights");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(image->rect());
    // A child widget does not follow its parent's size by itself; eventFilter does that.
    image->installEventFilter(this);
}

bool TMatchOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return false;
}

void TMatchOverlay::SetBoxes(std::vector<QRectF> boxes, std::vector<bool> current, QSize pageSize) {
    FBoxes = std::move(boxes);
    FCurrent = std::move(current);
    // One flag per box: missing ones become false, surplus ones are dropped.
    FCurrent.resize(FBoxes.size(), false);
    FPageSize = pageSize;
    raise();
    update();
}

QRectF TMatchOverlay::OnImage(const QRectF& box) const {
    // Until a page size is set, the box stays unscaled; this also avoids dividing by zero.
    if (FPageSize.isEmpty())
        return box;
    // A page 600 wide shown 300 wide gives 0.5: x 100 becomes 50.
    const double sx = double(width()) / FPageSize.width();
    const double sy = double(height()) / FPageSize.height();
    return QRectF(box.x() * sx, box.y() * sy, box.width() * sx, box.height() * sy);
}

void TMatchOverlay::SetSelected(std::vector<QRectF> boxes) {
    FSelected = std::move(boxes);
    raise();
    update();
}

void TMatchOverlay::paintEvent(QPaintEvent*) {
    if (FBoxes.empty() && FSelected.empty())
        return;
    std::vector<QRectF> boxes, selected;
    for (const QRectF& box : FBoxes)
        boxes.push_back(OnImage(box));
    for (const QRectF& box : FSelected)
        selected.push_back(OnImage(box));
    QPainter painter(this);
    Paint(painter, boxes, FCurrent, selected);
}

void TMatchOverlay::Paint(QPainter& painter, const std::vector<QRectF>& boxes,
                          const std::vector<bool>& current, const std::vector<QRectF>& selected) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor other(255, 200, 0, 90);
    const QColor strong(255, 110, 0, 150);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const bool isCurrent = i < current.size() && current[i];
        // Grown after scaling, so the margin stays one unit at any zoom.
        const QRectF box = boxes[i].adjusted(-1, -1, 1, 1);
        painter.fillRect(box, isCurrent ? strong : other);
        if (isCurrent) {
            painter.setPen(QPen(QColor(200, 60, 0), 1.5));
            painter.drawRect(box);
        }
    }
    // The selection as the desktop marks selected text, light enough to read through.
    QColor mark = QGuiApplication::palette().color(QPalette::Highlight);
    mark.setAlpha(90);
    for (const QRectF& box : selected)
        painter.fillRect(box.adjusted(-1, -1, 1, 1), mark);
}
