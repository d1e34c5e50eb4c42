/*
 * Lets the user pick all pages, the page shown or a written range, and turns the pick into a
 * parsed set or an error text. The constructor disables what the given choice rules out; Chosen
 * reads the buttons and the field at the moment it is called. ChoiceAfterRun settles that choice
 * by comparing the pages marked with the pages drawn.
 */
#include "PagesBox.h"

#include "Main.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

TPagesBox::TPagesBox(QWidget* parent, const TPageChoice& choice, int current)
    : QGroupBox("Pages", parent), FCurrent(current) {
    setObjectName("GB_Pages");
    FAll = new QRadioButton("All", this);
    FAll->setObjectName("R_All");
    FAll->setChecked(true);
    FCurrentPage = new QRadioButton("Page " + QString::number(current), this);
    FCurrentPage->setObjectName("R_Current");
    FCurrentPage->setEnabled(choice.PagesCanBeChosen && current > 0);
    FRangeChoice = new QRadioButton("Pages:", this);
    FRangeChoice->setObjectName("R_Range");
    FRangeChoice->setEnabled(choice.PagesCanBeChosen);
    FRange = new QLineEdit(this);
    FRange->setObjectName("E_Pages");
    FRange->setPlaceholderText("3-7, 10");
    FRange->setEnabled(choice.PagesCanBeChosen);
    // textEdited comes from typing and not from setText, so only the user's own edit picks the
    // range.
    connect(FRange, &QLineEdit::textEdited, FRangeChoice,
            [this] { FRangeChoice->setChecked(true); });
    auto* reason = new QLabel(QString::fromStdString(choice.Reason), this);
    reason->setObjectName("L_Reason");
    reason->setVisible(!choice.PagesCanBeChosen);

    auto* row = new QHBoxLayout;
    row->addWidget(FAll);
    row->addWidget(FCurrentPage);
    row->addWidget(FRangeChoice);
    row->addWidget(FRange, 1);
    auto* column = new QVBoxLayout(this);
    column->addLayout(row);
    column->addWidget(reason);
}

dsc::TPageSetText TPagesBox::Chosen(int count) {
    if (FAll->isChecked())
        return {};
    dsc::TPageSetText read = FCurrentPage->isChecked()
                                 ? dsc::ParsePageSet(std::to_string(FCurrent))
                                 : dsc::ParsePageSet(FRange->text().toStdString());
    if (read.set && read.error.empty())
        read.error = read.set->PastTheEnd(count);
    if (!read.error.empty()) {
        // With an error the set is empty, just as it is for all pages, so a caller must look at
        // the error first.
        read.set.reset();
        FRange->setFocus();
    }
    return read;
}

TPageChoice ChoiceAfterRun(const TPreparedDocument& document, const TF_Main& mainWindow) {
    const TPageChoice choice = PageChoiceOf(document);
    const int marked = int(document.Facts().Structure.pages.size());
    const int drawn = mainWindow.GhostScript->PageCount();
    // During a run the drawn count may not be final, so it is not compared. With 12 marked and 10
    // drawn, only all pages remain.
    if (!choice.PagesCanBeChosen || mainWindow.Running() || drawn == marked)
        return choice;
    return {false, "Only all pages: the file draws " + std::to_string(drawn) +
                       " pages where its structure comments mark " + std::to_string(marked) + "."};
}
