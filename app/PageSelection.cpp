/*
 * Turns the mouse on the page into a text selection or a move of the view. eventFilter maps each
 * event to the frame's coordinates and hands it to Press, Move, Release or SelectWord; FDrag
 * carries the choice made at the press through the moves to the release. HitAt finds the glyph
 * nearest a point, and Select stores the result and has the marks redrawn. The text comes from the
 * find bar and may be missing, so it is asked for anew at each use.
 */
#include "PageSelection.h"

#include "FindBar.h"
#include "ImageControl.h"
#include "Main.h"
#include "PageStack.h"
#include "View.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>

#include <algorithm>

namespace {

// A press this far off the nearest glyph's box, in its font sizes, is on the text; farther
// off it is on the empty page, and moves the view.
constexpr double Reach = 1.0;

} // namespace

TPageSelection::TPageSelection(TF_View& view) : QObject(&view), FView(view) {
    view.ScrollBox1->viewport()->installEventFilter(this);
    // The window's keys: a line being typed in, the find bar's, keeps its own.
    auto* all = new QShortcut(QKeySequence::SelectAll, &view);
    connect(all, &QShortcut::activated, this, [this] { SelectAll(); });
    auto* copy = new QShortcut(QKeySequence::Copy, &view);
    connect(copy, &QShortcut::activated, this, [this] { Copy(); });
}

QString TPageSelection::Text() const {
    const auto text = FView.FindBar->Text();
    return text ? FSelection.Text(*text) : QString();
}

std::vector<QRectF> TPageSelection::Boxes(int page) const {
    const auto text = FView.FindBar->Text();
    return text ? FSelection.Boxes(*text, page) : std::vector<QRectF>();
}

void TPageSelection::Clear() {
    Select({});
}

void TPageSelection::FileOpened() {
    // A drag in progress ends too, since its anchor names a glyph of the old text.
    FDrag = TDrag::None;
    FTold = false;
    Clear();
}

void TPageSelection::Select(pstext::TTextSelection selection) {
    // Going from empty to empty, as with a plain click, redraws nothing.
    const bool was = !FSelection.Empty();
    FSelection = selection;
    if (was || !FSelection.Empty())
        FView.ShowMarks();
}

void TPageSelection::SelectAll() {
    const auto text = FView.FindBar->Text();
    const int page = F_Main->GhostScript->CurrentPage;
    if (!text || page < 1 || page > text->PageCount())
        return;
    Select(FView.Stack->On() ? pstext::TTextSelection::Pages(*text, 1, text->PageCount())
                             : pstext::TTextSelection::Pages(*text, page, page));
    if (FSelection.Empty())
        return;
    // The text is there to copy, but where some of it is cannot be shown.
    for (int n = FSelection.From().Page; n <= FSelection.To().Page; ++n)
        if (!text->Page(n - 1).PositionsUsable) {
            // One such page is enough: the message counts them over the whole text.
            TellUnplaced();
            break;
        }
    ToPrimary();
}

void TPageSelection::Copy() const {
    const QString text = Text();
    // With nothing selected the clipboard keeps what it had.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void TPageSelection::ToPrimary() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = Text();
    // Only some platforms, X11 among them, have this second clipboard.
    if (clipboard->supportsSelection() && !text.isEmpty())
        clipboard->setText(text, QClipboard::Selection);
}

QString TPageSelection::UnplacedText(int pages, int of) {
    // With 3 of 10 pages the message names both numbers; with 10 of 10 it speaks of the document.
    if (pages >= of)
        return "Text cannot be selected in this document: its places on the pages are not known";
    return QString("Text cannot be selected on %1 of %2 pages: its places there are not known")
        .arg(pages)
        .arg(of);
}

void TPageSelection::TellUnplaced() {
    const auto text = FView.FindBar->Text();
    // Without text the flag stays unset, so a later press can still tell.
    if (FTold || !text)
        return;
    FTold = true;
    FView.ShowStatus(UnplacedText(text->PagesWithoutPlaces(), text->PageCount()));
}

TPageSelection::THit TPageSelection::HitAt(QPoint frame) const {
    const auto text = FView.FindBar->Text();
    const TGhostScript& gs = *F_Main->GhostScript;
    const int page = FView.Stack->On() ? FView.Stack->PageAt(frame.y()) : gs.CurrentPage;
    if (!text || page < 1 || page > text->PageCount())
        return {};
    const pstext::TSearchPage& read = *text->Pages()[std::size_t(page - 1)];
    if (!read.Text().PositionsUsable)
        return {TPlace::Unplaced, {page, 0}, 0};
    const auto onFrame = FView.TextOnFrame(page);
    // TextOnFrame maps the text's pixels to the frame, so its inverse takes the pointer back to
    // them; a matrix without an inverse gives no hit.
    if (!onFrame || !onFrame->isInvertible())
        return {};
    const auto glyph = pstext::GlyphAt(read, onFrame->inverted().map(QPointF(frame)));
    if (!glyph)
        return {};
    return {TPlace::Placed, {page, glyph->Glyph}, glyph->Away};
}

