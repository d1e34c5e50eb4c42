/*
 * Lays the pages out in one column and keeps the pictures of those in view. Arrange works out
 * sizes, slots and tops, and Arranged then puts the view back; the two belong together, since the
 * first raises FSteering and the second restores it. A scroll runs Follow, which makes the page
 * most in view current and asks for a Fetch, and Fetch fills FHeld, from which Paint draws.
 * FSteering marks scrolling done by the code, which Follow ignores.
 */
#include "PageStack.h"

#include "Main.h"
#include "PageMenu.h"
#include "View.h"
#include "platform/Dialogs.h"

#include <QAction>
#include <QEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace {

QScrollBar* Vertical(TF_View& view) {
    return view.ScrollBox1->verticalScrollBar();
}

} // namespace

TPageStack::THeld TPageStack::Held(platform::TBitmap picture) {
    THeld held;
    held.Picture = std::move(picture);
    return held;
}

TPageStack::TPageStack(TF_View& view) : QObject(&view), FView(view), FFrame(view.ScrollContent) {
    connect(Vertical(view), &QScrollBar::valueChanged, this, [this] { Follow(); });
    // A taller view shows more pages.
    view.ScrollBox1->viewport()->installEventFilter(this);
}

TPageStack::~TPageStack() {
    // The frame may be gone already, with the scroll box.
    if (FOn && FFrame)
        FFrame->SetStacking(nullptr);
}

void TPageStack::SetOn(bool on) {
    // Set before the early return, so that the menu's mark agrees with the mode even when the mode
    // does not change.
    FView.PageMenu->Continuous->setChecked(on);
    if (on == FOn)
        return;
    FOn = on;
    FHeld.clear();
    // Either way the page shown is shown from its top.
    FArranged = -1;
    // The -1 above matches no page, so the next Arranged takes the image's page for a new one and
    // goes to its top. SetStacking comes before Place, so that the layout is made in the new mode.
    FView.ScrollContent->SetStacking(on ? this : nullptr);
    FView.ScrollContent->Place();
    if (!on)
        Steer([this] { Vertical(FView)->setValue(0); });
    FLastValue = Vertical(FView)->value();
}

void TPageStack::PagesChanged() {
    if (FOn)
        FView.ScrollContent->Place();
}

void TPageStack::RunStarts() {
    FDrawnDpi = F_Main->GhostScript->Resolution();
    // The old pictures stay on view until Fetch gets the new ones.
    for (auto& [page, held] : FHeld)
        held.Fresh = false;
}

void TPageStack::FileOpened() {
    FSizes.clear();
    FSlots.clear();
    FTops.clear();
    FHeld.clear();
    FImagePage = 0;
    FArranged = 0;
}

void TPageStack::Steer(const std::function<void()>& scroll) {
    // The old value is put back rather than false, so a Steer inside another does not end the
    // outer one.
    const bool was = std::exchange(FSteering, true);
    scroll();
    FSteering = was;
}

void TPageStack::ShowTop(int n) {
    if (n < 1 || n > int(FTops.size()))
        return;
    Steer([this, n] { Vertical(FView)->setValue(FTops[std::size_t(n - 1)] - Gap); });
    // Follow ignored this move, so the value is noted here; the next scroll's direction is judged
    // against it.
    FLastValue = Vertical(FView)->value();
    FetchSoon();
}

QRect TPageStack::Slot(int n) const {
    if (n < 1 || n > int(FTops.size()))
        return {};
    const QSize size = FSlots[std::size_t(n - 1)];
    return {QPoint(Left(FView.ScrollContent->width(), n), FTops[std::size_t(n - 1)]), size};
}

QRect TPageStack::Viewport() const {
    const QScrollArea& box = *FView.ScrollBox1;
    return {QPoint(box.horizontalScrollBar()->value(), box.verticalScrollBar()->value()),
            box.viewport()->size()};
}

int TPageStack::Left(int width, int n) const {
    // Centred, but not left of the margin: a slot 600 wide in a width of 800 starts at 100, if the
    // margin is no larger.
    return std::max(TPageFrame::Margin, (width - FSlots[std::size_t(n - 1)].width()) / 2);
}

