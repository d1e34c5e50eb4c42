#pragma once
// Reading a document by scrolling: the wheel and the keys scroll the viewer's page, and
// scrolling on past the bottom of a page shows the next page from its top, past the top
// the previous page from its bottom.
#include <QObject>

class TF_View;

class TPageScroller : public QObject {
  public:
    // Takes the wheel over the viewer's scroll box; lives as long as the viewer.
    explicit TPageScroller(TF_View& view);

    enum class TStep { Line, Screen };
    // Down a line or a screenful, or on to the next page's top at the bottom of a page.
    void Down(TStep step);
    // Up a line or a screenful, or back to the previous page's bottom at its top.
    void Up(TStep step);
    // Sideways a line; the page never changes.
    void Sideways(bool right);
    // Shows page n from its top; nothing when there is no page n.
    void ShowPage(int n);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Turns one page on (+1) or back (-1); answers whether there was a page to turn to.
    bool Turn(int direction);
    // Shows `page` from its top or from its bottom; answers whether it is shown.
    bool ShowAt(int page, bool fromTop);
    TF_View& FView;
};
