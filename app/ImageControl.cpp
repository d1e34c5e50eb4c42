#include "ImageControl.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

TImage::TImage(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    FPicture.OnChange = [this] { update(); };
}

QSize TImage::Covering(QSize pixels, qreal ratio) {
    // A ratio like 1.5 need not divide the page's size: round up so that no pixel is cut
    // off, but not for the last bits of a quotient that is whole.
    const auto cover = [ratio](int n) { return int(std::ceil(n / ratio - 1e-9)); };
    return {cover(pixels.width()), cover(pixels.height())};
}

void TImage::FitPage(QSize pixels) {
    FPagePixels = pixels;
    Fit();
}

void TImage::Fit() {
    resize(Covering(FPagePixels, devicePixelRatioF()));
    if (QWidget* content = parentWidget())
        content->resize(geometry().right() + 1, geometry().bottom() + 1);
}

bool TImage::event(QEvent* event) {
    // Moved to a screen of another pixel ratio, the page covers another logical size.
    bool ratioMayChange = event->type() == QEvent::ScreenChangeInternal;
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    ratioMayChange = ratioMayChange || event->type() == QEvent::DevicePixelRatioChange;
#endif
    if (ratioMayChange && FPagePixels.isValid())
        Fit();
    return QWidget::event(event);
}

void TImage::paintEvent(QPaintEvent* event) {
    if (FPicture.Empty())
        return;
    QPainter painter(this);
    // Drawn in the screen's own pixels: undo the painter's scaling to device-independent
    // ones, so the picture's pixels land one to one on the screen's.
    const qreal ratio = painter.device()->devicePixelRatioF();
    painter.setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
    const QImage& image = FPicture.Image();
    const QRectF dirty = event->rect();
    const QRect area =
        QRectF(dirty.topLeft() * ratio, dirty.size() * ratio).toAlignedRect() & image.rect();
    if (!area.isEmpty())
        painter.drawImage(QPointF(area.topLeft()), image, QRectF(area));
}
