/*
 * Shows and edits lines of text in a scroll area that does its own drawing, built to take floods
 * of output. The lines' characters lie in FBuffer and FLines holds a span into it for each line;
 * edits write at the buffer's end and leave garbage for Compact. Rows count what is seen: once
 * lines are dropped, row 0 is a notice and line n is row n + 1. Changed leads to Flush, which
 * measures, sets the scroll bars and asks for a repaint, at once or, while FHolding says so, later
 * through FlushIfDue. XOf and ColumnAt turn columns into pixels and back.
 */
#include "Pane.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Room around the text, as a text document leaves.
constexpr int Margin = 4;
// A line is measured and drawn in pieces of this many characters: a line of a megabyte costs
// only the pieces up to the pane's right edge.
constexpr qsizetype Piece = 256;
// Garbage in the buffer is collected once it is this large and half the buffer.
constexpr qsizetype CompactAbove = 1 << 16;

// A scroll bar that repaints when what it shows changes, not at every change of its range:
// under a flood of lines the range grows every frame while the slider stays where it is, a
// few pixels at the bottom, and the style draws a tall bar in fills spread over threads.
class TSteadyScrollBar : public QScrollBar {
  public:
    explicit TSteadyScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

  protected:
    // The slider already has its new value or range here; only the repaint that the base class
    // asks for is skipped. The comparison is with what was last painted, so small changes that add
    // up to a visible one still get through.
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
    // Asks the style for the same option it would paint from. The rectangles are in pixels, so a
    // range growing from 100000 to 100040 mostly gives an equal result.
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
    // The slot is private to Qt and can be reached only by its name, hence the lookup and the
    // string form of disconnect below.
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

// Characters with no storage of their own: the string only lends them for a call.
QString Borrowed(QStringView text) {
    // Nothing is copied, so the characters must stay in place, and FBuffer unchanged, as long as
    // the string is in use.
    return QString::fromRawData(text.data(), text.size());
}

// The end of the piece that starts at `from`, never between the halves of a surrogate pair.
qsizetype PieceEnd(QStringView line, qsizetype from) {
    // A line of 600 characters gives the pieces 0-256, 256-512 and 512-600. If character 255 is
    // the first half of a pair, the first piece ends at 255. The test against from + 1 keeps a
    // piece from becoming empty, which would stop the callers' loops from advancing.
    qsizetype end = std::min(line.size(), from + Piece);
    if (end < line.size() && end > from + 1 && line[end - 1].isHighSurrogate())
        --end;
    return end;
}

// A column never between the halves of a surrogate pair: moved back to the pair's start.
qsizetype WholeCharacter(QStringView line, qsizetype column) {
    if (column > 0 && column < line.size() && line[column].isLowSurrogate() &&
        line[column - 1].isHighSurrogate())
        return column - 1;
    return column;
}

bool WordCharacter(QChar c) {
    return c.isLetterOrNumber() || c == u'_';
}

bool Printable(const QString& text) {
    // Only the first character is tested. The tab is named because isPrint refuses it as a control
    // character.
    return !text.isEmpty() && (text.front().isPrint() || text.front() == u'\t');
}

// Keys the pane takes before a shortcut of the window does.
bool OwnKey(QKeyEvent* key) {
    for (const QKeySequence::StandardKey standard :
         {QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste, QKeySequence::SelectAll})
        if (key->matches(standard))
            return true;
    switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return true;
    default:
        break;
    }
    // Shift is left out of the modifiers, since it takes part in ordinary typing.
    return !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) &&
           Printable(key->text());
}

// A screen reader reads the pane as the editable text it is.
class TAccessiblePane : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit TAccessiblePane(TPane* pane) : QAccessibleWidget(pane, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return Pane()->Text();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.multiLine = true;
        state.editable = !Pane()->ReadOnly();
        state.readOnly = Pane()->ReadOnly();
        return state;
    }

    // Offsets count the characters of Text().
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index == 0 && Pane()->SelectionStart() != Pane()->SelectionEnd()) {
            *start = Offset(Pane()->SelectionStart());
            *end = Offset(Pane()->SelectionEnd());
        }
    }
    int selectionCount() const override {
        return Pane()->SelectionStart() != Pane()->SelectionEnd() ? 1 : 0;
    }
    // Through this interface the selection, the caret and the scrolling can be read but not
    // changed: such requests do nothing.
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return Offset(Pane()->Caret()); }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        return Pane()->Text().mid(start, end - start);
    }
    int characterCount() const override { return int(Pane()->Text().size()); }
    QRect characterRect(int offset) const override {
        const QPoint at = Pane()->viewport()->mapToGlobal(Pane()->PointOf(PosOf(offset)));
        return {at, QSize(1, Pane()->fontMetrics().height())};
    }
    int offsetAtPoint(const QPoint& point) const override {
        return Offset(Pane()->PosAt(Pane()->viewport()->mapFromGlobal(point)));
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

  private:
    TPane* Pane() const { return static_cast<TPane*>(widget()); }
    // Each row above counts its characters and one for the line feed that Text() puts after it.
    // With the rows "ab" and "cde", row 1 column 2 is 3 + 2 = 5.
    int Offset(TPane::TPos pos) const {
        qsizetype offset = 0;
        for (qsizetype row = 0; row < pos.Row; ++row)
            offset += Pane()->Row(row).size() + 1;
        return int(offset + pos.Column);
    }
    // The reverse of Offset: 5 in "ab", "cde" passes row 0 by taking off 3 and ends at row 1,
    // column 2. An offset equal to a row's length stays at that row's end, and one past the whole
    // text is clamped to the end of the last row.
    TPane::TPos PosOf(int offset) const {
        TPane::TPos pos;
        for (; pos.Row + 1 < Pane()->RowCount(); ++pos.Row) {
            const qsizetype length = Pane()->Row(pos.Row).size();
            if (offset <= length)
                break;
            offset -= int(length + 1);
        }
        pos.Column = std::clamp<qsizetype>(offset, 0, Pane()->Row(pos.Row).size());
        return pos;
    }
};

