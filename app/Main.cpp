#include "Main.h"

#include "Conveniences.h"
#include "FormFont.h"
#include "ImageControl.h"
#include "Log.h"
#include "Reload.h"
#include "View.h"
#include "platform/Dialogs.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

TF_Main* F_Main = nullptr;

namespace {

// Clears the running flag however the run ends.
class RunningScope {
  public:
    RunningScope(bool& flag, std::function<void()> changed)
        : FFlag(flag), FChanged(std::move(changed)) {
        FFlag = true;
        FChanged();
    }
    ~RunningScope() {
        FFlag = false;
        FChanged();
    }

  private:
    bool& FFlag;
    std::function<void()> FChanged;
};

} // namespace

TF_Main::TF_Main() {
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

    M_Log = new QPlainTextEdit;
    M_Log->setObjectName("M_Log");
    QFont mono("Courier New");
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    M_Log->setFont(mono);
    M_Log->setLineWrapMode(QPlainTextEdit::NoWrap);
    M_Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    M_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    M_Debug = new QPlainTextEdit;
    M_Debug->setObjectName("M_Debug");
    M_Debug->setLineWrapMode(QPlainTextEdit::NoWrap);
    M_Debug->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    M_Debug->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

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

    OD = new QFileDialog(this);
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
    FormCreate();
    InstallConveniences(*this, *F_View);
    Reload = InstallReload(*this);
}

TF_Main::~TF_Main() {
    // The slots are shared by every component; none may call into a window that is gone.
    GhostScript->SetOnPageGenerated(nullptr);
    GhostScript->SetOnInput(nullptr);
    GhostScript->SetOnOutput(nullptr);
    GhostScript->SetOnError(nullptr);
    if (F_Main == this)
        F_Main = nullptr;
}

void TF_Main::FormCreate() {
    F_View = new TF_View(this);
    GhostScript = std::make_unique<TGhostScript>(this);
    GhostScript->SetViewBitmap(F_View->Image->Picture());
    GhostScript->SetOnPageGenerated([this](int Page) { PageGenerated(Page); });
    GhostScript->SetOnInput([this](std::string& v, int len) { GsInput(v, len); });
    GhostScript->SetOnOutput([this](std::string& v, int len) { GsOutput(v, len); });
    GhostScript->SetOnError([this](std::string& v, int len) { GsError(v, len); });
    GhostScript->SetOnResizePage([this](TGhostScript* Sender) { ResizeImage(Sender); });
    UpdateControls();
}

void TF_Main::UpdateControls() {
    Button1->setEnabled(!FRunning);
    if (F_View)
        F_View->CB_Res->setEnabled(!FRunning);
}

void TF_Main::Button1Click() {
    if (FRunning)
        return;
    if (OD->exec() != QDialog::Accepted || OD->selectedFiles().isEmpty())
        return;
    OpenFile(QFile::encodeName(OD->selectedFiles().constFirst()).toStdString());
}

void TF_Main::OpenFile(const std::string& fileName) {
    if (FRunning)
        return;
    FFinished = false;
    FPsFile = fileName;
    Reload->Watch(fileName);
    platform::RunGuarded([this] { Render(); });
}

void TF_Main::Render(bool bringToFront) {
    if (bringToFront) {
        F_View->show();
        F_View->raise();
        F_View->activateWindow();
    }
    RunningScope running(FRunning, [this] { UpdateControls(); });
    const TLogRun logRun; // the run's console text ends with it
    RenderRun(*GhostScript, FPsFile);
    FFinished = true;
}

void TF_Main::GsInput(std::string& Value, int) {
    M_Debug->appendPlainText("requested input");
    Value.clear();
}

void TF_Main::GsOutput(std::string& Value, int) {
    M_Debug->appendPlainText("called output");
    AppendLog(Value);
}

void TF_Main::GsError(std::string& Value, int) {
    M_Debug->appendPlainText("called Error");
    AppendLog(Value);
}

void TF_Main::PageGenerated(int Page) {
    if (FFinished)
        return;
    if (Page == 1)
        GhostScript->ShowFirstPage();
    F_View->UpdatePageLabel();
    F_View->repaint();
    platform::ProcessMessages();
}

void TF_Main::ResizeImage(TGhostScript*) {
    // The image control sizes itself and the scroll box's content for the screen's pixels.
    F_View->Image->FitPage(QSize(GhostScript->PageWidth(), GhostScript->PageHeight()));
}

void TF_Main::closeEvent(QCloseEvent* event) {
    // Closing the main window ends the program, the viewer with it.
    event->accept();
    QCoreApplication::quit();
}
