#pragma once
#include "platform/Clock.h"

#include <QString>
#include <QTransform>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPainter;
class QProgressBar;
class QPushButton;
class QScrollArea;
class TFindBar;
class TImage;
class TMatchOverlay;
class TPageFrame;
class TPageMenu;
class TPageSelection;
class TPageStack;
class TStatusLabel;
class TThumbnails;
class TZoom;

class TF_View : public QWidget {
  public:
    // The zoom's delays (a resize settling) are measured on `clock`, which outlives the window.
    explicit TF_View(QWidget* owner = nullptr, platform::TClock& clock = platform::SteadyClock());
    ~TF_View() override;

    void UpdatePageLabel();
    // The find bar's matches on the page shown, the current one scrolled into view.
    void UpdateHighlights();
    // The matches and the selection as they are now, on every page in view.
    void ShowMarks();
    // Page n's text pixels (at the text run's resolution) on the frame's coordinates: over
    // the image control for the page it shows, else in the page's place in continuous pages;
    // none where the view has no place for it or its text is not read.
    std::optional<QTransform> TextOnFrame(int page) const;
    void B_PreviousClick();
    void B_NextClick();
    void CB_ResChange();
    void CB_SmoothClick();
    // The line that tells how the last run went; empty hides it.
    void ShowStatus(const QString& text);

    QWidget* Panel1;
    TFindBar* FindBar;
    QCheckBox* CB_Smooth;
    QPushButton* B_Previous;
    QLabel* L_Page;
    QPushButton* B_Next;
    QLabel* Label1;
    QComboBox* CB_Res;
    QLabel* L_Status;
    QScrollArea* ScrollBox1;
    TPageFrame* ScrollContent;
    TImage* Image;
    TMatchOverlay* Highlights;
    QProgressBar* pb;
    TZoom* Zoom;
    // The right click on the page.
    TPageMenu* PageMenu;
    // Continuous pages.
    TPageStack* Stack;
    // The side panel of the pages' pictures (F9).
    TThumbnails* Thumbnails;
    // The text selected on the pages, and what the mouse does on them.
    TPageSelection* Selection = nullptr;

  private:
    void FormCreate();
    // The marks over page n of continuous pages, which the image control does not show.
    void PaintMarks(QPainter& painter, int page) const;
    bool FUpdating = false;
    TStatusLabel* FStatus; // L_Status
};

extern TF_View* F_View;
