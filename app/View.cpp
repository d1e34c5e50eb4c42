/*
 * Builds the viewer window and ties its controls to the page component reached through F_Main.
 * Buttons, thumbnails and the find bar turn the page there and then call UpdatePageLabel, which
 * passes the new state on to the label, the page stack, the find bar, the marks and the
 * thumbnails. Marks on the current page go to the overlay on the image, scaled and turned by
 * ShowMarks; PaintMarks draws those of a page on the frame, through the transform from
 * TextOnFrame. Changes of resolution or smoothing lead to a new rendering.
 */
#include "View.h"

#include "FindBar.h"
#include "FormFont.h"
#include "GotoPage.h"
#include "ImageControl.h"
#include "Main.h"
#include "MatchOverlay.h"
#include "PageMenu.h"
#include "PageSelection.h"
#include "PageStack.h"
#include "StatusLine.h"
#include "Thumbnails.h"
#include "Zoom.h"
#include "platform/Dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

// Set by the constructor and cleared by the destructor; the thumbnails' click handler reaches the
// view through it.
TF_View* F_View = nullptr;

TF_View::TF_View(QWidget* owner, platform::TClock& clock) : QWidget(owner, Qt::Window) {
    F_View = this;
    setObjectName("F_View");
    setWindowTitle("Viewer");
    setFont(FormFont());
    setGeometry(232, 111, 625, 541);
    setWindowState(Qt::WindowMaximized);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(33);
    CB_Smooth = new QCheckBox("Smooth", Panel1);
    CB_Smooth->setObjectName("CB_Smooth");
    CB_Smooth->move(10, 8);
    CB_Smooth->adjustSize();
    // Reached with Tab; a click leaves the keys where they were.
    CB_Smooth->setFocusPolicy(Qt::TabFocus);
    B_Previous = new QPushButton("<<", Panel1);
    B_Previous->setObjectName("B_Previous");
    B_Previous->setGeometry(142, 3, 75, 25);
    L_Page = new QLabel(Panel1);
    L_Page->setObjectName("L_Page");
    L_Page->move(246, 9);
    L_Page->adjustSize();
    B_Next = new QPushButton(">>", Panel1);
    B_Next->setObjectName("B_Next");
    B_Next->setGeometry(324, 3, 75, 25);
    Label1 = new QLabel("Resolution:", Panel1);
    Label1->setObjectName("Label1");
    Label1->move(427, 10);
    Label1->adjustSize();
    CB_Res = new QComboBox(Panel1);
    CB_Res->setObjectName("CB_Res");
    CB_Res->setEditable(false);
    CB_Res->addItems({"50dpi", "75dpi", "150dpi", "300dpi", "600dpi"});
    CB_Res->setGeometry(483, 6, 116, CB_Res->sizeHint().height());
    // Reads the panel's height, 33 from setFixedHeight above, as the height without a line of its
    // own, so it must come after that call. The status starts at 612, past the resolution list,
    // which ends at 483 + 116 = 599.
    FStatus = new TStatusLabel(Panel1, 612, Panel1->height());
    L_Status = FStatus;
    L_Status->setObjectName("L_Status");
    L_Status->hide();

    ScrollBox1 = new QScrollArea(this);
    ScrollBox1->setObjectName("ScrollBox1");
    // The frame fills the view, and scrolls where the page is larger.
    ScrollBox1->setWidgetResizable(true);
    // Made without a parent: setWidget below hands it to the scroll area, which then owns it.
    ScrollContent = new TPageFrame;
    ScrollContent->setObjectName("ScrollContent");
    Image = new TImage(ScrollContent);
    Image->setObjectName("Image");
    Image->setGeometry(10, 10, 597, 465);
    ScrollContent->SetImage(Image);
    ScrollContent->Place();
    ScrollBox1->setWidget(ScrollContent);
    Highlights = new TMatchOverlay(Image);
    FindBar = new TFindBar(this);
    // These look up F_Main at each call, not now, so F_Main and its component must exist by the
    // time the find bar uses them.
    FindBar->CurrentPage = [] { return F_Main->GhostScript->CurrentPage; };
    FindBar->PagesDrawn = [] { return F_Main->GhostScript->PageCount(); };
    FindBar->GoToPage = [this](int page) {
        platform::RunGuarded([this, page] {
            F_Main->GhostScript->GotoPage(page);
            UpdatePageLabel();
        });
    };
    FindBar->HighlightsChanged = [this] { UpdateHighlights(); };
    FindBar->InstallKeys(*this);

    pb = new QProgressBar(this);
    pb->setObjectName("pb");
    pb->setFixedHeight(16);
    pb->setRange(0, 2000);
    pb->setValue(0);
    pb->setTextVisible(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Panel1);
    layout->addWidget(FindBar);
    Thumbnails = new TThumbnails;
    Thumbnails->GoToPage = [](int page) {
        if (!F_Main->CanTurnPages())
            return;
        platform::RunGuarded([page] {
            F_Main->GhostScript->GotoPage(page);
            F_View->UpdatePageLabel();
            // Stacked, at the page's top.
            if (F_View->Stack->On())
                F_View->Stack->ShowTop(F_Main->GhostScript->CurrentPage);
        });
    };
    auto* pages = new QHBoxLayout;
    pages->setContentsMargins(0, 0, 0, 0);
    pages->setSpacing(0);
    pages->addWidget(Thumbnails);
    pages->addWidget(ScrollBox1, 1);
    layout->addLayout(pages, 1);
    layout->addWidget(pb);

    setTabOrder(B_Previous, B_Next);
    setTabOrder(B_Next, CB_Res);
    L_Page->setFocusPolicy(Qt::NoFocus);
    ScrollBox1->setFocusPolicy(Qt::NoFocus);

    // These are given the whole view, so they are made once the widgets and the layout above
    // exist.
    Zoom = new TZoom(*this, clock);
    PageMenu = new TPageMenu(*this);
    Stack = new TPageStack(*this);
    Stack->PaintOver = [this](QPainter& painter, int page) { PaintMarks(painter, page); };
    ScrollBox1->viewport()->installEventFilter(PageMenu);
    Selection = new TPageSelection(*this);

    connect(B_Previous, &QPushButton::clicked, this, [this] { B_PreviousClick(); });
    connect(B_Next, &QPushButton::clicked, this, [this] { B_NextClick(); });
    // activated comes only from the user's choice, not from setCurrentIndex. toggled below also
    // comes when the program sets the box, which is what the FUpdating check in CB_SmoothClick is
    // for.
    connect(CB_Res, &QComboBox::activated, this, [this] { CB_ResChange(); });
    connect(CB_Smooth, &QCheckBox::toggled, this, [this] { CB_SmoothClick(); });
    FormCreate();
}