// Asked with the class names of the object's Qt ancestry, which knows no TPane.
QAccessibleInterface* AccessiblePane(const QString&, QObject* object) {
    if (auto* pane = dynamic_cast<TPane*>(object))
        return new TAccessiblePane(pane);
    return nullptr;
}

} // namespace

TPane::TPane(QWidget* parent) : QAbstractScrollArea(parent), FMetrics(font()) {
    // The initializer of the static runs once, so the factory is installed with the first pane and
    // not again for each one.
    static const bool accessible = (QAccessible::installFactory(AccessiblePane), true);
    (void)accessible;
    setVerticalScrollBar(new TSteadyScrollBar(Qt::Vertical));
    setHorizontalScrollBar(new TSteadyScrollBar(Qt::Horizontal));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // This must come after the bars and the policies are set: it reads the policies, and it cuts
    // the connections of the bars that are then in place.
    KeepLayoutAsRangeChanges(*this);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // Scrolling to the bottom turns following on and scrolling away turns it off. The pane's own
    // adjustment in UpdateScrollBars is masked by FSettingScroll, as otherwise a range that grows
    // could end the following.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!FSettingScroll)
            FFollow = value >= verticalScrollBar()->maximum();
    });
    UpdateScrollBars();
}

QString TPane::DroppedNotice(qint64 dropped) {
    return "(" + QString::number(dropped) +
           (dropped == 1 ? " earlier line is" : " earlier lines are") + " not shown)";
}

// The store.

QStringView TPane::LineView(qsizetype line) const {
    // The view points into FBuffer and is dead once the buffer is changed. The index is that of a
    // line, not of a row.
    const TSpan& span = FLines[std::size_t(line)];
    return QStringView(FBuffer).mid(span.Start, span.Length);
}

QStringView TPane::RowView(qsizetype row) const {
    if (Notice() && row == 0) {
        // The notice is built again only when the number dropped has changed, so painting does not
        // format it each time. Keeping it in a member gives the returned view something to point
        // at.
        if (FNoticeFor != FDropped) {
            FNotice = DroppedNotice(FDropped);
            FNoticeFor = FDropped;
        }
        return FNotice;
    }
    return LineView(row - Notice());
}

qsizetype TPane::RowCount() const {
    return Notice() + qsizetype(FLines.size());
}

QString TPane::Row(qsizetype row) const {
    return RowView(row).toString();
}

QStringList TPane::Rows() const {
    QStringList rows;
    rows.reserve(RowCount());
    for (qsizetype row = 0; row < RowCount(); ++row)
        rows << Row(row);
    return rows;
}

QString TPane::Text() const {
    QString text;
    // The live characters are the buffer less its garbage; RowCount() leaves room for the line
    // feeds.
    text.reserve(FBuffer.size() - FGarbage + RowCount() + (Notice() ? RowView(0).size() : 0));
    for (qsizetype row = 0; row < RowCount(); ++row) {
        if (row > 0)
            text += u'\n';
        text += RowView(row);
    }
    return text;
}

// Growing the last line is cheap only if it ends where the buffer ends, for then its span just
// gets longer. In a buffer of 100 characters a last line at 40 with length 10 ends at 50, so it is
// copied to 100 and its old 10 characters become garbage.
void TPane::MakeLastLineGrowable() {
    TSpan& last = FLines.back();
    if (last.Start + last.Length == FBuffer.size())
        return;
    // Edited since: its characters go to the end, where the next ones follow them.
    const QString moved = LineView(qsizetype(FLines.size()) - 1).toString();
    FGarbage += last.Length;
    last.Start = FBuffer.size();
    FBuffer += moved;
}

void TPane::ExtendLastLine(QStringView text) {
    if (text.isEmpty())
        return;
    MakeLastLineGrowable();
    FBuffer += text;
    FLines.back().Length += text.size();
}

// Latin-1 text is widened straight into the buffer, without a string in between.
void TPane::ExtendLastLine(QLatin1StringView text) {
    if (text.isEmpty())
        return;
    MakeLastLineGrowable();
    FBuffer += text;
    FLines.back().Length += text.size();
}

