#include "Pane.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <array>
#include <utility>

namespace {

// A scroll bar that repaints when what it shows changes, not at every change of its range:
// under a flood of lines the range grows every frame while the slider stays where it is, a
// few pixels at the bottom, and the style draws a tall bar in fills spread over threads.
class TSteadyScrollBar : public QScrollBar {
  public:
    explicit TSteadyScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

  protected:
    void sliderChange(SliderChange change) override {
        if (Look() == FPainted)
            return;
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* event) override {
        FPainted = Look();
        QScrollBar::paintEvent(event);
    }

  private:
    // What the style draws from: the parts' places, and the ends the value is at.
    struct TLook {
        std::array<QRect, 6> Parts;
        bool AtMinimum = false, AtMaximum = false, Empty = false;
        bool operator==(const TLook&) const = default;
    };
    TLook Look() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        TLook look;
        const std::array<QStyle::SubControl, 6> parts = {
            QStyle::SC_ScrollBarSlider,  QStyle::SC_ScrollBarGroove,  QStyle::SC_ScrollBarAddLine,
            QStyle::SC_ScrollBarSubLine, QStyle::SC_ScrollBarAddPage, QStyle::SC_ScrollBarSubPage};
        for (std::size_t i = 0; i < parts.size(); ++i)
            look.Parts[i] = style()->subControlRect(QStyle::CC_ScrollBar, &option, parts[i], this);
        look.AtMinimum = option.sliderValue == option.minimum;
        look.AtMaximum = option.sliderValue == option.maximum;
        look.Empty = option.minimum == option.maximum;
        return look;
    }

    TLook FPainted;
};

// A range that changes makes the area lay out its scroll bars again, to show or hide them, and
// that marks both bars, and all they cover, for repainting: every frame of a flood. A bar that
// is always shown need not wait for that. (Where the area has no such slot, nothing changes.)
void KeepLayoutAsRangeChanges(QAbstractScrollArea& area) {
    if (area.metaObject()->indexOfSlot("_q_showOrHideScrollBars()") < 0)
        return;
    const auto keep = [&area](QScrollBar* bar, Qt::ScrollBarPolicy policy) {
        if (policy == Qt::ScrollBarAlwaysOn)
            QObject::disconnect(bar, SIGNAL(rangeChanged(int, int)), &area,
                                SLOT(_q_showOrHideScrollBars()));
    };
    keep(area.verticalScrollBar(), area.verticalScrollBarPolicy());
    keep(area.horizontalScrollBar(), area.horizontalScrollBarPolicy());
}

} // namespace

TPane::TPane(QPlainTextEdit& edit, std::function<bool()> holding, const platform::TClock& clock)
    : FEdit(edit), FHolding(std::move(holding)), FClock(clock) {
    // Nobody undoes console text, and a flood would pile up in the undo history.
    FEdit.document()->setUndoRedoEnabled(false);
    FEdit.setVerticalScrollBar(new TSteadyScrollBar(Qt::Vertical));
    FEdit.setHorizontalScrollBar(new TSteadyScrollBar(Qt::Horizontal));
    KeepLayoutAsRangeChanges(FEdit);
}

QString TPane::DroppedNotice(qint64 dropped) {
    return "(" + QString::number(dropped) +
           (dropped == 1 ? " earlier line is" : " earlier lines are") + " not shown)";
}

bool TPane::Empty() const {
    return FPending.isEmpty() && FEdit.document()->isEmpty();
}

bool TPane::LastLineEmpty() const {
    if (!FPending.isEmpty())
        return FPending.endsWith(QChar('\n'));
    return FEdit.document()->lastBlock().length() <= 1;
}

void TPane::Append(const QString& text) {
    FPending += text;
    FPendingLines += text.count(QChar('\n'));
    Settle();
}

void TPane::Append(QLatin1StringView text) {
    FPending += text;
    FPendingLines += text.count(QLatin1Char('\n'));
    Settle();
}

void TPane::AppendLine(const QString& line) {
    if (!Empty()) {
        FPending += QChar('\n');
        ++FPendingLines;
    }
    FPending += line;
    Settle();
}

void TPane::StartLine(const QString& line) {
    if (!LastLineEmpty()) {
        FPending += QChar('\n');
        ++FPendingLines;
    }
    FPending += line;
    FPending += QChar('\n');
    ++FPendingLines;
    Settle();
}

void TPane::Settle() {
    if (FPendingLines >= MaxPendingLines || !FHolding || !FHolding())
        Flush();
}

void TPane::FlushIfDue() {
    if (FClock.Now() - FFlushedAt >= FlushEvery)
        Flush();
}

void TPane::Flush() {
    if (FPending.isEmpty())
        return;
    FFlushedAt = FClock.Now();
    QTextDocument* document = FEdit.document();
    // Someone cleared the pane: nothing of what was dropped is above its text now.
    if (FDropped > 0 && document->firstBlock().text() != DroppedNotice(FDropped))
        FDropped = 0;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // One edit: the view takes in the change once, and no cursor lays out its line on the
    // way (a line at the top laid out after the widest line went makes the view measure
    // every line again).
    cursor.beginEditBlock();
    // Line feeds become the document's block ends.
    cursor.insertText(FPending);
    Trim();
    cursor.endEditBlock();
    // The buffer keeps its room for the next batch.
    FPending.resize(0);
    FPendingLines = 0;
}

void TPane::Trim() {
    QTextDocument* document = FEdit.document();
    const int notice = FDropped > 0 ? 1 : 0;
    const qsizetype excess = qsizetype(document->blockCount()) - notice - MaxLines;
    if (excess <= 0)
        return;
    QTextCursor cursor(document->findBlockByNumber(notice));
    cursor.setPosition(document->findBlockByNumber(int(notice + excess)).position(),
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    FDropped += excess;
    QTextCursor top(document);
    if (notice) {
        top.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        top.insertText(DroppedNotice(FDropped));
    } else {
        top.insertText(DroppedNotice(FDropped));
        top.insertBlock();
    }
}
