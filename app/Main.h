#pragma once
#include "component/GhostScript.h"
#include "platform/Clock.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QFileDialog;
class QPushButton;
class QSplitter;
class QTimer;
class TPane;
class TReloadWatch;
namespace platform {
class TThreadInbox;
}

class TF_Main : public QWidget {
  public:
    // The window's own delays (a reload waiting for a change to settle) are measured on
    // `clock`, which outlives the window.
    explicit TF_Main(platform::TClock& clock = platform::SteadyClock());
    ~TF_Main() override;

    using TAfterRun = std::function<void(const TRunResult& Result)>;

    // "Open File": the dialog, also during a run, which goes on unless a file is picked.
    void Button1Click();
    // Starts the render run over FPsFile on the render thread; `then` runs on this thread
    // once it has completed or was stopped. A run the user asked for brings the viewer
    // forward and shows an error in the error display (and then skips `then`); one he did
    // not (a reload) leaves the viewer where it is and notes an error in the log. Errors
    // in starting go on to the caller.
    void Render(TAfterRun then = {}, bool userAsked = true);
    // Why the file is rendered again: the user changed a setting (resolution, Smooth, zoom),
    // or the file changed on disk (a reload, which the user did not ask for).
    enum class TAgain { NewSettings, FileChanged };
    // Renders the file again with the present settings and comes back to the page shown.
    // After new settings a page that is gone leaves the view as it was; after a change of
    // the file the view goes to its last page. A reload's errors go to the log. New
    // settings during a run stop it and start again once it has ended; a reload waits for
    // the run's end (the watch sees it running).
    void RenderAgain(TAgain why);
    // Opens `fileName` as a confirmed "Open File" does; during a run, once that run has
    // been stopped.
    void OpenFile(const std::string& fileName);
    // Ends the run in progress ("Stop", Escape), and drops an action waiting for its end.
    void B_StopClick();
    bool Running() const { return FRunning; }
    // True while a run started by a new resolution is in progress.
    bool Rerendering() const { return FRunning && FFinished; }
    // "<<" and ">>" move: not during a re-render, unless it renders in ranges and has shown
    // the remembered page; they then move over the pages captured so far.
    bool CanTurnPages() const;
    bool Finished() const { return FFinished; }
    const std::string& PsFile() const { return FPsFile; }

    void GsInput(std::string& Value, int len);
    void GsOutput(std::string& Value, int len);
    void GsError(std::string& Value, int len);
    void PageGenerated(int Page);
    void ResizeImage(TGhostScript* Sender);

    // M_Log's console text and M_Debug's notes: the panes take the text at once; within a
    // batch of the run's handler calls their views wait for its end, and while text keeps
    // coming they take it in a few times a second.
    TPane& LogPane() { return *M_Log; }
    TPane& NotePane() { return *M_Debug; }

    std::unique_ptr<TGhostScript> GhostScript;

    QWidget* Panel1;
    QPushButton* Button1;
    QPushButton* B_Stop;
    QPushButton* B_SaveAs; // "Save As", as Ctrl+S
    QSplitter* Splitter1;
    TPane* M_Log;
    TPane* M_Debug;
    QFileDialog* OD;
    // Renders the open file again when it changes on disk.
    TReloadWatch* Reload = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // What the user asked for during a run: started once the run, stopped for it, has ended.
    // The latest wins, but new settings leave a file waiting to open waiting: it opens
    // with them.
    struct TNext {
        enum class TKind { Nothing, OpenFile, NewSettings };
        TKind Kind = TKind::Nothing;
        std::string File; // the file to open
    };

    void FormCreate(platform::TClock& clock);
    // Stop's and the page buttons' enabled state, from the run in progress.
    void UpdateControls();
    // Stops the run in progress for `next`, which starts once it has ended.
    void StopFor(TNext next);
    void RunEnded(const TRunResult& Result);
    // The end of a run stopped for `next`: nothing of it is said, its `then` is dropped,
    // and `next` starts from `page`, the page shown.
    void StartNext(const TNext& next, int page, bool opening);
    // The page the user sees: during a re-render with one instance, the one it comes back to.
    int PageShown() const;
    void RenderAgainFrom(TAgain why, int page);
    // After a render again: on `page`, or on the one the user moved to during the run.
    void ComeBack(TAgain why, int page, const TRunResult& result);
    // Tells the user in the viewer how the run went, when it did not simply go well.
    void ReportRun(const TRunResult& Result);
    void ShowProgress();
    // The page label, once a batch of the run's handler calls while one runs.
    void LabelPage();
    void EndBatch();

    std::string FPsFile;
    bool FFinished = false;
    bool FRunning = false;
    TAfterRun FAfterRun;
    bool FUserAsked = true;
    int FBackTo = 0; // the page the render again in progress comes back to
    TNext FNext;
    QTimer* FProgressTimer = nullptr;
    platform::TThreadInbox* FInbox = nullptr;
    bool FLabelDue = false;
};

extern TF_Main* F_Main;