// FTops ascends, as the binary search needs. With tops 10 and 120 and heights of 100, y 60 gives
// page 1, 115 in the gap gives 2, and 5 above the first gives 1; anything below the last page
// gives the last.
int TPageStack::PageAt(int y) const {
    // The last page whose top is at or above y; in the gap below it, the next one.
    const auto after = std::upper_bound(FTops.begin(), FTops.end(), y);
    if (after == FTops.begin())
        return FTops.empty() ? 0 : 1;
    const int n = int(after - FTops.begin());
    if (y >= FTops[std::size_t(n - 1)] + FSlots[std::size_t(n - 1)].height() &&
        n < int(FTops.size()))
        return n + 1;
    return n;
}

int TPageStack::PageMostInView() const {
    const QRect view = Viewport();
    int best = 0, most = -1;
    for (int n = PageAt(view.top()); n >= 1 && n <= int(FTops.size()); ++n) {
        const int top = FTops[std::size_t(n - 1)];
        if (top > view.bottom())
            break;
        const int bottom = top + FSlots[std::size_t(n - 1)].height();
        // QRect's bottom is its last row, hence the + 1. In a view of rows 0 to 499, a page from
        // 10 to 310 shows 300 rows and one from 320 at most 180, so the first wins; on a tie the
        // upper page stays.
        const int seen = std::min(bottom, view.bottom() + 1) - std::max(top, view.top());
        if (seen > most) {
            most = seen;
            best = n;
        }
    }
    return best;
}

// Moving up, pages 4, 5 and 6 are returned as 6, 5, 4, so that page 4 is asked for last.
std::vector<int> TPageStack::InView() const {
    const QRect view = Viewport();
    std::vector<int> pages;
    for (int n = PageAt(view.top()); n >= 1 && n <= int(FTops.size()); ++n) {
        if (FTops[std::size_t(n - 1)] > view.bottom())
            break;
        pages.push_back(n);
    }
    // The store decodes ahead around the page asked for last.
    if (!FDown)
        std::reverse(pages.begin(), pages.end());
    return pages;
}

QSize TPageStack::ScreenPixels(int n) const {
    const TImage& image = *FView.Image;
    const TSize& size = FSizes[std::size_t(n - 1)];
    const bool shown = FImagePage > 0 && FImageDpi > 0;
    // The resolution the view shows: a zoom scales the page shown before its run draws it.
    const double target = shown ? FImageDpi * image.Scale() : FDrawnDpi;
    // A page of 800 by 1000 drawn at 100 dpi, with a target of 150, covers 1200 by 1500. A size
    // with Dpi 0 has no resolution to scale from and stays as it is.
    QSize pixels = size.Pixels;
    if (size.Dpi > 0 && target > 0 && std::abs(target - size.Dpi) > 1e-6)
        pixels = QSize(std::max(1, int(std::lround(pixels.width() * target / size.Dpi))),
                       std::max(1, int(std::lround(pixels.height() * target / size.Dpi))));
    return TImage::Turned(pixels, image.Turns());
}

