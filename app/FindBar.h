#pragma once
// The viewer's find bar: a line under the buttons where the user types what to find in the
// document's text, with the way to the next and previous match and what it found. The
// text comes from the text run page by page: the bar finds what is read so far, says how
// far that is, and remembers an ask that found nothing yet.
#include "component/text/TextRun.h"
#include "component/text/TextSearch.h"
#include "platform/ThreadInbox.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

class TFindBar : public QWidget {
  public:
    explicit TFindBar(QWidget* parent = nullptr);

    // Ctrl+F opens the bar in `window`, F3 and Shift+F3 go to the next and previous match.
    void InstallKeys(QWidget& window);

    // Shows the bar with the line ready for typing.
    void Open();
    // Hides the bar and its highlights.
    void Close();
    void FindNext();
    void FindPrevious();
    // The page run drew more pages: the match gone to before its page was there is shown.
    void PagesArrived();
    // The user asked for `page`: one not drawn yet has the page run go on while a find
    // waits, until the next ask.
    void PageWanted(int page);

    // The text run follows the page runs: a file opened (or reloaded) throws the text
    // away; a page run starts a text run beside it unless the file's whole text is there
    // or being read; a page run stopped short has the text read up to the pages drawn.
    void FileOpened();
    void PageRunStarts(const std::string& file);
    void PageRunEnded(const std::string& file, bool wholeFile);

    // Where the text stands: no file, being read (some pages of it, perhaps), there, or
    // not to be had.
    void ForgetText();
    void SetReading();
    // Pages read so far; the text grows by the pages after those it has.
    void SetPartText(std::shared_ptr<const pstext::TTextIndex> text);
    void SetText(std::shared_ptr<const pstext::TTextIndex> text);
    void SetFailed(const QString& message);
    // What the find bar says for a text run that failed with `error`.
    static QString FailedText(const QString& error);
    // What it says beside the count once for a document where the places of the matches
    // on `pages` of its `of` pages are not known.
    static QString UnplacedText(int pages, int of);
    // What it says while the first `pages` pages are read.
    static QString ProgressText(int pages);
    // The text is read, as far as it is to be.
    bool HasText() const { return FState == TState::Ready; }
    bool Reading() const { return FState == TState::Reading; }
    // The pages that can be searched now.
    int PagesRead() const { return FText ? FText->PageCount() : 0; }
    // Those pages' text, which selection on the pages takes too; none before the first.
    std::shared_ptr<const pstext::TTextIndex> Text() const { return FText; }

    // The boxes of the matches on `page`, in pixels at the text run's resolution (`Dpi`),
    // each marked when it belongs to the current match; none while the bar is closed.
    struct THighlights {
        std::vector<QRectF> Boxes;
        std::vector<bool> Current;
        int Dpi = 0;
    };
    THighlights Highlights(int page) const;
    const std::vector<pstext::TMatch>& Matches() const { return FMatches; }
    int CurrentMatch() const { return FCurrent; }

    // The page shown now, to search from.
    std::function<int()> CurrentPage;
    // The pages the page run has drawn.
    std::function<int()> PagesDrawn;
    // Shows the page of a match.
    std::function<void(int page)> GoToPage;
    // The matches to highlight changed.
    std::function<void()> HighlightsChanged;
    // The page run waits (true) or goes on: while an ask waits for text not read yet, the
    // text run has the processors.
    std::function<void(bool held)> HoldPages;
    // Whether the bar has the page run wait now.
    bool HoldsPages() const { return FHolding; }

    QLabel* Label;
    QLineEdit* E_Find;
    QPushButton* B_FindPrevious;
    QPushButton* B_FindNext;
    QLabel*
        L_Find; // what was found: "match 2 of 5", "No match", ...; where matches cannot be marked
    QLabel* L_FindRead; // how far the text is read while it is: "... pages 1-120 so far"
    QLabel* L_FindNote; // a note on the last step: round to the start or the end
    QPushButton* B_FindClose;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class TState { NoText, Reading, Ready, Failed };
    enum class TAsk { None, Next, Previous };

    void Search();
    // Adds the matches on the pages after `from` (pages from 1).
    void SearchOn(int from);
    // Keeps the text and its matches to the first `pages` pages.
    void KeepFirst(int pages);
    // The text of a page run stopped short: as far as the pages drawn.
    void KeepToTheLimit();
    void Step(bool forward);
    // Goes to the match asked for before there was one, once there is.
    void TakeUpAsk();
    void ShowCount();
    void Changed();
    // An ask waits: there is a term, no match in the pages read, more text to come.
    bool Waiting() const;
    // Holds the page run while an ask waits, unless the user wanted the pages since.
    void UpdateHold();
    // A new ask: the term changed, or Next or Previous.
    void Asked();
    // A text run over `file`, beside the page run.
    void StartReading(const std::string& file);
    void Read(int generation, pstext::TTextRead read);

    TState FState = TState::NoText;
    QString FError;
    std::shared_ptr<const pstext::TTextIndex> FText;
    std::vector<pstext::TMatch> FMatches;
    int FCurrent = -1;
    TAsk FPending = TAsk::None;
    // A private folder for the text run's output, in the process's own.
    const std::string& TextFolder();

    // The reader's result comes to this thread through the inbox, as the page runs' do.
    platform::TThreadInbox::TPost FToWindow;
    pstext::TTextReader FReader;
    std::string FFolder;
    int FGeneration = 0;       // of the text run whose text is wanted
    bool FReaderGoing = false; // that run is going
    bool FWhole = false;       // the text held is the whole file's
    bool FPageRun = false;     // a page run is going
    int FPageRuns = 0;         // page runs started
    // The file's whole text while only the pages a stopped run drew are searched.
    std::shared_ptr<const pstext::TTextIndex> FWholeText;
    std::string FFile;        // the file the page runs draw
    int FLimit = -1;          // the pages drawn by a page run stopped short: the text ends there
    int FDueOnPage = 0;       // the current match's page, to show once it is drawn
    bool FHolding = false;    // the page run is held
    bool FPagesFirst = false; // the user wanted pages (a new file or run, a page not drawn)
};
