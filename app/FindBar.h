#pragma once
// The viewer's find bar: a line under the buttons where the user types what to find in the
// document's text, with the way to the next and previous match and what it found. The
// text comes from the text run; until it is there the bar says so and remembers the ask.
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

    // The text run follows the page runs: a file opened throws the text away, a page run
    // stops a text run still going (it starts again after), and the end of a page run
    // that went through the whole file starts one over it when there is no text yet.
    void FileOpened();
    void PageRunStarts();
    void PageRunEnded(const std::string& file, bool wholeFile);

    // Where the text stands: no file, being read, there, or not to be had.
    void ForgetText();
    void SetReading();
    void SetText(std::shared_ptr<const pstext::TTextIndex> text);
    void SetFailed(const QString& message);
    // What the find bar says for a text run that failed with `error`.
    static QString FailedText(const QString& error);
    bool HasText() const { return FText != nullptr; }
    bool Reading() const { return FState == TState::Reading; }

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
    // Shows the page of a match.
    std::function<void(int page)> GoToPage;
    // The matches to highlight changed.
    std::function<void()> HighlightsChanged;

    QLabel* Label;
    QLineEdit* E_Find;
    QPushButton* B_FindPrevious;
    QPushButton* B_FindNext;
    QLabel* L_Find;     // what was found: "match 2 of 5", "No match", ...
    QLabel* L_FindNote; // a note on the last step: round to the start, no positions
    QPushButton* B_FindClose;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class TState { NoText, Reading, Ready, Failed };
    enum class TAsk { None, Next, Previous };

    void Search();
    void Step(bool forward);
    void ShowCount();
    void Changed();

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
    bool FStoppedShort = false; // the last page run was stopped before the end
    std::string FFolder;
    int FGeneration = 0; // of the text run whose text is wanted
};
