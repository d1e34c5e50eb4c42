#pragma once
// The viewer's status line: right of the controls while it fits there, else on a line of
// its own below them (the panel grows by that line), shortened in the middle when even
// that is too narrow, with the whole text as its tooltip. text() is always the whole text.
#include <QLabel>
#include <QString>

class TStatusLabel : public QLabel {
  public:
    // `left`: where the status starts right of the controls in `panel`, whose height
    // without a line of its own is `panelHeight`.
    TStatusLabel(QWidget* panel, int left, int panelHeight);

    // Shows `text`; empty hides the line.
    void Show(const QString& text);
    // The text as drawn: the whole of it, or shortened in the middle to the line's width.
    QString ShownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Puts the line where the text fits best at the panel's present width.
    void Place();

    QWidget* FPanel;
    int FLeft;
    int FPanelHeight;
};
