#include "FindBar.h"

#include "component/TempDir.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace {

QPushButton* BarButton(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // The typing line keeps the focus, so Enter and Escape always reach it.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

TFindBar::TFindBar(QWidget* parent)
    : QWidget(parent), FToWindow((new platform::TThreadInbox(this))->Poster()) {
    setObjectName("FindBar");
    setFixedHeight(31);
    Label = new QLabel("Find:", this);
    Label->setObjectName("L_FindLabel");
    E_Find = new QLineEdit(this);
    E_Find->setObjectName("E_Find");
    E_Find->setMinimumWidth(220);
    E_Find->setClearButtonEnabled(true);
    B_FindPrevious = BarButton("Previous", "B_FindPrevious", this);
    B_FindNext = BarButton("Next", "B_FindNext", this);
    L_Find = new QLabel(this);
    L_Find->setObjectName("L_Find");
    L_FindRead = new QLabel(this);
    L_FindRead->setObjectName("L_FindRead");
    L_FindNote = new QLabel(this);
    L_FindNote->setObjectName("L_FindNote");
    B_FindClose = BarButton("Close", "B_FindClose", this);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 2, 8, 2);
    layout->addWidget(Label);
    layout->addWidget(E_Find);
    layout->addWidget(B_FindPrevious);
    layout->addWidget(B_FindNext);
    layout->addSpacing(8);
    layout->addWidget(L_Find);
    layout->addSpacing(8);
    layout->addWidget(L_FindRead);
    layout->addSpacing(8);
    layout->addWidget(L_FindNote, 1);
    layout->addWidget(B_FindClose);

    E_Find->installEventFilter(this);
    connect(E_Find, &QLineEdit::textChanged, this, [this] {
        Asked();
        Search();
    });
    connect(B_FindNext, &QPushButton::clicked, this, [this] { FindNext(); });
    connect(B_FindPrevious, &QPushButton::clicked, this, [this] { FindPrevious(); });
    connect(B_FindClose, &QPushButton::clicked, this, [this] { Close(); });
    hide();
    // Made before any page run: a run empties the private folder of what it did not find
    // there at its start, and the text run goes on beside it.
    try {
        TextFolder();
    } catch (...) {
        FFolder.clear();
    }
}

bool TFindBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched != E_Find)
        return false;
    const bool shortcut = event->type() == QEvent::ShortcutOverride;
    if (!shortcut && event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Escape and Enter belong to the bar while one types: the window's own keys for them
    // (stopping a run, say) must not take them first.
    if (key->key() != Qt::Key_Escape && !enter)
        return false;
    if (shortcut) {
        event->accept();
        return true;
    }
    if (key->key() == Qt::Key_Escape)
        Close();
    else if (key->modifiers() & Qt::ShiftModifier)
        FindPrevious();
    else
        FindNext();
    return true;
}