// The empty span starts at the buffer's end, so the line can grow without being moved. Dropping
// comes after the push, so FLines does not run empty.
void TPane::NewLine() {
    FLines.push_back({FBuffer.size(), 0});
    if (qsizetype(FLines.size()) > MaxLines)
        DropOldest();
}

// Anchor, caret and view must stay with their text when the oldest line goes. At the first drop
// the line of row 5 stays at row 5, since the notice takes row 0; at the next drop it moves to row
// 4. A position on the line that went lands at the start of the oldest line left, which is row 1.
void TPane::DropOldest() {
    FGarbage += FLines.front().Length;
    FLines.pop_front();
    // The rows below move up one, but at the first drop, where the notice takes the row.
    const bool first = FDropped == 0;
    ++FDropped;
    const qsizetype shift = first ? 0 : -1;
    // The shifts add up until UpdateScrollBars applies them, as many lines may be dropped between
    // two flushes.
    FShift += shift;
    for (TPos* pos : {&FAnchor, &FCaret}) {
        if (pos->Row == 0 && !first)
            continue; // on the notice
        if (pos->Row == (first ? 0 : 1))
            *pos = {1, 0}; // on the line that went
        else
            pos->Row += shift;
    }
    // FMeasuredFrom counts lines, not rows, so it moves at the first drop too.
    FMeasuredFrom = std::max<qsizetype>(0, FMeasuredFrom - 1);
    Compact();
}

// With 70000 characters of garbage in a buffer of 200000 nothing happens yet; at 100000 it is
// collected. As garbage is then at least half, a collection copies no more characters than it
// frees. Views into FBuffer taken before the call must not be used after it.
void TPane::Compact() {
    if (FGarbage < CompactAbove || FGarbage < FBuffer.size() / 2)
        return;
    QString kept;
    // Twice the live size leaves room to append for a while without another allocation.
    kept.reserve(2 * (FBuffer.size() - FGarbage) + Piece);
    // Lines are copied in their order, so the last one ends at the buffer's end again and can grow
    // there.
    for (TSpan& span : FLines) {
        const qsizetype start = kept.size();
        kept += QStringView(FBuffer).mid(span.Start, span.Length);
        span.Start = start;
    }
    FBuffer = std::move(kept);
    FGarbage = 0;
}

// The new text goes to the buffer's end even when it is shorter than the old. Compact comes last,
// once the span and the garbage count are right, because it copies by the spans.
void TPane::SetLine(qsizetype line, QStringView text) {
    TSpan& span = FLines[std::size_t(line)];
    FGarbage += span.Length;
    // `text` may be a view of the buffer itself.
    const QString copy = text.toString();
    span = {FBuffer.size(), copy.size()};
    FBuffer += copy;
    Compact();
}

namespace {

qsizetype LineFeedIn(QStringView text) {
    return text.indexOf(u'\n');
}

// Gives -1 when nothing is found, as indexOf does, so AppendLines can treat both kinds of text
// alike.
qsizetype LineFeedIn(QLatin1StringView text) {
    const void* found = std::memchr(text.data(), '\n', std::size_t(text.size()));
    return found ? static_cast<const char*>(found) - text.data() : -1;
}

} // namespace

// Text before the first line feed continues the last line. "ab" followed by "c\nd" gives the lines
// "abc" and "d"; a line feed at the end leaves an empty last line that the next text fills.
// Changed is called once for the whole text, not for each line.
template <class TText> void TPane::AppendLines(TText text) {
    for (;;) {
        const qsizetype lf = LineFeedIn(text);
        ExtendLastLine(lf < 0 ? text : text.first(lf));
        if (lf < 0)
            break;
        NewLine();
        text = text.sliced(lf + 1);
    }
    Changed();
}

void TPane::Append(QStringView text) {
    AppendLines(text);
}

void TPane::Append(QLatin1StringView text) {
    AppendLines(text);
}

void TPane::AppendLine(QStringView line) {
    // Only a pane with a single empty line and nothing dropped takes the text into that line;
    // otherwise an empty last line stays as a blank one. The text is not split, so it should hold
    // no line feed.
    if (FDropped > 0 || FLines.size() > 1 || FLines.back().Length > 0)
        NewLine();
    ExtendLastLine(line);
    Changed();
}

// Unlike AppendLine, this uses an empty last line for the text, and it leaves a new empty line
// behind, so text appended next starts below.
void TPane::StartLine(QStringView line) {
    if (FLines.back().Length > 0)
        NewLine();
    ExtendLastLine(line);
    NewLine();
    Changed();
}

void TPane::Clear() {
    FBuffer.clear();
    // One empty line remains, because FLines.back() and the clamping of rows rely on there being a
    // line.
    FLines = {TSpan{}};
    FGarbage = 0;
    FDropped = 0;
    FShift = 0;
    FAnchor = FCaret = {};
    FWidest = 0;
    FWidestLength = 0;
    FMeasuredFrom = 0;
    FFollow = true;
    Changed();
}

