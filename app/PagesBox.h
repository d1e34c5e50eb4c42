#pragma once
// The pages to save or print, as the Save As and Print dialogs offer them: all, the page
// shown, or a set written as "3-7, 10"; only all, with the reason beside them, where the
// document's pages cannot be cut out.
#include "component/DocumentPages.h"

#include <QGroupBox>

#include <optional>
#include <string>

class QLineEdit;
class QRadioButton;
class TF_Main;

class TPagesBox : public QGroupBox {
  public:
    // `current`: the page shown, 0 for none.
    TPagesBox(QWidget* parent, const TPageChoice& choice, int current);

    // The pages chosen of a document of `count` pages (no set: all of them), or why the
    // set written is none; the focus goes to it then.
    dsc::TPageSetText Chosen(int count);

  private:
    int FCurrent;
    QRadioButton* FAll = nullptr;
    QRadioButton* FCurrentPage = nullptr;
    QRadioButton* FRangeChoice = nullptr;
    QLineEdit* FRange = nullptr;
};

// What the marks allow, unless a run over the whole file drew another number of pages than
// they mark: the pages the viewer numbers are then not the ones the marks cut out.
TPageChoice ChoiceAfterRun(const TPreparedDocument& document, const TF_Main& mainWindow);
