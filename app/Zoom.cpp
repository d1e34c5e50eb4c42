#include "Zoom.h"

#include "ImageControl.h"
#include "Main.h"
#include "PageStack.h"
#include "View.h"

#include <QComboBox>
#include <QEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zoom {

namespace {

// Steps of a quarter to a third: the list's five entries and the ends of the range among them.
constexpr int Steps[] = {20,  25,  30,  40,  50,  60,  75,  100,  125, 150,
                         200, 250, 300, 400, 500, 600, 800, 1000, 1200};

// The resolution at which a page edge of at most `points` is at most `room` pixels: the
// library makes an edge floor(points * dpi / 72 + 0.5) pixels long.
int Within(double points, int room) {
    if (points <= 0 || room <= 0)
        return MinDpi;
    return int(std::floor((room - 0.5) * 72 / points));
}

} // namespace

std::span<const int> Ladder() {
    return Steps;
}

int Stepped(int dpi, int step) {
    for (; step > 0; --step) {
        const auto next = std::upper_bound(std::begin(Steps), std::end(Steps), dpi);
        if (next != std::end(Steps))
            dpi = *next;
    }
    for (; step < 0; ++step) {
        const auto next = std::lower_bound(std::begin(Steps), std::end(Steps), dpi);
        if (next != std::begin(Steps))
            dpi = *std::prev(next);
    }
    return dpi;
}

int FitDpi(TFit fit, QSize pixels, int dpi, QSize room, int bar) {
    if (fit == TFit::None || pixels.isEmpty() || dpi <= 0)
        return dpi;
    // The page's edges in points, at their longest: what the pixels at `dpi` may stand for.
    const double width = (pixels.width() + 0.5) * 72 / dpi;
    const double height = (pixels.height() + 0.5) * 72 / dpi;
    int fitted = Within(width, room.width());
    if (fit == TFit::Page)
        fitted = std::min(fitted, Within(height, room.height()));
    else if (std::floor(height * fitted / 72 + 0.5) > room.height())
        fitted = Within(width, room.width() - bar);
    return std::clamp(fitted, MinDpi, MaxDpi);
}

QString DpiText(int dpi) {
    return QString::number(dpi) + "dpi";
}

} // namespace zoom

namespace {

using zoom::TFit;

// The list's entries: a resolution (above 0) or a fit, in the item's data.
constexpr int FitWidthEntry = -1;
constexpr int FitPageEntry = -2;
// An entry that only shows the resolution in force.
constexpr int ShownOnly = Qt::UserRole + 1;

int EntryOf(TFit fit) {
    return fit == TFit::Width ? FitWidthEntry : FitPageEntry;
}

} // namespace

TZoom::TZoom(TF_View& view, platform::TClock& clock) : QObject(&view), FView(view), FClock(clock) {
    QComboBox* res = view.CB_Res;
    for (int i = 0; i < res->count(); ++i)
        res->setItemData(i, res->itemText(i).chopped(3).toInt());
    res->addItem("Fit width", FitWidthEntry);
    res->addItem("Fit page", FitPageEntry);
    view.ScrollBox1->installEventFilter(this);
    view.ScrollBox1->viewport()->installEventFilter(this);
    view.Image->OnPageFitted = [this] { PageFitted(); };
}

TZoom::~TZoom() = default;

void TZoom::SetDpi(int dpi, bool always) {
    FFit = TFit::None;
    FFitDue = false;
    FSettle.reset();
    Apply(dpi, always);
}

void TZoom::Step(int step) {
    SetDpi(zoom::Stepped(F_Main->GhostScript->Resolution(), step));
}

int TZoom::ActualDpi() const {
    const QScreen* screen = FView.screen();
    const double inch = screen ? screen->logicalDotsPerInch() : 96;
    return std::clamp(int(std::lround(inch * FView.devicePixelRatioF())), zoom::MinDpi,
                      zoom::MaxDpi);
}

void TZoom::ActualSize() {
    SetDpi(ActualDpi());
}

void TZoom::SetFit(TFit fit, bool always) {
    FFit = fit;
    FFitDue = false;
    if (!Refit(always)) {
        // Fitted once there is a page to fit.
        FFitDue = fit != TFit::None;
        UpdateList();
    }
}

