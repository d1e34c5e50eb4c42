/*
 * Turns scrolling past the end of a page into a change of page. The wheel filter and the Down and
 * Up steps compare the vertical bar with its ends; at an end they go through Turn to ShowAt, which
 * changes the current page and then sets the scroll position. While the stack is on, the pages
 * scroll as one column, so neither path turns pages here.
 */
#include "PageScroller.h"

#include "Main.h"
#include "PageStack.h"
#include "View.h"
#include "platform/Dialogs.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

namespace {

QScrollBar* Vertical(TF_View& view) {
    return view.ScrollBox1->verticalScrollBar();
}

} // namespace

TPageScroller::TPageScroller(TF_View& view) : QObject(&view), FView(view) {
    view.ScrollBox1->viewport()->installEventFilter(this);
}

bool TPageScroller::Turn(int direction) {
    const int current = F_Main->GhostScript->CurrentPage;
    // On page 3, Turn(-1) asks for page 2 from its bottom.
    return current >= 1 && ShowAt(current + direction, direction > 0);
}

bool TPageScroller::ShowAt(int page, bool fromTop) {
    TGhostScript& gs = *F_Main->GhostScript;
    if (page < 1 || page > gs.PageCount())
        return false;
    // Stays false when GotoPage or the label update throws, or when another page ends up current,
    // so the bar is then left alone.
    bool shown = false;
    platform::RunGuarded([&] {
        gs.GotoPage(page);
        FView.UpdatePageLabel();
        shown = gs.CurrentPage == page;
    });
    if (!shown)
        return false;
    if (FView.Stack->On()) {
        FView.Stack->ShowTop(page);
        return true;
    }
    // The image has its new size by now, and with it the scroll range.
    QScrollBar* bar = Vertical(FView);
    bar->setValue(fromTop ? bar->minimum() : bar->maximum());
    return true;
}

void TPageScroller::Down(TStep step) {
    QScrollBar* bar = Vertical(FView);
    // Turn comes last because it changes the page. On the last page it fails, and the bar gets a
    // step that its maximum absorbs. A page that fits the view has equal ends, so each step turns.
    if (!FView.Stack->On() && bar->value() >= bar->maximum() && Turn(+1))
        return;
    bar->triggerAction(step == TStep::Line ? QAbstractSlider::SliderSingleStepAdd
                                           : QAbstractSlider::SliderPageStepAdd);
}

void TPageScroller::Up(TStep step) {
    QScrollBar* bar = Vertical(FView);
    if (!FView.Stack->On() && bar->value() <= bar->minimum() && Turn(-1))
        return;
    bar->triggerAction(step == TStep::Line ? QAbstractSlider::SliderSingleStepSub
                                           : QAbstractSlider::SliderPageStepSub);
}

void TPageScroller::Sideways(bool right) {
    FView.ScrollBox1->horizontalScrollBar()->triggerAction(
        right ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderSingleStepSub);
}

void TPageScroller::ShowPage(int n) {
    ShowAt(n, true);
}

bool TPageScroller::eventFilter(QObject*, QEvent* event) {
    if (event->type() != QEvent::Wheel)
        return false;
    const auto* wheel = static_cast<QWheelEvent*>(event);
    const int dy = wheel->angleDelta().y();
    // Stacked pages scroll through as one.
    if (dy == 0 || wheel->modifiers() != Qt::NoModifier || FView.Stack->On())
        return false;
    // Within the page the scroll area scrolls as usual; only at its ends the page turns.
    QScrollBar* bar = Vertical(FView);
    // A turn that succeeds consumes the event, otherwise the scroll area would scroll the new page
    // as well.
    if (dy < 0 && bar->value() >= bar->maximum())
        return Turn(+1);
    if (dy > 0 && bar->value() <= bar->minimum())
        return Turn(-1);
    return false;
}
