#pragma once
// Continuous pages: every page in a column, top to bottom with a small gap, scrolled
// through as one. The image control shows the page most in view, in its place in the
// column, and the page label follows it; the frame paints the other pages in view, each
// taken from the store as it comes into view (neighbours are decoded ahead there), and a
// blank page of the right size for one that cannot be read yet. Only the pages in view are
// held here.
#include "ImageControl.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <map>
#include <vector>

class TF_View;

class TPageStack : public QObject, public TPageFrame::TStacking {
  public:
    // Between two pages, in device-independent pixels.
    static constexpr int Gap = 10;

    // Lives as long as the viewer; starts with the single page.
    explicit TPageStack(TF_View& view);
    ~TPageStack() override;

    bool On() const { return FOn; }
    // Stacks the pages, or goes back to the single page; either way at the top of the page
    // shown.
    void SetOn(bool on);
    // The pages announced changed: new pages take their places.
    void PagesChanged();
    // A run starts: its pages replace the ones held, as they come.
    void RunStarts();
    // A file is opened: nothing of the last one is kept.
    void FileOpened();
    // Runs `scroll`, which moves the view, without the page shown following it.
    void Steer(const std::function<void()>& scroll);
    // True while the page shown changes because the view moved.
    bool Following() const { return FFollowing; }
    // The top of page n at the top of the view (with the gap above it).
    void ShowTop(int n);
    // Page n's place in the frame; empty when the column has no page n.
    QRect Slot(int n) const;
    // The page of which the view shows the most; 0 for none.
    int PageMostInView() const;
    // The page whose place holds `y` (in the frame), or the first below it; 0 for none.
    int PageAt(int y) const;
    // Paints what lies over page n's picture (the find bar's matches, the selection), after
    // the page, in the frame's coordinates.
    std::function<void(QPainter& painter, int page)> PaintOver;
    // The pictures of pages held here, besides the image control's.
    std::size_t PicturesHeld() const { return FHeld.size(); }

    QSize Arrange() override;
    void Arranged() override;
    QPoint ImageAt(int width) const override;
    void Paint(QPainter& painter, const QRect& dirty, int width) override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct TSize {
        QSize Pixels; // upright, as drawn
        int Dpi = 0;  // drawn at
    };
    struct THeld {
        platform::TBitmap Picture;
        bool Fresh = true; // from the pages of the run in progress or the last one
        QImage Turned;     // the picture turned, while the view is
        int Turns = 0;
    };

    static THeld Held(platform::TBitmap picture);
    void Follow();
    void FetchSoon();
    void Fetch();
    // The pages whose places the view shows, in the direction the view moves.
    std::vector<int> InView() const;
    QRect Viewport() const;
    int Left(int width, int slot) const;
    // The screen pixels page n (from 1) covers: turned, at the resolution the view shows.
    QSize ScreenPixels(int n) const;
    const QImage& Shown(THeld& held) const;
    void PaintOverPage(QPainter& painter, int n);

    TF_View& FView;
    QPointer<TPageFrame> FFrame;
    bool FOn = false;
    bool FSteering = false;
    bool FWasSteering = false; // outside the arrangement in progress
    bool FFollowing = false;
    bool FFetchDue = false;
    std::vector<TSize> FSizes; // page n's at n - 1
    std::vector<QSize> FSlots; // their sizes on the screen, device-independent
    std::vector<int> FTops;
    int FWidest = 0;
    int FImagePage = 0;  // the page the image control shows
    int FArranged = 0;   // the image's page at the last arrangement
    int FDrawnDpi = 0;   // the resolution of the pages the store holds
    int FImageDpi = 0;   // the resolution the image's page was drawn at
    int FAnchorPage = 0; // where the view was before an arrangement
    double FAnchorShare = 0;
    bool FMoved = false;
    int FLastValue = 0;
    bool FDown = true; // the view last moved down
    std::map<int, THeld> FHeld;
};
