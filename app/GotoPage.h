#pragma once
// Pages by number or by the document's own label: the page label's text, and "Go to page",
// which asks for one and shows that page.
#include <QString>

#include <functional>
#include <optional>
#include <string>

class TGhostScript;
class TPageScroller;
class QFontMetrics;
class QWidget;

// A label of the document's structure comments as text on screen: UTF-8 where it is, else
// its bytes as Latin-1 characters.
QString LabelText(const std::string& label);

// The page label: "4 of 397"; where the document labels the page otherwise, its label
// first: "iv (4 of 397)". Within `width` pixels of `metrics`, the label cut short where the
// whole does not fit ("Appendi… (300 of 397)"), and left out where the numbers alone fill it.
QString PageLabelText(int page, int count, const std::string& label, const QFontMetrics& metrics,
                      int width);

// The first page labelled `text`, 0 when none is.
using TLabelled = std::function<int(const QString& text)>;

// The page `text` names in a document of `count` pages: the first page with that label
// (a label wins over a page number, as in other viewers: with labels shown, "4" means the
// page labelled 4), else page number `text`; otherwise nothing, and `message` says which
// pages there are.
std::optional<int> PageNamed(const QString& text, int count, QString& message,
                             const TLabelled& labelled = {});

// The page `text` names among the pages `gs` has announced, as PageNamed reads it.
std::optional<int> PageNamed(const TGhostScript& gs, const QString& text, QString& message);

// What names page n, as the dialog reads it back: its label, else its number; empty
// when neither leads to it (a label that an earlier page has too).
QString NameOfPage(const TGhostScript& gs, int n);

// Asks for a page in the dialog `GotoPage` over `parent`, with the current page's name
// filled in, and shows the page from its top. Text that names no page gets a message
// saying which pages there are, and the question comes again.
void AskGotoPage(QWidget* parent, TPageScroller& scroller);