// While FHolding returns true the change is only noted, and it shows when FlushIfDue or Flush is
// called.
void TPane::Changed() {
    FDirty = true;
    if (!FHolding || !FHolding())
        Flush();
}

// Only the address of the clock is kept, so the clock must outlive its use by the pane.
void TPane::SetHolding(std::function<bool()> holding, const platform::TClock& clock) {
    FHolding = std::move(holding);
    FClock = &clock;
}

void TPane::FlushIfDue() {
    // Without a clock there is nothing to wait for and the flush is done at once.
    if (!FClock || FClock->Now() - FFlushedAt >= ShowEvery)
        Flush();
}

// Clearing the flag first makes a second call without a change free. Measuring comes before the
// scroll bars, whose horizontal range is taken from FWidest.
void TPane::Flush() {
    if (!std::exchange(FDirty, false))
        return;
    if (FClock)
        FFlushedAt = FClock->Now();
    MeasureNewLines();
    UpdateScrollBars();
    viewport()->update();
}

// Layout.

int TPane::LineHeight() const {
    // Rounded up to whole pixels so that rows do not overlap, and at least 1 because other methods
    // divide by it.
    return std::max(1, int(std::ceil(FMetrics.lineSpacing())));
}

int TPane::VisibleRows() const {
    // Counts rows that fit whole: a height of 108 and rows of 16 give (108 - 8) / 16 = 6. It is 1
    // even for a viewport too low for a row, so paging still moves.
    return std::max(1, (viewport()->height() - 2 * Margin) / LineHeight());
}

qreal TPane::Advance(QStringView text) const {
    return text.isEmpty() ? 0 : FMetrics.horizontalAdvance(Borrowed(text));
}

// Adds up the same pieces that DrawLine draws, so the caret and the selection fall on the drawn
// characters. Column 300 is the width of the piece 0-256 plus that of the next 44 characters.
qreal TPane::XOf(QStringView line, qsizetype column) const {
    column = std::clamp<qsizetype>(column, 0, line.size());
    qreal x = 0;
    for (qsizetype from = 0;;) {
        const qsizetype end = PieceEnd(line, from);
        if (column <= end)
            return x + Advance(line.mid(from, column - from));
        x += Advance(line.mid(from, end - from));
        from = end;
    }
}

// Walks the pieces to the one that holds x, then halves the range within it. With characters 10
// wide, x = 24 finds column 3 at 30 and then takes column 2 at 20, which is nearer. An x left of
// the line gives 0, and one right of it gives the line's length.
qsizetype TPane::ColumnAt(QStringView line, qreal x) const {
    qreal left = 0;
    for (qsizetype from = 0; from < line.size();) {
        const qsizetype end = PieceEnd(line, from);
        const qreal width = Advance(line.mid(from, end - from));
        if (x < left + width || end == line.size()) {
            // The first column at or right of x, then the nearer of it and the one before.
            qsizetype low = from, high = end;
            while (low < high) {
                const qsizetype mid = (low + high) / 2;
                if (left + Advance(line.mid(from, mid - from)) < x)
                    low = mid + 1;
                else
                    high = mid;
            }
            if (low > from && x - (left + Advance(line.mid(from, low - 1 - from))) <
                                  left + Advance(line.mid(from, low - from)) - x)
                --low;
            return WholeCharacter(line, low);
        }
        left += width;
        from = end;
    }
    return 0;
}

// Stops at the viewport's right edge and passes over pieces wholly left of it, which still have to
// be measured to place the next. Returns the line's width, or -1 if the end was not reached;
// paintEvent can compare that with FWidest as it is, since -1 is never wider.
qreal TPane::DrawLine(QPainter& painter, QStringView line, qreal x, int baseline) const {
    const qreal start = x;
    const int right = viewport()->width();
    qsizetype from = 0;
    while (from < line.size() && x < right) {
        const qsizetype end = PieceEnd(line, from);
        const QString piece = Borrowed(line.mid(from, end - from));
        const qreal width = FMetrics.horizontalAdvance(piece);
        if (x + width > 0)
            painter.drawText(QPointF(x, baseline), piece);
        x += width;
        from = end;
    }
    return from == line.size() ? x - start : -1;
}

void TPane::MeasureLine(qsizetype line) {
    const QStringView text = LineView(line);
    FWidest = std::max(FWidest, XOf(text, text.size()));
    FWidestLength = std::max(FWidestLength, text.size());
}

// Lines no longer than the longest measured are not measured as they come (a flood of
// numbers costs no measuring); a shorter one that is wider widens the range once it is shown.
void TPane::MeasureNewLines() {
    for (qsizetype line = FMeasuredFrom; line < qsizetype(FLines.size()); ++line)
        if (FLines[std::size_t(line)].Length > FWidestLength)
            MeasureLine(line);
    // The last line may grow yet.
    FMeasuredFrom = qsizetype(FLines.size()) - 1;
}

// A new font makes the old widths void, so the search for the widest line starts again from the
// first line.
void TPane::Remeasure() {
    FMetrics = QFontMetricsF(font());
    FWidest = 0;
    FWidestLength = 0;
    FMeasuredFrom = 0;
    MeasureNewLines();
    UpdateScrollBars();
    viewport()->update();
}