bool TPageSelection::OnText(const THit& hit) {
    // HitAt accepts a glyph at any distance, so the limit is applied here. With a reach of 1, a
    // press 0.8 font sizes away selects and one 1.5 away pans.
    return hit.Kind == TPlace::Placed && hit.Away <= Reach;
}

bool TPageSelection::Press(QPoint frame, QPoint global, Qt::MouseButton button) {
    if (button != Qt::LeftButton && button != Qt::MiddleButton)
        return false;
    FPressedAt = frame;
    FPressedGlobal = global;
    FScrolledAt = {FView.ScrollBox1->horizontalScrollBar()->value(),
                   FView.ScrollBox1->verticalScrollBar()->value()};
    FDragged = false;
    // Panning is the default; only a left press near enough to placed text changes it below. The
    // middle button returns before the selection or the focus is touched.
    FDrag = TDrag::Panning;
    if (button == Qt::MiddleButton)
        return true;
    TakeTheKeys();
    const THit hit = HitAt(frame);
    if (hit.Kind == TPlace::Unplaced)
        TellUnplaced();
    if (OnText(hit)) {
        FDrag = TDrag::Selecting;
        FAnchor = hit.Place;
    }
    // A click clears what was selected; the X selection keeps it, as elsewhere.
    Clear();
    return true;
}

void TPageSelection::Move(QPoint frame, QPoint global) {
    if (FDrag == TDrag::None)
        return;
    // Once set, FDragged lasts until the next press, so coming back near the start does not stop
    // the drag.
    if (!FDragged &&
        (global - FPressedGlobal).manhattanLength() < QApplication::startDragDistance())
        return;
    FDragged = true;
    if (FDrag == TDrag::Panning) {
        // Measured on the screen, because the frame moves under the pointer as the bars change.
        // With the bar at 200 at the press, 30 pixels down sets it to 170.
        const QPoint moved = global - FPressedGlobal;
        FView.ScrollBox1->horizontalScrollBar()->setValue(FScrolledAt.x() - moved.x());
        FView.ScrollBox1->verticalScrollBar()->setValue(FScrolledAt.y() - moved.y());
        return;
    }
    // Over a page whose text is not there the selection stays as it was.
    const THit hit = HitAt(frame);
    // The distance does not count here, unlike at the press: off the text the selection ends at
    // the nearest glyph.
    if (hit.Kind == TPlace::Placed)
        Select({FAnchor, hit.Place});
    // Past the view's edge the view follows the pointer, as far as it went past, so that a
    // selection goes on beyond what the view shows.
    const QWidget* viewport = FView.ScrollBox1->viewport();
    if (!viewport->rect().contains(FView.ScrollContent->mapTo(viewport, frame)))
        FView.ScrollBox1->ensureVisible(frame.x(), frame.y(), 0, 0);
}

void TPageSelection::Release() {
    // Read before FDrag is reset. The X selection is set here once rather than at each move.
    const bool selected = FDrag == TDrag::Selecting && !FSelection.Empty();
    FDrag = TDrag::None;
    FView.ScrollBox1->viewport()->unsetCursor();
    if (selected)
        ToPrimary();
}

void TPageSelection::TakeTheKeys() {
    // The keys go to the page again, Ctrl+C among them, as from the find bar's line.
    if (QWidget* focus = QApplication::focusWidget(); focus && FView.isAncestorOf(focus))
        FView.setFocus(Qt::MouseFocusReason);
}

bool TPageSelection::SelectWord(QPoint frame) {
    const THit hit = HitAt(frame);
    if (hit.Kind == TPlace::Unplaced)
        TellUnplaced();
    if (!OnText(hit))
        return false;
    // A placed hit proves that the text exists and holds this page, so neither is checked again.
    const auto text = FView.FindBar->Text();
    const auto [first, last] =
        pstext::WordAround(*text->Pages()[std::size_t(hit.Place.Page - 1)], hit.Place.Glyph);
    Select({{hit.Place.Page, first}, {hit.Place.Page, last}});
    ToPrimary();
    return true;
}

bool TPageSelection::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return false;
    // HitAt uses both without a check of its own.
    if (!F_Main || !F_Main->GhostScript)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // The event counts from the viewport's corner; the frame is the scrolled content, so the
    // scroll offset comes in here.
    const QPoint frame =
        FView.ScrollContent->mapFrom(static_cast<QWidget*>(watched), mouse->position().toPoint());
    const QPoint global = mouse->globalPosition().toPoint();
    switch (type) {
    case QEvent::MouseButtonPress:
        return Press(frame, global, mouse->button());
    case QEvent::MouseButtonDblClick:
        if (mouse->button() != Qt::LeftButton)
            return false;
        // Keeps moves before the second release from replacing the word, and that release from
        // copying it again.
        FDrag = TDrag::None;
        TakeTheKeys();
        SelectWord(frame);
        return true;
    case QEvent::MouseMove:
        // A click that stays within the drag distance keeps its cursor.
        if (FDrag == TDrag::Panning && FDragged)
            FView.ScrollBox1->viewport()->setCursor(Qt::ClosedHandCursor);
        Move(frame, global);
        return FDrag != TDrag::None;
    default:
        Release();
        return false;
    }
}
