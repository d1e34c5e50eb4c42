#include "MatchOverlay.h"

#include <QEvent>
#include <QPainter>

TMatchOverlay::TMatchOverlay(QWidget* image) : QWidget(image) {
    setObjectName("Highlights");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(image->rect());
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
    FCurrent.resize(FBoxes.size(), false);
    FPageSize = pageSize;
    raise();
    update();
}

QRectF TMatchOverlay::OnImage(const QRectF& box) const {
    if (FPageSize.isEmpty())
        return box;
    const double sx = double(width()) / FPageSize.width();
    const double sy = double(height()) / FPageSize.height();
    return QRectF(box.x() * sx, box.y() * sy, box.width() * sx, box.height() * sy);
}

void TMatchOverlay::paintEvent(QPaintEvent*) {
    if (FBoxes.empty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor other(255, 200, 0, 90);
    const QColor current(255, 110, 0, 150);
    for (std::size_t i = 0; i < FBoxes.size(); ++i) {
        const QRectF box = OnImage(FBoxes[i]).adjusted(-1, -1, 1, 1);
        painter.fillRect(box, FCurrent[i] ? current : other);
        if (FCurrent[i]) {
            painter.setPen(QPen(QColor(200, 60, 0), 1.5));
            painter.drawRect(box);
        }
    }
}
