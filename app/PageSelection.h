#pragma once
// The text selected on the pages, and what the mouse does on them. A drag that starts on the
// text selects from the glyph under the press (or nearest it) to the one under the pointer,
// in the order the pages read, across pages in continuous pages, the view following the
// pointer past its edge; a double click selects a word; a click clears. A drag that starts
// away from the text, on a page whose text is not read yet, or with the middle button, moves
// the view instead. Ctrl+A selects the page's text, or the document's in continuous pages;
// Ctrl+C copies the selection to the clipboard, and the X selection holds it as soon as it
// is made. The text is the find bar's: the pages read so far.
#include "component/text/TextSelection.h"

#include <QObject>
#include <QPoint>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class TF_View;

class TPageSelection : public QObject {
  public:
    // Takes the mouse on the viewer's page and its keys; lives as long as the viewer.
    explicit TPageSelection(TF_View& view);

    const pstext::TTextSelection& Selection() const { return FSelection; }
    // The text selected, as find reads it; empty for none.
    QString Text() const;
    // Its boxes on page n (from 1), in the text's pixels, one per line.
    std::vector<QRectF> Boxes(int page) const;

    void Clear();
    // A file opened or reloaded: its text is another.
    void FileOpened();
    // Ctrl+A: the page shown, or every page read in continuous pages.
    void SelectAll();
    // Ctrl+C.
    void Copy() const;
    // A press on the page where text is not placed says this, once for the document.
    static QString UnplacedText(int pages, int of);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class TPlace { NoText, Unplaced, Placed };
    struct THit {
        TPlace Kind = TPlace::NoText;
        pstext::TTextPlace Place;
        double Away = 0; // off the glyph's box, in its font sizes
    };
    enum class TDrag { None, Selecting, Panning };

    // The glyph at a point of the frame: on the page under it, or in continuous pages the
    // page at its height, the one shown else.
    THit HitAt(QPoint frame) const;
    bool Press(QPoint frame, QPoint global, Qt::MouseButton button);
    void Move(QPoint frame, QPoint global);
    void Release();
    bool SelectWord(QPoint frame);
    void Select(pstext::TTextSelection selection);
    // What the pointer is on is placed text, near enough to take it.
    static bool OnText(const THit& hit);
    void TellUnplaced();
    // A press on the page takes the keys from a line typed in.
    void TakeTheKeys();
    void ToPrimary() const;

    TF_View& FView;
    pstext::TTextSelection FSelection;
    TDrag FDrag = TDrag::None;
    pstext::TTextPlace FAnchor;
    QPoint FPressedAt;     // on the frame
    QPoint FPressedGlobal; // on the screen, for the view moved by a drag
    QPoint FScrolledAt;    // the scroll bars' values at the press
    bool FDragged = false; // past the distance that makes a press a drag
    bool FTold = false;    // that this document's text cannot be placed
};
