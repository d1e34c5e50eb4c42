#include "ImageControl.h"

#include <QPaintEvent>
#include <QPainter>

TImage::TImage(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    FPicture.OnChange = [this] { update(); };
}

void TImage::paintEvent(QPaintEvent* event) {
    if (FPicture.Empty())
        return;
    QPainter painter(this);
    const QRect area = event->rect() & QRect(QPoint(0, 0), FPicture.Image().size());
    if (!area.isEmpty())
        painter.drawImage(area.topLeft(), FPicture.Image(), area);
}