void TPane::UpdateScrollBars() {
    // Setting the range or the value emits valueChanged, which must not be taken for the user
    // scrolling.
    FSettingScroll = true;
    QScrollBar* vertical = verticalScrollBar();
    const int visible = VisibleRows();
    const int last = int(std::max<qsizetype>(0, RowCount() - visible));
    // The new top is worked out before setRange, which could clamp the old value. When following,
    // 1000 rows with 40 visible put the top at 960. Otherwise a top of 500 with 3 rows dropped
    // above becomes 497, and the same text stays in view.
    const int top = FFollow ? last : std::clamp(int(vertical->value() + FShift), 0, last);
    FShift = 0;
    vertical->setRange(0, last);
    vertical->setPageStep(visible);
    vertical->setSingleStep(1);
    vertical->setValue(top);

    // A widest line of 1000.2 pixels in a viewport of 800 gives a range of 1001 + 8 + 1 - 800 =
    // 210.
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    // Room for the caret after the widest line.
    horizontal->setRange(0, std::max(0, int(std::ceil(FWidest)) + 2 * Margin + 1 - width));
    horizontal->setPageStep(width);
    horizontal->setSingleStep(std::max(1, int(FMetrics.averageCharWidth())) * 2);
    FSettingScroll = false;
}

// The point is in viewport coordinates and may lie outside the viewport when the position is
// scrolled away.
QPoint TPane::PointOf(TPos pos) const {
    const qreal x = XOf(RowView(pos.Row), pos.Column);
    return {Margin - horizontalScrollBar()->value() + int(x),
            Margin + int(pos.Row - verticalScrollBar()->value()) * LineHeight()};
}

TPane::TPos TPane::PosAt(QPoint point) const {
    const int y = point.y() - Margin;
    // Division rounds toward zero, which would count the first pixels above the text as row 0.
    // With rows of 16, y = -1 and y = -16 give -1 and y = -17 gives -2, so a drag above the top
    // reaches the rows before it.
    const qsizetype offset = y < 0 ? -1 - (-y - 1) / LineHeight() : y / LineHeight();
    const qsizetype row =
        std::clamp<qsizetype>(verticalScrollBar()->value() + offset, 0, RowCount() - 1);
    return {row, ColumnAt(RowView(row), point.x() - Margin + horizontalScrollBar()->value())};
}

void TPane::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    const QPalette& colours = palette();
    const int height = LineHeight();
    const int ascent = int(std::ceil(FMetrics.ascent()));
    const qreal left = Margin - horizontalScrollBar()->value();
    const TPos start = SelectionStart(), end = SelectionEnd();
    painter.setFont(font());
    painter.setPen(colours.color(group, QPalette::Text));
    bool wider = false;
    int y = Margin;
    for (qsizetype row = verticalScrollBar()->value(); row < RowCount() && y < viewport()->height();
         ++row, y += height) {
        const QStringView line = RowView(row);
        const qreal width = DrawLine(painter, line, left, y + ascent);
        // Lines skipped by MeasureNewLines get their width here, when they are first drawn to
        // their end.
        if (width > FWidest) {
            FWidest = width;
            wider = true;
        }
        if (start == end || row < start.Row || row > end.Row)
            continue;
        const qreal from = row == start.Row ? XOf(line, start.Column) : 0;
        // A line end in the selection shows as a space.
        const qreal to = row == end.Row ? XOf(line, end.Column)
                                        : XOf(line, line.size()) + FMetrics.horizontalAdvance(u' ');
        // The selected part is drawn over the plain line, in the highlight colours and clipped.
        // The line is drawn from its start again, so the characters keep their places whatever
        // part is selected.
        const QRectF selected(left + from, y, to - from, height);
        painter.save();
        painter.setClipRect(selected);
        painter.fillRect(selected, colours.brush(group, QPalette::Highlight));
        painter.setPen(colours.color(group, QPalette::HighlightedText));
        DrawLine(painter, line, left, y + ascent);
        painter.restore();
    }
    // A caret below the viewport is clipped away by the painter; one above is skipped here.
    if (hasFocus() && !FReadOnly && FCaret.Row >= verticalScrollBar()->value())
        painter.fillRect(QRect(PointOf(FCaret), QSize(1, height)),
                         colours.brush(group, QPalette::Text));
    // The range is set after this paint has returned, because changing the scroll bars can ask for
    // a repaint.
    if (wider)
        QMetaObject::invokeMethod(
            this, [this] { UpdateScrollBars(); }, Qt::QueuedConnection);
}

void TPane::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The number of visible rows and both ranges depend on the viewport's size.
    UpdateScrollBars();
}

void TPane::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        Remeasure();
}

void TPane::scrollContentsBy(int, int) {
    // Painting works out each place from the scroll bars' values, so a full repaint is all that
    // scrolling needs.
    viewport()->update();
}

// Selection and editing.

