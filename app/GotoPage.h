#pragma once
// "Go to page": asks for a page number and shows that page.
#include <QString>

#include <optional>

class TPageScroller;
class QWidget;

// The page `text` names when it is a page of a document of `count` pages; otherwise
// nothing, and `message` says which pages there are.
std::optional<int> PageNamed(const QString& text, int count, QString& message);

// Asks for a page number in the dialog `GotoPage` over `parent`, with the current page
// filled in, and shows the page from its top. A number that is not a page of the document
// gets a message saying which pages there are, and the question comes again.
void AskGotoPage(QWidget* parent, TPageScroller& scroller);