void TFindBar::InstallKeys(QWidget& window) {
    const auto key = [&](QKeyCombination combination, auto action) {
        auto* shortcut = new QShortcut(QKeySequence(combination), &window);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    key(QKeyCombination(Qt::CTRL, Qt::Key_F), [this] { Open(); });
    key(QKeyCombination(Qt::Key_F3), [this] { FindNext(); });
    key(QKeyCombination(Qt::SHIFT, Qt::Key_F3), [this] { FindPrevious(); });
}

void TFindBar::Open() {
    show();
    E_Find->setFocus(Qt::ShortcutFocusReason);
    E_Find->selectAll();
    ShowCount();
    Changed();
}

void TFindBar::Close() {
    const bool hadFocus = E_Find->hasFocus();
    hide();
    FPending = TAsk::None;
    L_FindNote->clear();
    if (hadFocus && window())
        window()->setFocus(Qt::OtherFocusReason);
    Changed();
}

// A text run thrown away ends on its own thread: the window thread waits for nothing, and
// the page run it may meet there has a folder of its own.
void TFindBar::FileOpened() {
    FPagesFirst = true;
    FDueOnPage = 0;
    FWholeText.reset();
    FReader.Cancel();
    FReaderGoing = false;
    ++FGeneration;
    FWhole = false;
    FLimit = -1;
    SetReading();
}

void TFindBar::PageRunStarts(const std::string& file) {
    FPageRun = true;
    ++FPageRuns;
    FFile = file;
    FLimit = -1;
    // The user asked for these pages (a file, a resolution): an ask held over from before
    // does not keep them waiting.
    FPagesFirst = true;
    UpdateHold();
    // Another resolution, say, draws the same file again: its text stays, all of it.
    if (auto whole = std::move(FWholeText)) {
        FWholeText.reset();
        FWhole = true;
        SetText(std::move(whole));
        return;
    }
    const bool partText = FState == TState::Ready && !FWhole;
    if (FState != TState::Reading && !partText)
        return;
    if (FReaderGoing)
        FReader.Limit(-1);
    else
        StartReading(file);
}

void TFindBar::PageRunEnded(const std::string&, bool wholeFile) {
    FPageRun = false;
    UpdateHold();
    if (wholeFile)
        return;
    // Stopped short: the text is read as far as the pages drawn, and no further. A run
    // started at once over the same file (another resolution, say) wants the reading as it
    // is: the limit applies from the window thread's next turn, unless a run began.
    FLimit = PagesDrawn ? std::max(PagesDrawn(), 0) : 0;
    const int runs = FPageRuns;
    FToWindow([this, runs] {
        if (runs == FPageRuns && !FPageRun)
            KeepToTheLimit();
    });
}

void TFindBar::KeepToTheLimit() {
    if (FLimit < 0)
        return;
    if (FReaderGoing)
        FReader.Limit(FLimit);
    if (PagesRead() > FLimit) {
        if (FWhole)
            FWholeText = FText;
        KeepFirst(FLimit);
        FWhole = false;
    }
    ShowCount();
    Changed();
}

const std::string& TFindBar::TextFolder() {
    std::error_code ec;
    if (FFolder.empty() || !std::filesystem::is_directory(FFolder, ec))
        FFolder = MakePrivateFolder(ProcessTempDir());
    return FFolder;
}

void TFindBar::StartReading(const std::string& file) {
    FState = TState::Reading;
    const int generation = ++FGeneration;
    FReaderGoing = true;
    // Both are dropped unrun once the bar and its inbox are gone.
    FReader.Start(
        file, TextFolder(),
        [this, generation](pstext::TTextRead read) {
            FToWindow([this, generation, read] { Read(generation, read); });
        },
        [this, generation](std::shared_ptr<const pstext::TTextIndex> soFar) {
            FToWindow([this, generation, soFar] {
                if (generation == FGeneration)
                    SetPartText(soFar);
            });
        });
    if (FHolding)
        FReader.TakeProcessors();
    ShowCount();
    UpdateHold();
}

void TFindBar::Read(int generation, pstext::TTextRead read) {
    if (generation != FGeneration)
        return;
    FReaderGoing = false;
    if (!read.Text) {
        SetFailed(QString::fromStdString(read.Error));
        return;
    }
    if (FLimit >= 0 && read.Text->PageCount() > FLimit) {
        if (read.Whole)
            FWholeText = read.Text;
        read.Text = read.Text->First(FLimit);
        read.Whole = false;
    }
    if (!read.Whole && FPageRun) {
        // It ended at the pages a stopped run drew as the next run began: read on.
        SetPartText(read.Text);
        StartReading(FFile);
        return;
    }
    FWhole = read.Whole;
    SetText(read.Text);
}

void TFindBar::ForgetText() {
    FWholeText.reset();
    FReader.Cancel();
    FReaderGoing = false;
    ++FGeneration;
    FWhole = false;
    FLimit = -1;
    FState = TState::NoText;
    FText.reset();
    FError.clear();
    Search();
}

void TFindBar::SetReading() {
    FState = TState::Reading;
    FText.reset();
    Search();
}

void TFindBar::SetPartText(std::shared_ptr<const pstext::TTextIndex> text) {
    if (!text)
        return;
    if (FLimit >= 0 && text->PageCount() > FLimit)
        text = text->First(FLimit);
    const int had = PagesRead();
    // A run that reads again what is held says nothing new until it passes it.
    if (text->PageCount() <= had)
        return;
    FText = std::move(text);
    SearchOn(had);
    TakeUpAsk();
    ShowCount();
    Changed();
}

void TFindBar::SetText(std::shared_ptr<const pstext::TTextIndex> text) {
    // The current match stays current: the same match on its page.
    int page = 0, nth = 0;
    if (FCurrent >= 0) {
        page = FMatches[std::size_t(FCurrent)].Page;
        for (int i = FCurrent - 1; i >= 0 && FMatches[std::size_t(i)].Page == page; --i)
            ++nth;
    }
    FText = std::move(text);
    FState = FText ? TState::Ready : TState::NoText;
    FCurrent = -1;
    FMatches.clear();
    SearchOn(0);
    const auto first = std::find_if(FMatches.begin(), FMatches.end(),
                                    [page](const pstext::TMatch& m) { return m.Page == page; });
    if (page > 0 && first != FMatches.end() && first + nth < FMatches.end() &&
        (first + nth)->Page == page)
        FCurrent = int(first - FMatches.begin()) + nth;
    else
        L_FindNote->clear();
    ShowCount();
    Changed();
    const TAsk pending = std::exchange(FPending, TAsk::None);
    if (pending != TAsk::None && isVisible())
        Step(pending == TAsk::Next);
}

void TFindBar::SetFailed(const QString& message) {
    FState = TState::Failed;
    FText.reset();
    FError = message;
    FPending = TAsk::None;
    Search();
}

QString TFindBar::FailedText(const QString& error) {
    // The text run's own sentences say it already.
    static const QString Lead = "The text could not be read";
    return error.startsWith(Lead) ? error : Lead + ": " + error;
}

QString TFindBar::ProgressText(int pages) {
    return pages == 1 ? QString("Reading the text: page 1 so far")
                      : QString("Reading the text: pages 1-%1 so far").arg(pages);
}

void TFindBar::Search() {
    FCurrent = -1;
    FDueOnPage = 0;
    FMatches.clear();
    SearchOn(0);
    L_FindNote->clear();
    ShowCount();
    Changed();
}

void TFindBar::SearchOn(int from) {
    if (!FText)
        return;
    std::vector<pstext::TMatch> more = FText->FindAll(E_Find->text().toStdString(), from + 1);
    FMatches.insert(FMatches.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
}

void TFindBar::KeepFirst(int pages) {
    if (!FText || FText->PageCount() <= pages)
        return;
    FText = FText->First(pages);
    std::erase_if(FMatches, [pages](const pstext::TMatch& m) { return m.Page > pages; });
    if (FCurrent >= int(FMatches.size())) {
        FCurrent = -1;
        L_FindNote->clear();
    }
}

void TFindBar::TakeUpAsk() {
    if (FPending == TAsk::None || FMatches.empty() || !isVisible())
        return;
    Step(std::exchange(FPending, TAsk::None) == TAsk::Next);
}

void TFindBar::ShowCount() {
    QString text;
    const bool asked = !E_Find->text().trimmed().isEmpty();
    const bool partRead = FState == TState::Reading && PagesRead() > 0;
    switch (FState) {
    case TState::NoText:
        text = "Open a file to search its text";
        break;
    case TState::Failed:
        text = FailedText(FError);
        break;
    case TState::Reading:
        if (!partRead) {
            text = "Reading the text...";
            break;
        }
        [[fallthrough]];
    case TState::Ready:
        if (!asked)
            text.clear();
        else if (FMatches.empty())
            text = "No match";
        else if (FCurrent >= 0)
            text = QString("match %1 of %2").arg(FCurrent + 1).arg(FMatches.size());
        else if (FMatches.size() == 1)
            text = "1 match";
        else
            text = QString("%1 matches").arg(FMatches.size());
        break;
    }
    // Said once for the document, not for each match.
    if (const int unplaced = FText ? FText->PagesWithoutPlaces() : 0;
        unplaced > 0 && !FMatches.empty() && (FState == TState::Ready || partRead))
        text += QString::fromUtf8(" \u00b7 ") + UnplacedText(unplaced, FText->PageCount());
    L_Find->setText(text);
    L_FindRead->setText(partRead ? ProgressText(PagesRead()) : QString());
}

QString TFindBar::UnplacedText(int pages, int of) {
    if (pages >= of)
        return "Matches cannot be marked in this document: their places on the pages are not "
               "known";
    return QString("Matches cannot be marked on %1 of %2 pages: their places there are not known")
        .arg(pages)
        .arg(of);
}

void TFindBar::PageWanted(int page) {
    if (PagesDrawn && page > PagesDrawn()) {
        FPagesFirst = true;
        UpdateHold();
    }
}

bool TFindBar::Waiting() const {
    return isVisible() && !E_Find->text().trimmed().isEmpty() && FState == TState::Reading &&
           FReaderGoing && FPageRun && FMatches.empty();
}

void TFindBar::UpdateHold() {
    const bool hold = Waiting() && !FPagesFirst;
    if (hold == FHolding)
        return;
    FHolding = hold;
    // The processors the page run leaves go to the text run.
    if (hold)
        FReader.TakeProcessors();
    if (HoldPages)
        HoldPages(hold);
}

void TFindBar::Asked() {
    FPagesFirst = false;
}

void TFindBar::PagesArrived() {
    if (FDueOnPage == 0 || !PagesDrawn || PagesDrawn() < FDueOnPage)
        return;
    const int page = std::exchange(FDueOnPage, 0);
    if (GoToPage)
        GoToPage(page);
}

void TFindBar::FindNext() {
    Asked();
    Step(true);
    UpdateHold();
}

void TFindBar::FindPrevious() {
    Asked();
    Step(false);
    UpdateHold();
}

void TFindBar::Step(bool forward) {
    if (!isVisible())
        Open();
    if (FState == TState::Reading && FMatches.empty()) {
        // Found once the pages that hold it are read.
        FPending = forward ? TAsk::Next : TAsk::Previous;
        return;
    }
    FPending = TAsk::None;
    if (FMatches.empty()) {
        L_FindNote->clear();
        return;
    }
    const int count = int(FMatches.size());
    const int page = CurrentPage ? CurrentPage() : 1;
    const bool fromCurrent = FCurrent >= 0 && FMatches[std::size_t(FCurrent)].Page == page;
    int next;
    bool wrapped;
    if (fromCurrent) {
        next = FCurrent + (forward ? 1 : -1);
        wrapped = next < 0 || next >= count;
        next = (next + count) % count;
    } else if (forward) {
        next = pstext::FirstFrom(FMatches, page);
        wrapped = FMatches[std::size_t(next)].Page < page;
    } else {
        // The last match on this page or before it; round to the last of all.
        next = count - 1;
        while (next >= 0 && FMatches[std::size_t(next)].Page > page)
            --next;
        wrapped = next < 0;
        if (wrapped)
            next = count - 1;
    }
    FCurrent = next;
    const pstext::TMatch& match = FMatches[std::size_t(next)];
    // The text may be read ahead of the pages drawn: a page still to come is shown when
    // it is there.
    FDueOnPage = PagesDrawn && PagesDrawn() < match.Page ? match.Page : 0;
    if (GoToPage)
        GoToPage(match.Page);
    QString note;
    if (wrapped)
        note = forward ? "Passed the end: on from the first page"
                       : "Passed the start: back from the last page";
    L_FindNote->setText(note);
    ShowCount();
    Changed();
}

TFindBar::THighlights TFindBar::Highlights(int page) const {
    THighlights h;
    if (!isVisible() || !FText)
        return h;
    h.Dpi = FText->Dpi();
    for (std::size_t i = 0; i < FMatches.size(); ++i) {
        if (FMatches[i].Page != page)
            continue;
        for (const QRectF& box : FMatches[i].Boxes) {
            h.Boxes.push_back(box);
            h.Current.push_back(int(i) == FCurrent);
        }
    }
    return h;
}

void TFindBar::Changed() {
    UpdateHold();
    if (HighlightsChanged)
        HighlightsChanged();
}