TPane::TPos TPane::Clamped(TPos pos) const {
    // The row is clamped first, since the limit of the column is the length of that row.
    pos.Row = std::clamp<qsizetype>(pos.Row, 0, RowCount() - 1);
    const QStringView line = RowView(pos.Row);
    pos.Column = WholeCharacter(line, std::clamp<qsizetype>(pos.Column, 0, line.size()));
    return pos;
}

// The notice is no line of the store and cannot be edited: a position on it becomes the start of
// the first line, row 1.
TPane::TPos TPane::Editable(TPos pos) const {
    pos = Clamped(pos);
    if (Notice() && pos.Row == 0)
        return {1, 0};
    return pos;
}

QString TPane::SelectedText() const {
    const TPos start = SelectionStart(), end = SelectionEnd();
    QString text;
    for (qsizetype row = start.Row; row <= end.Row; ++row) {
        const QStringView line = RowView(row);
        const qsizetype from = row == start.Row ? start.Column : 0;
        const qsizetype to = row == end.Row ? end.Column : line.size();
        text += line.mid(from, to - from);
        if (row < end.Row)
            text += u'\n';
    }
    return text;
}

void TPane::SelectionChanged() {
    // While the mouse selects, the selection is offered once the button is let go.
    if (!FSelecting) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        // An empty selection is not offered, so a plain click leaves the earlier contents in
        // place.
        if (clipboard->supportsSelection() && SelectionStart() != SelectionEnd())
            clipboard->setText(SelectedText(), QClipboard::Selection);
    }
    viewport()->update();
}

void TPane::SelectAll() {
    // The view is left where it is, which is why MoveCaret is not used here.
    FAnchor = {0, 0};
    FCaret = Clamped({RowCount() - 1, RowView(RowCount() - 1).size()});
    SelectionChanged();
}

void TPane::Copy() const {
    if (SelectionStart() != SelectionEnd())
        QGuiApplication::clipboard()->setText(SelectedText());
}

void TPane::Cut() {
    if (FReadOnly)
        return;
    Copy();
    RemoveSelection();
    Changed();
}

void TPane::Paste() {
    QString text = QGuiApplication::clipboard()->text();
    // Insert splits at line feeds only. The pair must be replaced before the single carriage
    // return, or each pair would become two line ends.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    Insert(text);
}

// Joins what precedes the selection with what follows it. In "abc", "de", "fgh", a selection from
// row 0 column 1 to row 2 column 2 leaves "ah". A selection wholly on the notice becomes empty
// through Editable and removes nothing. The caller has to call Changed or Flush afterwards.
void TPane::RemoveSelection() {
    const TPos start = Editable(SelectionStart()), end = Editable(SelectionEnd());
    FAnchor = FCaret = start;
    if (end <= start)
        return;
    const qsizetype first = start.Row - Notice(), last = end.Row - Notice();
    QString joined = LineView(first).first(start.Column).toString();
    joined += LineView(last).sliced(end.Column);
    // The first line's old characters are counted as garbage by SetLine, so the count starts at
    // the line after it.
    for (qsizetype line = first + 1; line <= last; ++line)
        FGarbage += FLines[std::size_t(line)].Length;
    FLines.erase(FLines.begin() + first + 1, FLines.begin() + last + 1);
    // Lines below the removed ones move up by last - first. If the unmeasured lines began among
    // the removed ones, they now begin right after the joined line.
    if (FMeasuredFrom > last)
        FMeasuredFrom -= last - first;
    else if (FMeasuredFrom > first)
        FMeasuredFrom = first + 1;
    FMeasuredFrom = std::min(FMeasuredFrom, qsizetype(FLines.size()) - 1);
    SetLine(first, joined);
}

// Replaces the selection, if there is one. Inserting "X\nY" in "hello" at column 2 gives "heX" and
// "Yllo", with the caret after the Y, at column 1 of the second line.
void TPane::Insert(QStringView text) {
    if (FReadOnly)
        return;
    RemoveSelection();
    const TPos at = Editable(FCaret);
    const qsizetype line = at.Row - Notice();
    // A copy is needed, because SetLine changes the buffer while the tail of the line is still to
    // be used.
    const QString old = LineView(line).toString();
    const QList<QStringView> parts = text.split(u'\n');
    if (parts.size() == 1) {
        SetLine(line, old.first(at.Column) + parts.front().toString() + old.sliced(at.Column));
        MeasureLine(line);
        FCaret = {at.Row, at.Column + parts.front().size()};
    } else {
        SetLine(line, old.first(at.Column) + parts.front().toString());
        MeasureLine(line);
        for (qsizetype k = 1; k < parts.size(); ++k) {
            QString added = parts[k].toString();
            if (k == parts.size() - 1)
                added += old.sliced(at.Column);
            // The span takes the buffer's size before the text is added, which is where the text
            // will begin.
            FLines.insert(FLines.begin() + line + k, TSpan{FBuffer.size(), added.size()});
            FBuffer += added;
            MeasureLine(line + k);
        }
        if (FMeasuredFrom > line)
            FMeasuredFrom += parts.size() - 1;
        FCaret = {at.Row + parts.size() - 1, parts.back().size()};
        // The caret is set before lines are dropped, so DropOldest moves it along with its text.
        while (qsizetype(FLines.size()) > MaxLines)
            DropOldest();
    }
    FAnchor = FCaret;
    // An edit by the user shows at once, without asking FHolding. EnsureVisible also needs the
    // scroll bars' new range.
    FDirty = true;
    Flush();
    EnsureVisible(FCaret);
}