void TZoom::Turn(int quarters) {
    FView.Image->SetTurns(FView.Image->Turns() + quarters);
    FView.UpdateHighlights();
    if (FFit != TFit::None)
        Refit(false);
}

void TZoom::FileOpened() {
    FView.Image->SetTurns(0);
    FFitDue = FFit != TFit::None;
}

void TZoom::ListPicked(int index) {
    const int entry = FView.CB_Res->itemData(index).toInt();
    if (entry > 0)
        SetDpi(entry, true);
    else if (entry == FitWidthEntry || entry == FitPageEntry)
        SetFit(entry == FitWidthEntry ? TFit::Width : TFit::Page, true);
}

void TZoom::UpdateList() {
    QComboBox* res = FView.CB_Res;
    for (int i = res->count() - 1; i >= 0; --i)
        if (res->itemData(i, ShownOnly).toBool())
            res->removeItem(i);
    const int dpi = F_Main->GhostScript->Resolution();
    int index = res->findData(FFit == TFit::None ? dpi : EntryOf(FFit));
    if (index < 0) {
        // Among the resolutions, in order.
        index = 0;
        while (index < res->count() && res->itemData(index).toInt() > 0 &&
               res->itemData(index).toInt() < dpi)
            ++index;
        res->insertItem(index, zoom::DpiText(dpi), dpi);
        res->setItemData(index, true, ShownOnly);
    }
    res->setCurrentIndex(index);
}

void TZoom::Apply(int dpi, bool always) {
    dpi = std::clamp(dpi, zoom::MinDpi, zoom::MaxDpi);
    TGhostScript& gs = *F_Main->GhostScript;
    const int old = gs.Resolution();
    if (dpi == old && !always) {
        UpdateList();
        return;
    }
    // At once, before the run starts: the page shown, at the size it will have.
    if (dpi != old)
        FView.Image->ShowScaled(FView.Image->Scale() * dpi / old);
    gs.SetResolution(dpi);
    UpdateList();
    if (always || !F_Main->PsFile().empty())
        F_Main->RenderAgain(TF_Main::TAgain::NewSettings);
}

QSize TZoom::Room() const {
    const qreal ratio = FView.devicePixelRatioF();
    const QSize logical =
        FView.ScrollBox1->maximumViewportSize() - QSize(2, 2) * TPageFrame::Margin;
    return {int(std::floor(logical.width() * ratio + 1e-6)),
            int(std::floor(logical.height() * ratio + 1e-6))};
}

bool TZoom::Refit(bool always) {
    FSettle.reset();
    TImage& image = *FView.Image;
    if (FFit == TFit::None || image.Picture()->Empty() || image.ShownPixels().isEmpty())
        return false;
    FSettledRoom = Room();
    const qreal ratio = FView.devicePixelRatioF();
    int bar = int(std::ceil(FView.ScrollBox1->verticalScrollBar()->sizeHint().width() * ratio));
    QSize room = FSettledRoom;
    if (FView.Stack->On() && F_Main->GhostScript->PageCount() > 1) {
        // A column of pages is taller than the view: the scroll bar is always there.
        room.rwidth() -= bar;
        bar = 0;
    }
    Apply(zoom::FitDpi(FFit, image.ShownPixels(), F_Main->GhostScript->Resolution(), room, bar),
          always);
    return true;
}

void TZoom::PageFitted() {
    // Once the page is in place, so that it is the page the fit scales at once.
    if (std::exchange(FFitDue, false))
        QTimer::singleShot(0, this, [this] { Refit(false); });
}

bool TZoom::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FView.ScrollBox1 && event->type() == QEvent::Resize && FFit != TFit::None &&
        Room() != FSettledRoom) {
        // Once the size holds: a window dragged larger would render at every step.
        FSettle = FClock.After(zoom::Settle, [this] { Refit(false); });
        return false;
    }
    if (watched == FView.ScrollBox1->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() != Qt::ControlModifier)
            return false;
        // A notch is 120; a touchpad sends less at a time.
        FWheel += wheel->angleDelta().y();
        while (std::abs(FWheel) >= 120) {
            const int step = FWheel > 0 ? 1 : -1;
            FWheel -= step * 120;
            Step(step);
        }
        return true;
    }
    return false;
}
