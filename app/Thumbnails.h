#pragma once
// The side panel of small pictures of the pages, each with its label under it. Pictures are
// made from the stored pages (TGhostScript::GetThumbnail) only for the pages in view, one
// a turn of the event loop, and kept within a memory bound; pages are listed as they are
// announced, so pictures come in during a run. A click goes to its page; the page shown is
// marked and kept in view.
#include <QCache>
#include <QImage>
#include <QListView>
#include <QRectF>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class QTimer;
class TGhostScript;
class TThumbnailModel;

class TThumbnails : public QListView {
  public:
    // The room for one picture, in logical pixels.
    static constexpr QSize PictureRoom{120, 150};
    // Pictures kept, in bytes.
    static constexpr std::size_t MemoryBound = 24u << 20;

    explicit TThumbnails(QWidget* parent = nullptr);
    ~TThumbnails() override;

    // The component whose pages are shown; none before it exists and after it is gone.
    void SetPages(const TGhostScript* pages);
    // Pages were announced or dropped: the list follows within a tenth of a second, so that
    // a run's pages cost a few updates of a long list a second, not one a page.
    void PagesChanged();
    // The page shown may have changed: marked and scrolled into view at once, the rows
    // brought up to date first where it is not among them or the pages were dropped.
    void Follow();
    // The list as the pages are now: the pages announced, the page shown marked and in view.
    void Sync();
    // Called with the page (from 1) clicked.
    std::function<void(int page)> GoToPage;

    // The picture of page `row + 1` made for this list, if there is one.
    const QImage* Picture(int row) const;
    // The page marked as the one shown (from 1), 0 for none.
    int Marked() const { return FMarked; }
    // Pictures made so far (for the viewer's benchmark), and the bytes of those kept (at most).
    long PicturesMade() const { return FMade; }
    std::size_t HeldBytes() const;
    // Where `picture` shows for `row`, in the viewport: centred in its room, on whole
    // screen pixels so that its pixels are the screen's.
    QRectF PictureRect(int row, const QImage& picture) const;

    // For the item painter: the picture of `row` now, or the one of the pages before while it
    // is made; asks for it to be made when it is not there.
    const QImage* PictureToShow(int row);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QSize PictureRoomInPixels() const;
    void Want(int row);
    // Makes one picture asked for that is still in view.
    void MakeNext();
    bool InView(int row) const;
    void Mark(int page);

    const TGhostScript* FPages = nullptr;
    TThumbnailModel* FModel;
    QTimer* FSyncTimer;
    QTimer* FMakeTimer;
    std::uint64_t FPageSet = 0;
    int FMarked = 0;
    long FMade = 0;
    // Keyed by row; a null image for a page whose picture could not be made.
    QCache<int, QImage> FPictures;
    QCache<int, QImage> FBefore; // those of the pages before, shown until replaced
    std::vector<int> FWanted;
};