TPane::TPos TPane::WordStart(TPos pos) const {
    const QStringView line = RowView(pos.Row);
    while (pos.Column > 0 && WordCharacter(line[pos.Column - 1]))
        --pos.Column;
    return pos;
}

TPane::TPos TPane::WordEnd(TPos pos) const {
    const QStringView line = RowView(pos.Row);
    while (pos.Column < line.size() && WordCharacter(line[pos.Column]))
        ++pos.Column;
    return pos;
}

// At a row's start or end, Left and Right go on to the neighbouring row. By words, the characters
// between words are passed first and then the word: in "foo, bar", Left from column 5 goes over
// the space and the comma to column 0, and Right from column 3 goes to column 8.
TPane::TPos TPane::Step(TPos from, int key, bool word) const {
    const QStringView line = RowView(from.Row);
    switch (key) {
    case Qt::Key_Left:
        if (from.Column == 0)
            return from.Row > 0 ? Clamped({from.Row - 1, RowView(from.Row - 1).size()}) : from;
        if (word) {
            while (from.Column > 0 && !WordCharacter(line[from.Column - 1]))
                --from.Column;
            return WordStart(from);
        }
        return Clamped({from.Row, WholeCharacter(line, from.Column - 1)});
    case Qt::Key_Right:
        if (from.Column == line.size())
            return from.Row + 1 < RowCount() ? TPos{from.Row + 1, 0} : from;
        if (word) {
            while (from.Column < line.size() && !WordCharacter(line[from.Column]))
                ++from.Column;
            return WordEnd(from);
        }
        // A surrogate pair counts as one step of two columns; min covers a lone first half at the
        // line's end.
        return {from.Row,
                std::min(line.size(), from.Column + (line[from.Column].isHighSurrogate() ? 2 : 1))};
    case Qt::Key_Home:
        return {from.Row, 0};
    case Qt::Key_End:
        return {from.Row, line.size()};
    default:
        return from;
    }
}

void TPane::MoveCaret(TPos to, bool select) {
    FCaret = Clamped(to);
    if (!select)
        FAnchor = FCaret;
    // Forgets the x kept for moving up and down; keyPressEvent sets it again after such a move.
    FCaretX = -1;
    EnsureVisible(FCaret);
    SelectionChanged();
}

// Scrolls no further than needed: with 20 rows visible from row 10, row 35 brings the top to 35 -
// 20 + 1 = 16. The values are set as if by the user, so reaching the bottom this way turns
// following on.
void TPane::EnsureVisible(TPos pos) {
    QScrollBar* vertical = verticalScrollBar();
    const int visible = VisibleRows();
    if (pos.Row < vertical->value())
        vertical->setValue(int(pos.Row));
    else if (pos.Row >= vertical->value() + visible)
        vertical->setValue(int(pos.Row) - visible + 1);
    QScrollBar* horizontal = horizontalScrollBar();
    const int x = int(std::ceil(XOf(RowView(pos.Row), pos.Column)));
    const int room = viewport()->width() - 2 * Margin - 1;
    if (x < horizontal->value())
        horizontal->setValue(x);
    else if (x > horizontal->value() + room)
        horizontal->setValue(x - room);
}