TF_View::~TF_View() {
    // Its filters see the child widgets' last events: gone while the view is still whole.
    delete std::exchange(Zoom, nullptr);
    // Only if no later view has taken the global over.
    if (F_View == this)
        F_View = nullptr;
}

// Entry 1 is "75dpi". FUpdating is raised around the change so that a handler it might reach does
// not render.
void TF_View::FormCreate() {
    FUpdating = true;
    CB_Res->setCurrentIndex(1);
    FUpdating = false;
}

// To be called after each change of page: it brings everything that depends on the current page up
// to date. It uses F_Main without a check, unlike UpdateHighlights, so the component must exist.
void TF_View::UpdatePageLabel() {
    const TGhostScript& gs = *F_Main->GhostScript;
    // Between the buttons: a long label of the document's is cut short rather than run under ">>".
    const int room = B_Next->x() - L_Page->x() - 4;
    L_Page->setText(PageLabelText(gs.CurrentPage, gs.PageCount(), gs.PageLabel(gs.CurrentPage),
                                  L_Page->fontMetrics(), room));
    L_Page->adjustSize();
    Stack->PagesChanged();
    FindBar->PagesArrived();
    UpdateHighlights();
    Thumbnails->Follow();
}

namespace {

// A quarter turn of a page `upright` large clockwise, `quarters` times, as the image control
// turns its picture.
QTransform Turn(QSizeF upright, int quarters) {
    // The turn is about the origin, and the offset moves the page back to positive coordinates.
    // For a page 600 by 800 and one quarter, (x, y) goes to (800 - y, x): the top left corner
    // lands at (800, 0), the top right. `quarters` is expected to be zero or more.
    switch (quarters % 4) {
    case 1:
        return {0, 1, -1, 0, upright.height(), 0};
    case 2:
        return {-1, 0, 0, -1, upright.width(), upright.height()};
    case 3:
        return {0, -1, 1, 0, 0, upright.width()};
    default:
        return {};
    }
}

} // namespace

