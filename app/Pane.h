#pragma once
// A log pane that takes its text in batches and keeps only its last lines, as a terminal
// does: a flood of console text costs one insertion a batch and bounded memory.
#include <QString>

#include <functional>

class QPlainTextEdit;

class TPane {
  public:
    static constexpr qsizetype MaxLines = 200000;

    // `holding` tells whether text waits for Flush (a batch is running) or goes in at once.
    TPane(QPlainTextEdit& edit, std::function<bool()> holding);

    // `text` continues the last line; each line feed starts a new one.
    void Append(const QString& text);
    // `line` as a line of its own after what is there.
    void AppendLine(const QString& line);
    // `line` at the start of a line, a line feed after it.
    void StartLine(const QString& line);
    // Puts in what waits and drops the oldest lines past MaxLines.
    void Flush();

    // The line at the top that tells how many were dropped.
    static QString DroppedNotice(qint64 dropped);

  private:
    // True when nothing is in the pane nor waiting.
    bool Empty() const;
    bool LastLineEmpty() const;
    void Trim();
    void Settle();

    QPlainTextEdit& FEdit;
    std::function<bool()> FHolding;
    QString FPending;
    qint64 FDropped = 0; // lines dropped since the pane was last cleared
};
