#include "Main.h"

#include "Conveniences.h"
#include "FindBar.h"
#include "FormFont.h"
#include "ImageControl.h"
#include "Log.h"
#include "PageSelection.h"
#include "PageStack.h"
#include "Pane.h"
#include "Print.h"
#include "Reload.h"
#include "SaveAs.h"
#include "Thumbnails.h"
#include "View.h"
#include "Zoom.h"
#include "platform/Dialogs.h"
#include "platform/ThreadInbox.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

TF_Main* F_Main = nullptr;

namespace {

// A file's name without its folder, as the user knows it.
QString NameOf(const std::string& file) {
    return QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).fileName();
}

// Hands the component's calls to this window's thread: at once through the inbox, later
// through a timer (only this thread asks for a delay) and then the inbox, so that a
// delayed call is a batch too and the panes take its text at its end.
TDispatcher DispatcherFor(QObject* target, const platform::TThreadInbox& inbox) {
    return [target, post = inbox.Poster()](std::function<void()> action, int delayMs) {
        if (delayMs <= 0)
            post(std::move(action));
        else
            QTimer::singleShot(delayMs, target, [post, action = std::move(action)]() mutable {
                post(std::move(action));
            });
    };
}

constexpr int ProgressEveryMs = 100;

// The notes of console transfers, made once: a flood brings one for every line.
const QString RequestedInput = QStringLiteral("requested input");
const QString CalledOutput = QStringLiteral("called output");
const QString CalledError = QStringLiteral("called Error");

// The open-file dialog opens the file whose name the user typed. Qt's dialog goes by the
// selection in its list first, and a folder on the typed path that changed while the name
// was typed can be left selected there: Open would then only go into that folder.
class TOpenDialog : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;
    void accept() override {
        const auto* name = findChild<QLineEdit*>("fileNameEdit");
        auto* list = findChild<QListView*>("listView");
        if (name && list && list->selectionModel() && !name->text().isEmpty() &&
            QFileInfo(directory().absoluteFilePath(name->text())).isFile())
            list->selectionModel()->clearSelection();
        QFileDialog::accept();
    }
};

} // namespace

TF_Main::TF_Main(platform::TClock& clock) {
    F_Main = this;
    setObjectName("F_Main");
    setWindowTitle("GhostScript Quorix  example");
    setFont(FormFont());
    setGeometry(192, 151, 696, 480);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(41);
    Button1 = new QPushButton("Open File", Panel1);
    Button1->setObjectName("Button1");
    Button1->setGeometry(14, 8, 75, 25);
    B_Stop = new QPushButton("Stop", Panel1);
    B_Stop->setObjectName("B_Stop");
    B_Stop->setGeometry(97, 8, 75, 25);
    B_SaveAs = new QPushButton("Save As", Panel1);
    B_SaveAs->setObjectName("B_SaveAs");
    B_SaveAs->setGeometry(180, 8, 75, 25);

    M_Log = new TPane;
    M_Log->setObjectName("M_Log");
    QFont mono("Courier New");
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    M_Log->setFont(mono);

    M_Debug = new TPane;
    M_Debug->setObjectName("M_Debug");
    const auto holding = [this] { return FInbox && FInbox->InBatch(); };
    M_Log->SetHolding(holding, clock);
    M_Debug->SetHolding(holding, clock);

    Splitter1 = new QSplitter(Qt::Vertical);
    Splitter1->setObjectName("Splitter1");
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(M_Log);
    Splitter1->addWidget(M_Debug);
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);
    Splitter1->setSizes({480 - 41 - 3 - 105, 105});
    Splitter1->handle(1)->setCursor(Qt::SizeVerCursor);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Panel1);
    layout->addWidget(Splitter1, 1);

    OD = new TOpenDialog(this);
    OD->setObjectName("OD");
    OD->setOption(QFileDialog::DontUseNativeDialog);
    OD->setFileMode(QFileDialog::AnyFile);
    OD->setAcceptMode(QFileDialog::AcceptOpen);
    OD->setNameFilters({"PostScript (*.ps)", "All Files (*.*)"});
    OD->selectNameFilter("PostScript (*.ps)");
    OD->setWindowTitle(QString());
    // "*.*" names every file where these filters come from; here it would hide the names
    // without a dot, so the "All Files" entry lets everything through.
    connect(OD, &QFileDialog::filterSelected, OD, [this](const QString& filter) {
        if (filter == "All Files (*.*)")
            if (auto* model = OD->findChild<QFileSystemModel*>())
                model->setNameFilters({"*"});
    });

    setTabOrder(M_Log, Button1);
    M_Log->setFocus();

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(B_Stop, &QPushButton::clicked, this, [this] { B_StopClick(); });
    connect(B_SaveAs, &QPushButton::clicked, this, [this] { SaveAs(*this, this); });
    FProgressTimer = new QTimer(this);
    FProgressTimer->setInterval(ProgressEveryMs);
    connect(FProgressTimer, &QTimer::timeout, this, [this] { ShowProgress(); });
    FormCreate(clock);
    InstallConveniences(*this, *F_View);
    InstallSaveAs(*this, *F_View);
    InstallPrint(*this, *F_View, clock);
    Reload = InstallReload(*this, clock);
}