QSize TPageStack::Arrange() {
    // Arranging moves the scroll range: the page shown stays as it is meanwhile.
    FWasSteering = std::exchange(FSteering, true);
    const TGhostScript& gs = *F_Main->GhostScript;
    TImage& image = *FView.Image;
    if (FDrawnDpi <= 0)
        FDrawnDpi = gs.Resolution();

    // Where the view is, to keep it there when the places move (a zoom, a turn).
    const QRect view = Viewport();
    // Taken from the old tops and slots, so before they are replaced below. 150 pixels into a page
    // 600 high is a share of 0.25; if the page becomes 1200 high, Arranged scrolls to 300 below
    // its top.
    FAnchorPage = PageAt(view.top());
    FAnchorShare = 0;
    if (FAnchorPage > 0)
        FAnchorShare = double(view.top() - FTops[std::size_t(FAnchorPage - 1)]) /
                       std::max(1, FSlots[std::size_t(FAnchorPage - 1)].height());

    if (image.Picture()->Empty())
        FImagePage = 0;
    else if (gs.CurrentPage > 0) {
        FImagePage = gs.CurrentPage;
        // A scaled image still has the resolution it was drawn at, so FImageDpi changes only at
        // scale 1.
        if (image.Scale() == 1)
            FImageDpi = FDrawnDpi;
    }
    int count = std::max({gs.PageCount(), gs.CurrentPage, FImagePage});
    // During a run the pages not drawn yet keep their places.
    if (gs.Running())
        count = std::max(count, int(FSizes.size()));
    std::vector<TSize> sizes(std::size_t(std::max(count, 0)));
    for (int n = 1; n <= count; ++n) {
        TSize& size = sizes[std::size_t(n - 1)];
        // The store's size comes first, then the one known from the last arrangement, then that of
        // the page before, and for page 1 the image's. Pages not drawn yet thus have a place
        // before they have a picture.
        const int w = gs.PageWidth(n), h = gs.PageHeight(n);
        if (w > 0 && h > 0)
            size = {QSize(w, h), FDrawnDpi};
        else if (n <= int(FSizes.size()))
            size = FSizes[std::size_t(n - 1)];
        else if (n > 1)
            size = sizes[std::size_t(n - 2)];
        else
            size = {image.PagePixels(), FImageDpi};
        // Nothing known of any page yet: a place that shows nothing.
        if (size.Pixels.isEmpty())
            size = {QSize(1, 1), 0};
    }
    FSizes = std::move(sizes);

    const qreal ratio = FView.devicePixelRatioF();
    const std::vector<int> before = std::move(FTops);
    FTops.assign(FSizes.size(), 0);
    FSlots.assign(FSizes.size(), QSize());
    FWidest = 0;
    int y = TPageFrame::Margin;
    for (int n = 1; n <= count; ++n) {
        // The image control's own size sets its page's slot, so the two agree.
        const QSize slot =
            n == FImagePage ? image.size() : TImage::Covering(ScreenPixels(n), ratio);
        FSlots[std::size_t(n - 1)] = slot;
        FTops[std::size_t(n - 1)] = y;
        FWidest = std::max(FWidest, slot.width());
        y += slot.height() + Gap;
    }
    const std::size_t common = std::min(before.size(), FTops.size());
    // Compares only the pages both columns have: tops 10, 320 becoming 10, 320, 630 is not a move,
    // so pages added at the end leave the view alone.
    FMoved = !std::equal(before.begin(), before.begin() + std::ptrdiff_t(common), FTops.begin());
    // The loop leaves a gap after the last page; the margin takes its place.
    const int height = count > 0 ? y - Gap + TPageFrame::Margin : 2 * TPageFrame::Margin;
    return {FWidest + 2 * TPageFrame::Margin, height};
}

void TPageStack::Arranged() {
    FSteering = FWasSteering;
    if (!FOn)
        return;
    const bool another = FImagePage != FArranged;
    FArranged = FImagePage;
    // While Follow turns the page, FSteering is on, so the view stays where the user scrolled it.
    if (another && !FSteering && FImagePage > 0) {
        // Gone to a page (the buttons, the keys, Go to Page, find): from its top.
        ShowTop(FImagePage);
    } else if (FMoved && FAnchorPage >= 1 && FAnchorPage <= int(FTops.size())) {
        const std::size_t at = std::size_t(FAnchorPage - 1);
        Steer([&] {
            Vertical(FView)->setValue(FTops[at] +
                                      int(std::lround(FAnchorShare * FSlots[at].height())));
        });
        FLastValue = Vertical(FView)->value();
    }
    FetchSoon();
}

QPoint TPageStack::ImageAt(int width) const {
    if (FImagePage < 1 || FImagePage > int(FTops.size()))
        return {TPageFrame::Margin, TPageFrame::Margin};
    return {Left(width, FImagePage), FTops[std::size_t(FImagePage - 1)]};
}

void TPageStack::Follow() {
    if (!FOn || FSteering)
        return;
    const int value = Vertical(FView)->value();
    if (value != FLastValue)
        FDown = value > FLastValue;
    FLastValue = value;
    FetchSoon();
    TGhostScript& gs = *F_Main->GhostScript;
    const int n = PageMostInView();
    if (!F_Main->CanTurnPages() || gs.CurrentPage <= 0 || n <= 0 || n == gs.CurrentPage ||
        gs.PageWidth(n) <= 0)
        return;
    // The page the image leaves is still in view: the frame paints it from here on.
    if (FImagePage > 0 && FView.Image->Scale() == 1)
        FHeld[FImagePage] = Held(*FView.Image->Picture());
    // The copy above has to be taken before GotoPage, while the image still shows the old page.
    // FFollowing lets others tell this change of page from a jump.
    const bool was = std::exchange(FFollowing, true);
    Steer([&] {
        platform::RunGuarded([&] {
            gs.GotoPage(n);
            FView.UpdatePageLabel();
        });
    });
    FFollowing = was;
}

