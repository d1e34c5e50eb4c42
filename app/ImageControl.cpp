#include "ImageControl.h"

#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

TImage::TImage(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    FPicture.OnChange = [this] { PictureChanged(); };
}

QSize TImage::Covering(QSize pixels, qreal ratio) {
    // A ratio like 1.5 need not divide the page's size: round up so that no pixel is cut
    // off, but not for the last bits of a quotient that is whole.
    const auto cover = [ratio](int n) { return int(std::ceil(n / ratio - 1e-9)); };
    return {cover(pixels.width()), cover(pixels.height())};
}

QSize TImage::Turned(QSize page, int quarters) {
    return quarters % 2 ? page.transposed() : page;
}

QRectF TImage::Turned(const QRectF& box, QSize page, int quarters) {
    const double w = page.width(), h = page.height();
    switch (quarters % 4) {
    case 1: // clockwise: the page's left edge becomes its top
        return {h - box.bottom(), box.x(), box.height(), box.width()};
    case 2:
        return {w - box.right(), h - box.bottom(), box.width(), box.height()};
    case 3:
        return {box.y(), w - box.right(), box.height(), box.width()};
    default:
        return box;
    }
}

void TImage::FitPage(QSize pixels) {
    FPagePixels = pixels;
    FScale = 1;
    Fit();
    if (OnPageFitted)
        OnPageFitted();
}

void TImage::ShowScaled(double factor) {
    if (FPicture.Empty() || factor <= 0)
        return;
    FScale = factor;
    Fit();
    update();
}

void TImage::SetTurns(int quarters) {
    quarters = ((quarters % 4) + 4) % 4;
    if (quarters == FTurns)
        return;
    FTurns = quarters;
    PictureChanged();
    Fit();
}

QSize TImage::ShownPixels() const {
    const QSize turned = Turned(FPagePixels, FTurns);
    if (FScale == 1)
        return turned;
    return {std::max(1, int(std::lround(turned.width() * FScale))),
            std::max(1, int(std::lround(turned.height() * FScale)))};
}

void TImage::Fit() {
    if (!FPagePixels.isValid())
        return;
    resize(Covering(ShownPixels(), devicePixelRatioF()));
    if (auto* frame = dynamic_cast<TPageFrame*>(parentWidget()))
        frame->Place();
}

void TImage::PictureChanged() {
    // Turned once per picture, not at every paint: a quarter turn moves every pixel.
    FTurned = FTurns && !FPicture.Empty()
                  ? FPicture.Image().transformed(QTransform().rotate(90 * FTurns))
                  : QImage();
    if (FPicture.Empty())
        FScale = 1;
    update();
}

const QImage& TImage::Shown() const {
    return FTurns ? FTurned : FPicture.Image();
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
    const QImage& image = Shown();
    const QRectF dirty = event->rect();
    const QRectF device(dirty.topLeft() * ratio, dirty.size() * ratio);
    if (FScale != 1) {
        // For a moment only: the page drawn at the new resolution takes its place.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setClipRect(device);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(ShownPixels())), image);
        return;
    }
    const QRect area = device.toAlignedRect() & image.rect();
    if (!area.isEmpty())
        painter.drawImage(QPointF(area.topLeft()), image, QRectF(area));
}

// --- TPageFrame ---------------------------------------------------------------------------

TPageFrame::TPageFrame(QWidget* parent) : QWidget(parent) {}

void TPageFrame::SetStacking(TStacking* stacking) {
    FStacking = stacking;
    update();
}

void TPageFrame::Place() {
    if (!FImage)
        return;
    setMinimumSize(FStacking ? FStacking->Arrange() : FImage->size() + QSize(2, 2) * Margin);
    Centre();
    // The scroll box takes the new size now, not at its next layout: a page turned to
    // from the bottom of another is shown from its bottom at once.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (auto* box = qobject_cast<QScrollArea*>(up)) {
            QEvent request(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(box, &request);
            break;
        }
    if (FStacking)
        FStacking->Arranged();
}

void TPageFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Centre();
}

void TPageFrame::paintEvent(QPaintEvent* event) {
    if (!FStacking)
        return;
    QPainter painter(this);
    FStacking->Paint(painter, event->rect(), width());
}

void TPageFrame::Centre() {
    if (!FImage)
        return;
    if (FStacking) {
        FImage->move(FStacking->ImageAt(width()));
        return;
    }
    const auto at = [](int room, int size) { return std::max(Margin, (room - size) / 2); };
    FImage->move(at(width(), FImage->width()), at(height(), FImage->height()));
}