TF_Main::~TF_Main() {
    // The slots are shared by every component; none may call into a window that is gone.
    F_View->Thumbnails->SetPages(nullptr);
    F_View->FindBar->HoldPages = nullptr;
    GhostScript->SetOnPageGenerated(nullptr);
    GhostScript->SetOnInput(nullptr);
    GhostScript->SetOnOutput(nullptr);
    GhostScript->SetOnError(nullptr);
    GhostScript->SetOnResizePage(nullptr);
    // A run still in progress is stopped and let go of here, before the windows go.
    GhostScript.reset();
    if (F_Main == this)
        F_Main = nullptr;
}

void TF_Main::FormCreate(platform::TClock& clock) {
    F_View = new TF_View(this, clock);
    GhostScript = std::make_unique<TGhostScript>(this);
    FInbox = new platform::TThreadInbox(this);
    FInbox->SetOnBatchEnd([self = QPointer<TF_Main>(this)] {
        if (self)
            self->EndBatch();
    });
    GhostScript->SetDispatcher(DispatcherFor(this, *FInbox));
    // The log only shows the console text: the library need not wait for the window thread.
    GhostScript->SetWaitForConsole(false);
    GhostScript->SetViewBitmap(F_View->Image->Picture());
    F_View->Thumbnails->SetPages(GhostScript.get());
    // A find waiting for text not read yet has the page run wait for the text run.
    F_View->FindBar->HoldPages = [this](bool held) { GhostScript->HoldPages(held); };
    GhostScript->SetOnPageGenerated([this](int Page) { PageGenerated(Page); });
    GhostScript->SetOnInput([this](std::string& v, int len) { GsInput(v, len); });
    GhostScript->SetOnOutput([this](std::string& v, int len) { GsOutput(v, len); });
    GhostScript->SetOnError([this](std::string& v, int len) { GsError(v, len); });
    GhostScript->SetOnResizePage([this](TGhostScript* Sender) { ResizeImage(Sender); });
    GhostScript->SetOnPageShown([this](TGhostScript*) {
        UpdateControls();
        LabelPage();
    });
    UpdateControls();
}

bool TF_Main::CanTurnPages() const {
    return !Rerendering() || (GhostScript->RendersInRanges() && GhostScript->CurrentPage > 0);
}

void TF_Main::UpdateControls() {
    // "Open File", the resolution and Smooth stay enabled: during a run they stop it and
    // start their own.
    B_Stop->setEnabled(FRunning);
    if (!F_View)
        return;
    // During a re-render the pages these would show are being replaced.
    F_View->B_Previous->setEnabled(CanTurnPages());
    F_View->B_Next->setEnabled(CanTurnPages());
}

void TF_Main::Button1Click() {
    if (OD->exec() != QDialog::Accepted || OD->selectedFiles().isEmpty())
        return;
    OpenFile(QFile::encodeName(OD->selectedFiles().constFirst()).toStdString());
}

void TF_Main::OpenFile(const std::string& fileName) {
    if (FRunning) {
        StopFor({TNext::TKind::OpenFile, fileName});
        return;
    }
    FFinished = false;
    FBackTo = 0;
    FPsFile = fileName;
    F_View->setWindowTitle("Viewer - " + NameOf(fileName));
    F_View->FindBar->FileOpened();
    F_View->Selection->FileOpened();
    F_View->Zoom->FileOpened();
    F_View->Stack->FileOpened();
    // A new file never shows the previous file's page, nor keeps its pages when it is
    // refused before its run begins.
    F_View->Image->Picture()->Clear();
    GhostScript->ClearPages();
    platform::RunGuarded([this] {
        Render();
        F_View->UpdatePageLabel();
    });
}

