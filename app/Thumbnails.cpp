/*
 * Lists the pages as rows and makes their pictures on demand, driven by painting. The delegate
 * asks PictureToShow for a row; a miss queues the row through Want, and a timer runs MakeNext,
 * which makes one picture, caches it and repaints the row. Sync brings the rows, the caches and
 * the mark in line with the component, and treats a changed PageSet as a new set of pages. Rows
 * count from 0 and pages from 1.
 */
#include "Thumbnails.h"

#include "component/GhostScript.h"

#include <QAbstractListModel>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace {

constexpr int Pad = 6;

} // namespace

// One row per page announced; the label is the document's, else the page's number.
class TThumbnailModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;
    // Not owned; while it is null, data gives nothing for a row.
    const TGhostScript* Pages = nullptr;

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : FRows; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !Pages || !index.isValid())
            return {};
        const int page = index.row() + 1;
        const std::string label = Pages->PageLabel(page);
        return label.empty() ? QString::number(page) : QString::fromStdString(label);
    }

    int Rows() const { return FRows; }
    void Reset(int rows) {
        beginResetModel();
        FRows = rows;
        endResetModel();
    }
    // `rows` must be more than FRows: growing from 3 rows to 5 announces rows 3 to 4 as new.
    void Grow(int rows) {
        beginInsertRows({}, FRows, rows - 1);
        FRows = rows;
        endInsertRows();
    }

  private:
    // The rows the view has been told of. It can trail the component's page count until the next
    // Sync, and changes only between the begin and end calls that Qt's models require.
    int FRows = 0;
};

namespace {

// The room for a picture in a list's cell.
QRect Room(const QRect& cell) {
    return {cell.x() + Pad, cell.y() + Pad, TThumbnails::PictureRoom.width(),
            TThumbnails::PictureRoom.height()};
}

// Each page's picture at one screen pixel per picture pixel, centred in its room, its label
// under it; the page shown on the highlight colour.
class TThumbnailPainter : public QStyledItemDelegate {
  public:
    explicit TThumbnailPainter(TThumbnails& list) : QStyledItemDelegate(&list), FList(list) {}

    // A cell is 132 wide, the 120 of the room and a pad on each side. The third pad in the height
    // is for the gap between picture and label.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {TThumbnails::PictureRoom.width() + 2 * Pad,
                TThumbnails::PictureRoom.height() + 3 * Pad + option.fontMetrics.height()};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QRect cell = option.rect;
        const bool marked = index.row() + 1 == FList.Marked();
        const QPalette& palette = option.palette;
        if (marked)
            painter->fillRect(cell.adjusted(1, 1, -1, -1), palette.color(QPalette::Highlight));
        const QRect room = Room(cell);
        if (const QImage* picture = FList.PictureToShow(index.row());
            picture && !picture->isNull()) {
            painter->drawImage(FList.PictureRect(index.row(), *picture).topLeft(), *picture);
        } else {
            painter->setPen(palette.color(QPalette::Mid));
            // drawRect's outline reaches one pixel past the rectangle's width and height, so the
            // right and bottom are taken in one more: the frame then stands 20 from both sides and
            // 10 from top and bottom.
            painter->drawRect(room.adjusted(20, 10, -21, -11));
        }
        const QRect text(cell.x() + 2, room.bottom() + Pad, cell.width() - 4,
                         option.fontMetrics.height());
        painter->setPen(palette.color(marked ? QPalette::HighlightedText : QPalette::Text));
        const QString label = index.data(Qt::DisplayRole).toString();
        painter->drawText(text, Qt::AlignHCenter | Qt::AlignTop,
                          option.fontMetrics.elidedText(label, Qt::ElideRight, text.width()));
    }

  private:
    TThumbnails& FList;
};

} // namespace

