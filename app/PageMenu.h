#pragma once
// The menu a right click on the page opens: the ways of showing the pages, saving and printing,
// each with its key. The actions belong to the viewer, so their keys work without the menu; an
// entry whose mode the viewer does not have yet is there, disabled.
#include <QMenu>

class QAction;

class TPageMenu : public QMenu {
  public:
    // Adds the actions to `view` as well.
    explicit TPageMenu(QWidget& view);

    QAction* Continuous;
    QAction* FitWidth;
    QAction* FitPage;
    QAction* ActualSize;
    QAction* TurnLeft;
    QAction* TurnRight;
    QAction* Thumbnails;
    QAction* FullScreen;
    QAction* SaveAs;
    QAction* Print;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
