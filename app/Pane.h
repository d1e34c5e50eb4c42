#pragma once
// A log pane that takes its text in batches and keeps only its last lines, as a terminal
// does: a flood of console text costs one insertion every few frames, not one a line, and
// bounded memory.
#include "platform/Clock.h"

#include <QString>

#include <functional>

class QPlainTextEdit;

class TPane {
  public:
    static constexpr qsizetype MaxLines = 200000;
    // Lines that wait at most: past them the text goes in within the batch, whose time the
    // frame budget then counts, still without a repaint of its own.
    static constexpr qsizetype MaxPendingLines = 5000;
    // How often text that keeps coming goes in: each time costs the layout of the lines
    // shown and a repaint, which at every frame would cost more than the lines themselves.
    static constexpr platform::TClock::TDuration FlushEvery{50};

    // `holding` tells whether text waits for Flush (a batch is running) or goes in at once;
    // `clock` says when it last went in.
    TPane(QPlainTextEdit& edit, std::function<bool()> holding, const platform::TClock& clock);

    // `text` continues the last line; each line feed starts a new one.
    void Append(const QString& text);
    // The same for text of Latin-1 characters.
    void Append(QLatin1StringView text);
    // `line` as a line of its own after what is there.
    void AppendLine(const QString& line);
    // `line` at the start of a line, a line feed after it.
    void StartLine(const QString& line);
    // Puts in what waits and drops the oldest lines past MaxLines.
    void Flush();
    // Flush, once FlushEvery has passed since the text last went in.
    void FlushIfDue();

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
    const platform::TClock& FClock;
    platform::TClock::TDuration FFlushedAt{-FlushEvery}; // the first text goes in at once
    QString FPending;
    qsizetype FPendingLines = 0; // line feeds in FPending
    qint64 FDropped = 0;         // lines dropped since the pane was last cleared
};