// Puts the marks up, then scrolls the current match into view. The check lets it be called before
// the main window or its component exists.
void TF_View::UpdateHighlights() {
    if (!F_Main || !F_Main->GhostScript)
        return;
    ShowMarks();
    // Not while the page shown follows the view: the user scrolls there.
    QRectF current;
    // A match can have several boxes, each flagged in Current at the same index, so their union is
    // what has to be visible.
    for (std::size_t i = 0; i < Highlights->Boxes().size(); ++i)
        if (Highlights->Current()[i])
            current =
                current.isNull() ? Highlights->Boxes()[i] : current.united(Highlights->Boxes()[i]);
    if (!current.isNull() && !Stack->Following()) {
        const QRectF onImage = Highlights->OnImage(current);
        const QPointF centre = QPointF(Image->pos()) + onImage.center();
        Stack->Steer([&] {
            // ensureVisible takes a point and margins around it, so half the match's size is added
            // to the 40 pixels of air: a match 100 by 20 gets margins of 90 and 50.
            ScrollBox1->ensureVisible(int(centre.x()), int(centre.y()),
                                      int(onImage.width() / 2) + 40,
                                      int(onImage.height() / 2) + 40);
        });
    }
}

void TF_View::ShowMarks() {
    if (!F_Main || !F_Main->GhostScript)
        return;
    const TGhostScript& gs = *F_Main->GhostScript;
    const TFindBar::THighlights found = FindBar->Highlights(gs.CurrentPage);
    const auto text = FindBar->Text();
    // The resolution the boxes are measured at: the highlights' own, else the text's. If the boxes
    // are at 100 dpi and the page is shown at 150, the scale is 1.5 and x = 40 becomes 60. With
    // neither known the boxes are taken as they are.
    const int dpi = found.Dpi > 0 ? found.Dpi : text ? text->Dpi() : 0;
    const double scale = dpi > 0 ? double(gs.Resolution()) / dpi : 1.0;
    // On the page as it is turned in the view.
    const QSize page = gs.CurrentPage > 0 ? QSize(gs.PageWidth(), gs.PageHeight()) : QSize();
    const int turns = Image->Turns();
    const auto onPage = [&](const std::vector<QRectF>& boxes) {
        std::vector<QRectF> shown;
        // Scaled before being turned, because `page` is the upright size in pixels of the
        // resolution shown.
        for (const QRectF& b : boxes)
            shown.push_back(TImage::Turned(
                QRectF(b.x() * scale, b.y() * scale, b.width() * scale, b.height() * scale), page,
                turns));
        return shown;
    };
    Highlights->SetBoxes(onPage(found.Boxes), found.Current, TImage::Turned(page, turns));
    // Selection is made last in the constructor, so it can still be null when marks are asked for.
    if (Selection)
        Highlights->SetSelected(onPage(Selection->Boxes(gs.CurrentPage)));
    // The other pages in view are the frame's to paint.
    if (Stack->On())
        ScrollContent->update();
}