// Cache costs are counted in kilobytes, as QCache takes an int: 24 MB gives FPictures a limit of
// 24576, and FBefore half of that, 12288, on top of it.
TThumbnails::TThumbnails(QWidget* parent)
    : QListView(parent), FModel(new TThumbnailModel(this)), FSyncTimer(new QTimer(this)),
      FMakeTimer(new QTimer(this)), FPictures(int(MemoryBound >> 10)),
      FBefore(int(MemoryBound >> 11)) {
    setObjectName("Thumbnails");
    setModel(FModel);
    setItemDelegate(new TThumbnailPainter(*this));
    // Every cell is the same size, so a list of thousands of pages is laid out at once.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The keys stay with the page.
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(40);
    // The scroll bar is always there, so the width can be fixed to one cell, the bar and the
    // frame.
    setFixedWidth(PictureRoom.width() + 2 * Pad + verticalScrollBar()->sizeHint().width() +
                  2 * frameWidth());
    FSyncTimer->setSingleShot(true);
    FSyncTimer->setInterval(100);
    connect(FSyncTimer, &QTimer::timeout, this, [this] { Sync(); });
    FMakeTimer->setSingleShot(true);
    // An interval of 0 fires once waiting events are handled, so input and painting get their turn
    // between two pictures.
    FMakeTimer->setInterval(0);
    connect(FMakeTimer, &QTimer::timeout, this, [this] { MakeNext(); });
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (GoToPage && index.isValid())
            GoToPage(index.row() + 1);
    });
    // Hidden explicitly, so that showing the parent does not bring the list up with it.
    hide();
}

TThumbnails::~TThumbnails() = default;

// Starts over for another component, or empties the list for null. Nothing is marked here; the
// next Sync or Follow does that.
void TThumbnails::SetPages(const TGhostScript* pages) {
    FPages = pages;
    FModel->Pages = pages;
    FPageSet = pages ? pages->PageSet() : 0;
    FPictures.clear();
    FBefore.clear();
    FWanted.clear();
    FMarked = 0;
    FModel->Reset(pages ? pages->PageCount() : 0);
}

void TThumbnails::PagesChanged() {
    // A timer already running is left alone: restarting it at each page would put the update off
    // for as long as pages keep coming. A hidden list needs no timer, since showEvent syncs.
    if (isVisible() && !FSyncTimer->isActive())
        FSyncTimer->start();
}

void TThumbnails::showEvent(QShowEvent* event) {
    QListView::showEvent(event);
    Sync();
}

void TThumbnails::Sync() {
    FSyncTimer->stop();
    if (!FPages || !isVisible())
        return;
    const int count = FPages->PageCount();
    if (FPages->PageSet() != FPageSet) {
        // The pages before, most likely the same pages drawn again, show until theirs are made.
        FPageSet = FPages->PageSet();
        FBefore.clear();
        // The copies share their pixels with the originals, so this is cheap, and they outlive the
        // clear below. Null images are not carried over, so a page that failed before is tried
        // again in the new set.
        for (const int row : FPictures.keys())
            if (const QImage* picture = FPictures.object(row); picture && !picture->isNull())
                FBefore.insert(row, new QImage(*picture), int(picture->sizeInBytes() >> 10) + 1);
        FPictures.clear();
        FWanted.clear();
        // Cleared along with the rows, so that the Mark below sees a change and marks and scrolls
        // again even when the page number is the same.
        FMarked = 0;
        FModel->Reset(count);
    } else if (count > FModel->Rows()) {
        FModel->Grow(count);
    } else if (count < FModel->Rows()) {
        FMarked = 0;
        FModel->Reset(count);
    }
    Mark(FPages->CurrentPage);
    // The labels may have come or gone with the run.
    viewport()->update();
}

void TThumbnails::Follow() {
    if (!FPages || !isVisible())
        return;
    // Only these cases are worth an immediate Sync. Otherwise the page is already a row and can be
    // marked now, while a differing page count waits for the timer.
    if (FPages->PageSet() != FPageSet || FPages->CurrentPage > FModel->Rows()) {
        Sync();
        return;
    }
    Mark(FPages->CurrentPage);
    if (FPages->PageCount() != FModel->Rows())
        PagesChanged();
}