bool TPane::event(QEvent* event) {
    // Accepting the override makes Qt deliver the key as a key press here instead of triggering a
    // shortcut.
    if (event->type() == QEvent::ShortcutOverride && OwnKey(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void TPane::keyPressEvent(QKeyEvent* event) {
    const bool select = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    if (event->matches(QKeySequence::SelectAll))
        return SelectAll();
    if (event->matches(QKeySequence::Copy))
        return Copy();
    if (event->matches(QKeySequence::Cut))
        return Cut();
    if (event->matches(QKeySequence::Paste))
        return Paste();
    switch (const int key = event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        const int rows = key == Qt::Key_Up || key == Qt::Key_Down ? 1 : VisibleRows();
        const int sign = key == Qt::Key_Up || key == Qt::Key_PageUp ? -1 : 1;
        if (control && rows == 1) { // the view moves, the caret stays
            verticalScrollBar()->setValue(verticalScrollBar()->value() + sign);
            return;
        }
        // The x from which the movement began is kept across rows. Going down from x = 200 through
        // a short row puts the caret at that row's end, and the next long row has it at 200 again.
        const qreal x = FCaretX >= 0 ? FCaretX : XOf(RowView(FCaret.Row), FCaret.Column);
        const qsizetype row = std::clamp<qsizetype>(FCaret.Row + sign * rows, 0, RowCount() - 1);
        // The view moves by the same number of rows as the caret, which so keeps its height in the
        // viewport where the ends of the text allow it.
        if (rows > 1)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + sign * rows);
        MoveCaret({row, ColumnAt(RowView(row), x)}, select);
        FCaretX = x;
        return;
    }
    case Qt::Key_Home:
    case Qt::Key_End:
        if (control)
            return MoveCaret(
                key == Qt::Key_Home ? TPos{} : TPos{RowCount() - 1, RowView(RowCount() - 1).size()},
                select);
        // Without Control, Home and End stay within the row, which Step works out.
        [[fallthrough]];
    case Qt::Key_Left:
    case Qt::Key_Right:
        return MoveCaret(Step(FCaret, key, control), select);
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        if (FReadOnly)
            return;
        // Without a selection, the step to be deleted is selected first; with Control that is a
        // word. Backspace at a row's start selects the line end before it and so joins the two
        // lines. Toward the notice nothing is removed, as Editable puts both ends at the same
        // place.
        if (FAnchor == FCaret)
            FCaret = Step(FCaret, key == Qt::Key_Backspace ? Qt::Key_Left : Qt::Key_Right, control);
        RemoveSelection();
        Changed();
        EnsureVisible(FCaret);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return Insert(u"\n");
    default:
        break;
    }
    if (!FReadOnly && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
        Printable(event->text()))
        return Insert(event->text());
    event->ignore();
}

void TPane::mousePressEvent(QMouseEvent* event) {
    const TPos at = PosAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        // Set before MoveCaret, so that SelectionChanged holds the selection back until the button
        // is released.
        FSelecting = true;
        MoveCaret(at, event->modifiers() & Qt::ShiftModifier);
    } else if (event->button() == Qt::MiddleButton && !FReadOnly &&
               QGuiApplication::clipboard()->supportsSelection()) {
        // Anchor and caret meet at the pointer, so the text goes in there and the old selection is
        // not replaced.
        FAnchor = FCaret = at;
        Insert(QGuiApplication::clipboard()->text(QClipboard::Selection));
    }
}

void TPane::mouseMoveEvent(QMouseEvent* event) {
    // The pointer may be outside the viewport: PosAt counts rows beyond its edge and MoveCaret
    // scrolls to them.
    if (FSelecting)
        MoveCaret(PosAt(event->position().toPoint()), true);
}

void TPane::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && std::exchange(FSelecting, false))
        SelectionChanged();
}

void TPane::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const TPos at = PosAt(event->position().toPoint());
    // Both ends start from the same position, so a double click away from any word leaves an empty
    // selection.
    FAnchor = WordStart(at);
    FCaret = WordEnd(at);
    SelectionChanged();
}

void TPane::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    // The entries are enabled by the state at opening, while each action works on the selection as
    // it is when chosen.
    const bool selected = SelectionStart() != SelectionEnd();
    menu.addAction("Cu&t", this, [this] { Cut(); })->setEnabled(selected && !FReadOnly);
    menu.addAction("&Copy", this, [this] { Copy(); })->setEnabled(selected);
    menu.addAction("&Paste", this, [this] { Paste(); })
        ->setEnabled(!FReadOnly && !QGuiApplication::clipboard()->text().isEmpty());
    menu.addAction("Delete", this,
                   [this] {
                       RemoveSelection();
                       Changed();
                   })
        ->setEnabled(selected && !FReadOnly);
    menu.addSeparator();
    menu.addAction("Select All", this, [this] { SelectAll(); });
    menu.exec(event->globalPos());
}

void TPane::dragEnterEvent(QDragEnterEvent* event) {
    if (!FReadOnly && event->mimeData()->hasText())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TPane::dragMoveEvent(QDragMoveEvent* event) {
    if (!FReadOnly && event->mimeData()->hasText())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TPane::dropEvent(QDropEvent* event) {
    if (FReadOnly || !event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    // The text goes in at the drop point and replaces no selection.
    FAnchor = FCaret = PosAt(event->position().toPoint());
    Insert(event->mimeData()->text());
    event->acceptProposedAction();
}

void TPane::inputMethodEvent(QInputMethodEvent* event) {
    // Only committed text is inserted; text still being composed is not drawn.
    if (!event->commitString().isEmpty())
        Insert(event->commitString());
    event->accept();
}

QVariant TPane::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled:
        return !FReadOnly;
    case Qt::ImCursorRectangle:
        // PointOf counts from the viewport, while the input method expects coordinates of the pane
        // itself.
        return QRect(viewport()->mapTo(this, PointOf(FCaret)), QSize(1, LineHeight()));
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
        return int(FCaret.Column);
    case Qt::ImAnchorPosition:
        // The surrounding text is the caret's row alone, so an anchor on another row has no column
        // in it and the caret's is given.
        return int(FAnchor.Row == FCaret.Row ? FAnchor.Column : FCaret.Column);
    case Qt::ImSurroundingText:
        return Row(FCaret.Row);
    case Qt::ImCurrentSelection:
        return SelectedText();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void TPane::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // The caret and the selection's colours depend on the focus, so gaining or losing it needs a
    // repaint.
    viewport()->update();
}

void TPane::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}