// Gives the transform from the text's pixels on `page` to the frame, or none when the page has no
// text data, no known size or no place on the frame. The current page lies where the image is, if
// that has a picture; otherwise a page has a place only while pages are stacked.
std::optional<QTransform> TF_View::TextOnFrame(int page) const {
    const TGhostScript& gs = *F_Main->GhostScript;
    const auto text = FindBar->Text();
    if (!text || page < 1 || page > text->PageCount())
        return std::nullopt;
    QRectF place;
    QSizeF upright; // the page's size in the text's pixels
    if (const auto& size = text->Page(page - 1).Size)
        upright = QSizeF(size->Width, size->Height);
    if (page == gs.CurrentPage && !Image->Picture()->Empty()) {
        place = Image->geometry();
        // Without a size in the text, the rendered page gives one: 1200 pixels at 150 dpi are 600
        // at a text resolution of 75.
        if (upright.isEmpty() && gs.Resolution() > 0)
            upright = QSizeF(gs.PageWidth(), gs.PageHeight()) * text->Dpi() / gs.Resolution();
    } else if (Stack->On()) {
        place = Stack->Slot(page);
    }
    if (place.isEmpty() || upright.isEmpty())
        return std::nullopt;
    const int turns = Image->Turns();
    // `place` is measured after the turn, so an odd number of quarters swaps its sides back to
    // upright.
    const QSizeF shown = turns % 2 ? place.size().transposed() : place.size();
    // Applied left to right: scale, turn, move. A text page of 600 by 800 in a place of 400 by
    // 300, turned once, has `shown` 300 by 400; it is scaled by 0.5 and the turn then fills the
    // 400 by 300.
    return QTransform::fromScale(shown.width() / upright.width(),
                                 shown.height() / upright.height()) *
           Turn(shown, turns) * QTransform::fromTranslate(place.x(), place.y());
}

void TF_View::PaintMarks(QPainter& painter, int page) const {
    const auto onFrame = TextOnFrame(page);
    if (!onFrame)
        return;
    const TFindBar::THighlights found = FindBar->Highlights(page);
    std::vector<QRectF> boxes, selected;
    // One box out for each box in, in the same order, since found.Current is matched by index.
    // Quarter turns keep the sides parallel to the axes, so mapRect gives the exact box and not a
    // larger one around it.
    for (const QRectF& box : found.Boxes)
        boxes.push_back(onFrame->mapRect(box));
    if (Selection)
        for (const QRectF& box : Selection->Boxes(page))
            selected.push_back(onFrame->mapRect(box));
    TMatchOverlay::Paint(painter, boxes, found.Current, selected);
}

void TF_View::B_PreviousClick() {
    if (!F_Main->CanTurnPages())
        return;
    platform::RunGuarded([this] {
        F_Main->GhostScript->PreviousPage();
        UpdatePageLabel();
        // Stacked, at the page's top, also where there is no page to move to.
        if (Stack->On())
            Stack->ShowTop(F_Main->GhostScript->CurrentPage);
    });
}

void TF_View::B_NextClick() {
    // Comes before the check, so the find bar hears of the page wanted even when pages cannot be
    // turned now.
    FindBar->PageWanted(F_Main->GhostScript->CurrentPage + 1);
    if (!F_Main->CanTurnPages())
        return;
    platform::RunGuarded([this] {
        F_Main->GhostScript->NextPage();
        UpdatePageLabel();
        // Stacked, at the page's top, also where there is no page to move to.
        if (Stack->On())
            Stack->ShowTop(F_Main->GhostScript->CurrentPage);
    });
}

void TF_View::CB_ResChange() {
    if (FUpdating)
        return;
    // An entry's resolution, or a fit to the view; rendered again also when it is in force.
    const int index = CB_Res->currentIndex();
    // Without a valid entry, or once the destructor has taken Zoom away, the page is just rendered
    // again.
    if (index >= 0 && Zoom)
        Zoom->ListPicked(index);
    else
        F_Main->RenderAgain(TF_Main::TAgain::NewSettings);
}

void TF_View::CB_SmoothClick() {
    if (FUpdating)
        return;
    // Set before RenderAgain, so that the new rendering uses it.
    F_Main->GhostScript->SetSmooth(CB_Smooth->isChecked());
    F_Main->RenderAgain(TF_Main::TAgain::NewSettings);
}

void TF_View::ShowStatus(const QString& text) {
    FStatus->Show(text);
}