void TF_Main::Render(TAfterRun then, bool userAsked) {
    if (userAsked) {
        F_View->show();
        F_View->raise();
        F_View->activateWindow();
    }
    F_View->ShowStatus(QString());
    if (!GhostScript->StartRun(FPsFile, [this](const TRunResult& Result) { RunEnded(Result); }))
        return;
    F_View->Stack->RunStarts();
    M_Log->StartLine("Rendering " + NameOf(FPsFile) + " at " +
                     QString::number(GhostScript->Resolution()) + " dpi");
    F_View->FindBar->PageRunStarts(FPsFile);
    FAfterRun = std::move(then);
    FUserAsked = userAsked;
    // The file as this run reads it is the one shown: a change before the run is in it.
    Reload->Watch(FPsFile);
    FRunning = true;
    UpdateControls();
    F_View->pb->setValue(0);
    FProgressTimer->start();
}

void TF_Main::RenderAgain(TAgain why) {
    if (FRunning) {
        // The settings are in force already; a file waiting to open opens with them. A
        // reload is not made during a run: the watch waits for its end.
        if (why == TAgain::NewSettings && FNext.Kind != TNext::TKind::OpenFile)
            StopFor({TNext::TKind::NewSettings, {}});
        return;
    }
    RenderAgainFrom(why, PageShown());
}

int TF_Main::PageShown() const {
    if (GhostScript->CurrentPage > 0)
        return GhostScript->CurrentPage;
    return Rerendering() ? FBackTo : 0;
}

void TF_Main::StopFor(TNext next) {
    FNext = std::move(next);
    GhostScript->Stop();
}

void TF_Main::RenderAgainFrom(TAgain why, int page) {
    FBackTo = page;
    // The remembered page ends the re-render (a run in ranges shows it as soon as it exists,
    // and the user may have moved on from it since); a stopped one shows what it got that far.
    GhostScript->SetRememberedPage(page);
    const auto back = [this, why, page](const TRunResult& result) { ComeBack(why, page, result); };
    if (why == TAgain::NewSettings) {
        platform::RunGuarded([&] { Render(back); });
        return;
    }
    try {
        Render(back, false);
    } catch (const std::exception& e) {
        AppendLog("Reloading " + FPsFile + ": " + platform::ErrorDisplayText(e.what()) + "\n");
    }
}

void TF_Main::ComeBack(TAgain why, int page, const TRunResult& result) {
    TGhostScript& gs = *GhostScript;
    const int wanted = gs.CurrentPage > 0 ? gs.CurrentPage : page;
    if (why == TAgain::FileChanged) {
        // The pages drawn before any fault are shown.
        if (gs.PageCount() > 0)
            gs.GotoPage(std::clamp(wanted, 1, gs.PageCount()));
        F_View->UpdatePageLabel();
    } else if (result.End == TRunResult::TEnd::Completed) {
        gs.GotoPage(wanted);
    } else if (gs.PageCount() > 0) {
        gs.GotoPage(std::min(wanted, gs.PageCount()));
    } else {
        F_View->Image->Picture()->Clear();
    }
}

void TF_Main::B_StopClick() {
    FNext = {};
    GhostScript->Stop();
}

void TF_Main::ShowProgress() {
    // Text that came in the last batch of a while is shown now.
    M_Log->FlushIfDue();
    M_Debug->FlushIfDue();
    const TRunProgress progress = GhostScript->Progress();
    F_View->pb->setValue(int(progress.Fraction() * F_View->pb->maximum()));
    if (Rerendering())
        F_View->ShowStatus("Rendering: " + QString::number(progress.PagesDone) +
                           (progress.PagesDone == 1 ? " page" : " pages") + " done");
}

void TF_Main::LabelPage() {
    if (FInbox->InBatch())
        FLabelDue = true;
    else
        F_View->UpdatePageLabel();
}

void TF_Main::EndBatch() {
    // During a run the panes' views take in their text a few times a second; its end shows
    // the rest.
    if (FRunning) {
        M_Log->FlushIfDue();
        M_Debug->FlushIfDue();
    } else {
        M_Log->Flush();
        M_Debug->Flush();
    }
    if (std::exchange(FLabelDue, false) && F_View)
        F_View->UpdatePageLabel();
}