void TPageStack::FetchSoon() {
    // Several requests before the timer fires end in one Fetch.
    if (std::exchange(FFetchDue, true))
        return;
    // After the paint of the step: a page not decoded yet shows blank for a moment.
    QTimer::singleShot(0, this, [this] { Fetch(); });
}

void TPageStack::Fetch() {
    // Cleared first, so that a request made from here on schedules another Fetch.
    FFetchDue = false;
    if (!FOn)
        return;
    const TGhostScript& gs = *F_Main->GhostScript;
    // Built anew from the pages in view; whatever is not moved over here is dropped with the old
    // map.
    std::map<int, THeld> held;
    bool fetched = false;
    for (const int n : InView()) {
        if (n == FImagePage)
            continue;
        const auto had = FHeld.find(n);
        if (had != FHeld.end() && had->second.Fresh) {
            held.insert(std::move(*had));
            continue;
        }
        if (gs.PageWidth(n) > 0) {
            try {
                if (auto page = gs.GetPage(n)) {
                    held[n] = Held(std::move(*page));
                    fetched = true;
                    continue;
                }
            } catch (const std::exception&) {
                // No memory for it now: a blank page, and another try at the next step.
            }
        }
        // A page of the run before, until this run draws it.
        if (had != FHeld.end())
            held.insert(std::move(*had));
    }
    FHeld = std::move(held);
    if (fetched)
        FView.ScrollContent->update();
}

const QImage& TPageStack::Shown(THeld& held) const {
    const int turns = FView.Image->Turns();
    if (turns == 0)
        return held.Picture.Image();
    // The turned copy is made once and kept until the turn changes; the value counts quarter
    // turns, so 3 means 270 degrees.
    if (held.Turned.isNull() || held.Turns != turns) {
        held.Turned = held.Picture.Image().transformed(QTransform().rotate(90 * turns));
        held.Turns = turns;
    }
    return held.Turned;
}

void TPageStack::Paint(QPainter& painter, const QRect& dirty, int width) {
    const qreal ratio = painter.device()->devicePixelRatioF();
    // In the screen's own pixels, as the image control draws.
    painter.setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
    // With a ratio of 2, a dirty area 50 by 20 at (0, 100) becomes 100 by 40 at (0, 200).
    const QRectF device(QPointF(dirty.topLeft()) * ratio, QSizeF(dirty.size()) * ratio);
    const bool imageShown = !FView.Image->Picture()->Empty();
    for (int n = PageAt(dirty.top()); n >= 1 && n <= int(FTops.size()); ++n) {
        const std::size_t at = std::size_t(n - 1);
        if (FTops[at] > dirty.bottom())
            break;
        if (n == FImagePage && imageShown)
            continue;
        const QPointF corner = QPointF(Left(width, n), FTops[at]) * ratio;
        const QRectF place(corner, QSizeF(ScreenPixels(n)));
        const auto held = FHeld.find(n);
        if (held == FHeld.end()) {
            painter.fillRect(place & device, Qt::white);
            PaintOverPage(painter, n);
            continue;
        }
        const QImage& image = Shown(held->second);
        // Equal sizes are drawn pixel for pixel, and only the dirty part: shifted by the corner,
        // the area is in the picture's own coordinates.
        if (image.size() == place.size().toSize()) {
            const QRect area = (device.translated(-corner)).toAlignedRect() & image.rect();
            if (!area.isEmpty())
                painter.drawImage(corner + QPointF(area.topLeft()), image, QRectF(area));
        } else {
            // A page of another resolution, until the run draws it at this one.
            painter.save();
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.setClipRect(device);
            painter.drawImage(place, image);
            painter.restore();
        }
        PaintOverPage(painter, n);
    }
}

void TPageStack::PaintOverPage(QPainter& painter, int n) {
    if (!PaintOver)
        return;
    painter.save();
    // PaintOver draws in the frame's coordinates, so the scale to screen pixels set in Paint has
    // to go; the restore brings it back for the next page.
    painter.resetTransform();
    PaintOver(painter, n);
    painter.restore();
}

bool TPageStack::eventFilter(QObject*, QEvent* event) {
    if (FOn && event->type() == QEvent::Resize)
        FetchSoon();
    return false;
}
