/*
 * Places one status text in the viewer's panel, beside the controls or on a line added below them,
 * and draws it shortened to fit. Show stores the text and calls Place; the event filter calls
 * Place again when the panel's width changes. Place sets both the label's geometry and the panel's
 * height.
 */
#include "StatusLine.h"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>

namespace {

constexpr int Margin = 10;
// Less room than this right of the controls, and a long text goes to a line of its own.
constexpr int LeastRoom = 240;
constexpr int Top = 9;

} // namespace

TStatusLabel::TStatusLabel(QWidget* panel, int left, int panelHeight)
    : QLabel(panel), FPanel(panel), FLeft(left), FPanelHeight(panelHeight) {
    panel->installEventFilter(this);
}

void TStatusLabel::Show(const QString& text) {
    setText(text);
    Place();
    setVisible(!text.isEmpty());
}

void TStatusLabel::Place() {
    const int room = FPanel->width() - FLeft - Margin;
    const int wanted = fontMetrics().horizontalAdvance(text());
    const int lineHeight = fontMetrics().height();
    // With the status starting at 612 in a panel 800 wide, room is 178, so a text 200 wide takes
    // its own line. At 1000 wide, room is 378, and a text 400 wide stays beside the controls,
    // shortened.
    const bool ownLine = !text().isEmpty() && wanted > room && room < LeastRoom;
    if (ownLine) {
        FPanel->setFixedHeight(FPanelHeight + lineHeight + Top / 2);
        setGeometry(Margin, FPanelHeight, FPanel->width() - 2 * Margin, lineHeight);
    } else {
        FPanel->setFixedHeight(FPanelHeight);
        setGeometry(FLeft, Top, std::max(room, 0), lineHeight);
    }
    // Comes after setGeometry, as ShownText measures against the label's new width.
    setToolTip(ShownText() == text() ? QString() : text());
    update();
}

QString TStatusLabel::ShownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void TStatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, ShownText());
}

bool TStatusLabel::eventFilter(QObject* watched, QEvent* event) {
    // setFixedHeight in Place resizes the panel too; only a new width moves the line.
    if (watched == FPanel && event->type() == QEvent::Resize && !text().isEmpty()) {
        const auto* resize = static_cast<const QResizeEvent*>(event);
        if (resize->size().width() != resize->oldSize().width())
            Place();
    }
    return QLabel::eventFilter(watched, event);
}