void TF_Main::RunEnded(const TRunResult& Result) {
    const int shown = PageShown();
    const bool opening = !FFinished;
    const TNext next = std::exchange(FNext, {});
    EndLogRun(); // the run's console text ends with it
    FProgressTimer->stop();
    F_View->pb->setValue(0);
    FRunning = false;
    const bool stopped = Result.End == TRunResult::TEnd::Stopped;
    if (Result.End != TRunResult::TEnd::Failed)
        FFinished = true;
    TAfterRun then = std::move(FAfterRun);
    UpdateControls();
    if (next.Kind != TNext::TKind::Nothing) {
        // Its come-back would move the next run's view; a stop is all it ended with.
        M_Debug->AppendLine("stopped for the next run: " + QString::number(Result.Pages) +
                            (Result.Pages == 1 ? " page" : " pages") + " drawn");
        F_View->FindBar->PageRunEnded(FPsFile, false);
        StartNext(next, shown, opening);
        return;
    }
    // A zoom's page shown at its new size waited for this run; what it did not draw again
    // is shown as it is.
    F_View->Image->ShowScaled(1);
    ReportRun(Result);
    // A run that was stopped may not have got to the end of the file, nor would a text run.
    F_View->FindBar->PageRunEnded(FPsFile, !stopped);
    if (Result.End == TRunResult::TEnd::Failed) {
        if (FUserAsked) {
            // The log keeps what the box said once it is closed, and shows it with the rest
            // of the run while the box is up.
            AppendLog(platform::ErrorDisplayText(platform::ErrorMessage(Result.Error)) + "\n");
            M_Log->Flush();
            M_Debug->Flush();
            platform::ShowException(Result.Error);
            return;
        }
        AppendLog("Reloading " + FPsFile + ": " +
                  platform::ErrorDisplayText(platform::ErrorMessage(Result.Error)) + "\n");
    }
    platform::RunGuarded([&] {
        if (then)
            then(Result);
        // A page shown during the run was labelled with the pages drawn by then.
        if (stopped || GhostScript->CurrentPage > 0)
            F_View->UpdatePageLabel();
    });
}

void TF_Main::StartNext(const TNext& next, int page, bool opening) {
    if (next.Kind == TNext::TKind::OpenFile) {
        OpenFile(next.File);
        return;
    }
    // A file stopped before its first page was shown is opened again as it was: page 1
    // shows as soon as it is drawn.
    if (opening && page == 0)
        FFinished = false;
    RenderAgainFrom(TAgain::NewSettings, page);
}

void TF_Main::ReportRun(const TRunResult& Result) {
    const QString pages =
        QString::number(Result.Pages) + (Result.Pages == 1 ? " page" : " pages") + " kept";
    switch (Result.End) {
    case TRunResult::TEnd::Stopped:
        M_Debug->AppendLine("stopped: " + pages);
        F_View->ShowStatus("Stopped: " + pages + ".");
        return;
    case TRunResult::TEnd::Failed: {
        // Said where the pages are: the interpreter's process may have died under them.
        const QString why = QString::fromStdString(
            platform::ErrorDisplayText(platform::ErrorMessage(Result.Error)));
        F_View->ShowStatus(why);
        M_Debug->AppendLine("failed: " + why);
        return;
    }
    case TRunResult::TEnd::Completed:
        break;
    }
    const QString rest = " (the log in the main window holds the rest)";
    if (Result.NotADocument)
        F_View->ShowStatus(QString::fromLocal8Bit(Result.FirstErrorLine));
    else if (!Result.FirstErrorLine.empty())
        F_View->ShowStatus("The document stopped with an error on page " +
                           QString::number(Result.Pages + 1) + ": " +
                           QString::fromLatin1(Result.FirstErrorLine) + rest);
    else if (!Result.ExitCodeZero)
        F_View->ShowStatus("The interpreter stopped with an error" + rest);
    else if (Result.Pages == 0)
        F_View->ShowStatus("This file has no page to show" + rest);
    else
        F_View->ShowStatus(QString());
}

void TF_Main::GsInput(std::string& Value, int) {
    M_Debug->AppendLine(RequestedInput);
    Value.clear();
}

void TF_Main::GsOutput(std::string& Value, int) {
    M_Debug->AppendLine(CalledOutput);
    AppendLog(Value);
}

void TF_Main::GsError(std::string& Value, int) {
    M_Debug->AppendLine(CalledError);
    AppendLog(Value);
}

void TF_Main::PageGenerated(int Page) {
    // Also during a re-render: its pages' pictures come as they are drawn.
    F_View->Thumbnails->PagesChanged();
    if (FFinished) {
        if (CanTurnPages())
            LabelPage();
        return;
    }
    // The label counts the page even when page 1 could not be shown; the component
    // reports that failure after the run, which goes on.
    try {
        if (Page == 1)
            GhostScript->ShowFirstPage();
    } catch (...) {
        F_View->UpdatePageLabel();
        throw;
    }
    // The label and the image repaint themselves as they change, once a frame.
    LabelPage();
}

void TF_Main::ResizeImage(TGhostScript*) {
    // The image control sizes itself and the scroll box's content for the screen's pixels.
    F_View->Image->FitPage(QSize(GhostScript->PageWidth(), GhostScript->PageHeight()));
}

void TF_Main::closeEvent(QCloseEvent* event) {
    // Closing the main window ends the program, the viewer with it, and a run with them;
    // nothing waiting for the run's end starts.
    B_StopClick();
    event->accept();
    QCoreApplication::quit();
}
