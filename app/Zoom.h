#pragma once
// The viewer's zoom: a resolution of its own (the list's entries, a step up or down the
// ladder, actual size) or one fitted to the view (fit width, fit page), which a resize of
// the window fits again once its size has settled. A zoom shows the page it has at the new
// size at once and renders the file again from the page shown, as a pick in the list does.
#include "platform/Clock.h"

#include <QObject>
#include <QSize>

#include <memory>
#include <span>

class TF_View;

namespace zoom {

constexpr int MinDpi = 20;
constexpr int MaxDpi = 1200;
// How long the view's size must hold before a fit is made again.
constexpr platform::TClock::TDuration Settle{200};

enum class TFit { None, Width, Page };

// The resolutions Ctrl+Plus and Ctrl+Minus step through, the list's entries among them.
std::span<const int> Ladder();
// The ladder's next resolution above `dpi` (`step` > 0) or below it, `step` times; the
// ladder's ends stay where they are.
int Stepped(int dpi, int step);

// The largest resolution in MinDpi..MaxDpi at which the page, `pixels` large at `dpi`, fits
// `room` screen pixels: its width (TFit::Width) or all of it (TFit::Page). Fitting the
// width of a page taller than the room leaves `bar` pixels for the vertical scroll bar.
int FitDpi(TFit fit, QSize pixels, int dpi, QSize room, int bar);

// The text the list shows for a resolution that is none of its entries.
QString DpiText(int dpi);

} // namespace zoom

class TZoom : public QObject {
  public:
    // Lives as long as the viewer; its delays are measured on `clock`.
    TZoom(TF_View& view, platform::TClock& clock);
    ~TZoom() override;

    zoom::TFit Fit() const { return FFit; }
    // A resolution of its own; `always` renders again when it is the one in force too (a
    // pick in the list does).
    void SetDpi(int dpi, bool always = false);
    void Step(int step);
    // One inch of paper on one inch of the screen, as the desktop counts inches.
    void ActualSize();
    int ActualDpi() const;
    // Fits the page shown into the view, now and whenever the view's size settles.
    void SetFit(zoom::TFit fit, bool always = false);
    // A quarter turn clockwise (+1) or back (-1) of every page shown.
    void Turn(int quarters);
    // A file is opened: it is shown upright, and in a fit mode fitted once its first page is.
    void FileOpened();
    // The list's entries and its choice, for the zoom in force.
    void UpdateList();
    // The list's pick: an entry's resolution or fit.
    void ListPicked(int index);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The resolution in force becomes `dpi`; the page shown is scaled to it at once.
    void Apply(int dpi, bool always);
    // The fit for the page shown, in force; false when no page is shown.
    bool Refit(bool always);
    void PageFitted();
    QSize Room() const;

    TF_View& FView;
    platform::TClock& FClock;
    zoom::TFit FFit = zoom::TFit::None;
    bool FFitDue = false; // the fit waits for the first page of a file
    std::unique_ptr<platform::TClock::TAlarm> FSettle;
    QSize FSettledRoom;
    int FWheel = 0; // Ctrl+wheel turned short of a step
};
