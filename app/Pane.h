#pragma once
// A log pane of our own: the lines in one character buffer with a span each, the last
// MaxLines of them kept as terminals do, and only the lines in view laid out and painted. A
// flood of console text costs a copy of its characters, not a text document's blocks and
// layouts. The user can select, copy and edit the text as in a plain memo; it never wraps.
#include "platform/Clock.h"

#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

class TPane : public QAbstractScrollArea {
    Q_OBJECT

  public:
    static constexpr qsizetype MaxLines = 200000;

    // A place in the text: a row as shown (the dropped-lines notice, when there is one, is
    // row 0) and a character in it.
    struct TPos {
        qsizetype Row = 0;
        qsizetype Column = 0;
        auto operator<=>(const TPos&) const = default;
    };

    explicit TPane(QWidget* parent = nullptr);

    // How often the view takes in text that keeps coming: each time costs the scroll bars and
    // a repaint, which at every batch would cost more than the lines themselves.
    static constexpr platform::TClock::TDuration ShowEvery{50};

    // `holding` tells whether the view waits for Flush (a batch of the run's handler calls is
    // running) before it takes in new text, or takes it in at once; `clock` says when it
    // last did.
    void SetHolding(std::function<bool()> holding, const platform::TClock& clock);

    // `text` continues the last line; each line feed starts a new one.
    void Append(QStringView text);
    // The same for text of Latin-1 characters.
    void Append(QLatin1StringView text);
    // `line` as a line of its own after what is there.
    void AppendLine(QStringView line);
    // `line` at the start of a line, a line feed after it.
    void StartLine(QStringView line);
    // The view takes in what came: the scroll bars, the end followed, a repaint.
    void Flush();
    // Flush, once ShowEvery has passed since the view last took text in.
    void FlushIfDue();
    // Empties the pane; the count of dropped lines starts afresh.
    void Clear();

    // The rows as shown, the notice first when lines were dropped (an empty pane has one
    // empty row), and all of them joined by line feeds.
    qsizetype RowCount() const;
    QString Row(qsizetype row) const;
    QStringList Rows() const;
    QString Text() const;

    QString SelectedText() const;
    TPos SelectionStart() const { return std::min(FAnchor, FCaret); }
    TPos SelectionEnd() const { return std::max(FAnchor, FCaret); }
    TPos Caret() const { return FCaret; }
    void SelectAll();
    void Copy() const;
    void Cut();
    void Paste();
    // Replaces the selection with `text`, the caret after it; nothing when read-only.
    void Insert(QStringView text);

    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }

    // The row that tells how many were dropped.
    static QString DroppedNotice(qint64 dropped);

    // Where a point of the viewport is in the text, and the reverse.
    TPos PosAt(QPoint point) const;
    QPoint PointOf(TPos pos) const;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    // A line's characters in FBuffer.
    struct TSpan {
        qsizetype Start = 0;
        qsizetype Length = 0;
    };

    int Notice() const { return FDropped > 0 ? 1 : 0; }
    QStringView LineView(qsizetype line) const;
    QStringView RowView(qsizetype row) const;
    // Appends `text` to the last line, which moves to the buffer's end first if it is not there.
    void ExtendLastLine(QStringView text);
    void ExtendLastLine(QLatin1StringView text);
    void MakeLastLineGrowable();
    void NewLine();
    // The text a line at a time: its first line goes on the last one, each further line on
    // one of its own.
    template <class TText> void AppendLines(TText text);
    // Gives `line` new characters, written at the buffer's end.
    void SetLine(qsizetype line, QStringView text);
    void DropOldest();
    void Compact();
    void Changed();

    // Editing, in rows; the notice row takes none.
    TPos Clamped(TPos pos) const;
    TPos Editable(TPos pos) const;
    void RemoveSelection();
    void MoveCaret(TPos to, bool select);
    TPos Step(TPos from, int key, bool word) const;
    TPos WordStart(TPos pos) const;
    TPos WordEnd(TPos pos) const;
    void EnsureVisible(TPos pos);
    void SelectionChanged();

    // Layout: rows of one height, each drawn in pieces so that a very long line costs only
    // the pieces up to the right edge.
    int LineHeight() const;
    int VisibleRows() const;
    qreal Advance(QStringView text) const;
    qreal XOf(QStringView line, qsizetype column) const;
    qsizetype ColumnAt(QStringView line, qreal x) const;
    // Answers the line's width when it drew all of it, else -1.
    qreal DrawLine(QPainter& painter, QStringView line, qreal x, int baseline) const;
    void MeasureLine(qsizetype line);
    void MeasureNewLines();
    void Remeasure();
    void UpdateScrollBars();

    QFontMetricsF FMetrics;
    QString FBuffer;
    std::deque<TSpan> FLines{TSpan{}}; // never empty: the last line may be empty
    qsizetype FGarbage = 0;            // characters in FBuffer no line uses any more
    qint64 FDropped = 0;               // lines dropped since the pane was last cleared
    qsizetype FShift = 0;              // rows the text moved by since the last Flush
    bool FDirty = false;               // text came since the last Flush
    mutable QString FNotice;           // DroppedNotice(FNoticeFor)
    mutable qint64 FNoticeFor = 0;

    std::function<bool()> FHolding;
    const platform::TClock* FClock = nullptr;
    platform::TClock::TDuration FFlushedAt{-ShowEvery}; // the first text goes in at once
    bool FReadOnly = false;

    TPos FAnchor, FCaret;
    bool FSelecting = false; // the left button is down
    qreal FCaretX = -1;      // the column's place an up or down move keeps; -1: the caret's

    qreal FWidest = 0;           // the widest line measured, in pixels
    qsizetype FWidestLength = 0; // and its length: a longer line is measured as it comes
    qsizetype FMeasuredFrom = 0; // the first line not yet measured
    bool FFollow = true;         // the view is at the end and follows it
    bool FSettingScroll = false; // the bar moves because the text changed, not the user
};