void TThumbnails::Mark(int page) {
    const int shown = page >= 1 && page <= FModel->Rows() ? page : 0;
    // The list scrolls only when the marked page changes, so the syncs during a run do not pull it
    // back from where the user scrolled it.
    if (shown == FMarked)
        return;
    const int before = FMarked;
    FMarked = shown;
    if (before > 0 && before <= FModel->Rows())
        update(FModel->index(before - 1));
    if (shown > 0) {
        update(FModel->index(shown - 1));
        scrollTo(FModel->index(shown - 1), QAbstractItemView::EnsureVisible);
    }
}

QRectF TThumbnails::PictureRect(int row, const QImage& picture) const {
    const QRect room = Room(visualRect(FModel->index(row)));
    const qreal ratio = picture.devicePixelRatio();
    const QSizeF size = QSizeF(picture.size()) / ratio;
    // Rounds down to a whole screen pixel. At ratio 1.5, a picture 151 pixels wide is 100.67 wide
    // and would start at 15.67 in a cell at 0; that is pixel 23.5, taken down to 23, or 15.33. The
    // 1e-6 keeps a product that rounding left just under a whole number from losing a pixel.
    const auto onPixel = [ratio](qreal v) { return std::floor(v * ratio + 1e-6) / ratio; };
    return {QPointF(onPixel(room.x() + (room.width() - size.width()) / 2),
                    onPixel(room.y() + (room.height() - size.height()) / 2)),
            size};
}

std::size_t TThumbnails::HeldBytes() const {
    // What the cache counts (a kilobyte over each picture), without touching its order.
    return std::size_t(FPictures.totalCost()) << 10;
}

const QImage* TThumbnails::Picture(int row) const {
    return FPictures.object(row);
}

QSize TThumbnails::PictureRoomInPixels() const {
    const qreal ratio = devicePixelRatioF();
    return {int(std::floor(PictureRoom.width() * ratio)),
            int(std::floor(PictureRoom.height() * ratio))};
}

// A null image counts as an answer, so a page that failed is not asked for again at each paint. A
// picture made for another screen ratio is queued to be made anew. The pointer belongs to a cache,
// so use it before the caches change.
const QImage* TThumbnails::PictureToShow(int row) {
    if (const QImage* picture = FPictures.object(row);
        picture && (picture->isNull() || picture->devicePixelRatio() == devicePixelRatioF()))
        return picture;
    Want(row);
    return FBefore.object(row);
}

void TThumbnails::Want(int row) {
    // A row is painted many times while it waits, so it is queued only once.
    if (std::find(FWanted.begin(), FWanted.end(), row) == FWanted.end())
        FWanted.push_back(row);
    if (!FMakeTimer->isActive())
        FMakeTimer->start();
}

bool TThumbnails::InView(int row) const {
    return row < FModel->Rows() && visualRect(FModel->index(row)).intersects(viewport()->rect());
}

void TThumbnails::MakeNext() {
    // Pages scrolled past before their turn are not made.
    while (!FWanted.empty() && !InView(FWanted.front()))
        FWanted.erase(FWanted.begin());
    if (FWanted.empty() || !FPages)
        return;
    // Rows of the pages before are not made from the pages now.
    if (FPages->PageSet() != FPageSet) {
        // Sync empties the queue and resets the rows; the repaint that follows asks for the
        // pictures in view again.
        Sync();
        return;
    }
    const int row = FWanted.front();
    FWanted.erase(FWanted.begin());
    const QSize room = PictureRoomInPixels();
    auto picture = std::make_unique<QImage>();
    try {
        const auto made = FPages->GetThumbnail(row + 1, room.width(), room.height());
        if (!made)
            return;
        *picture = made->Image();
        picture->setDevicePixelRatio(devicePixelRatioF());
    } catch (const std::exception&) {
        // A page the store cannot give keeps its empty frame; its page says why when shown.
    }
    ++FMade;
    // Worked out before release() gives the image away. The added one keeps a null image from
    // costing nothing: 120 by 150 pixels of four bytes are 72000 bytes, 70 whole kilobytes, so the
    // cost is 71.
    const int cost = int(picture->sizeInBytes() >> 10) + 1;
    FPictures.insert(row, picture.release(), cost);
    FBefore.remove(row);
    update(FModel->index(row));
    if (!FWanted.empty())
        FMakeTimer->start();
}
