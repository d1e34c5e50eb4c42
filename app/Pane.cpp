#include "Pane.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <utility>

TPane::TPane(QPlainTextEdit& edit, std::function<bool()> holding)
    : FEdit(edit), FHolding(std::move(holding)) {
    // Nobody undoes console text, and a flood would pile up in the undo history.
    FEdit.document()->setUndoRedoEnabled(false);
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
    Settle();
}

void TPane::AppendLine(const QString& line) {
    if (!Empty())
        FPending += QChar('\n');
    FPending += line;
    Settle();
}

void TPane::StartLine(const QString& line) {
    if (!LastLineEmpty())
        FPending += QChar('\n');
    FPending += line;
    FPending += QChar('\n');
    Settle();
}

void TPane::Settle() {
    if (!FHolding || !FHolding())
        Flush();
}

void TPane::Flush() {
    if (FPending.isEmpty())
        return;
    QTextDocument* document = FEdit.document();
    // Someone cleared the pane: nothing of what was dropped is above its text now.
    if (FDropped > 0 && document->firstBlock().text() != DroppedNotice(FDropped))
        FDropped = 0;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // Line feeds become the document's block ends.
    cursor.insertText(std::exchange(FPending, QString()));
    Trim();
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
