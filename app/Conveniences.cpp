#include "Conveniences.h"

#include "GotoPage.h"
#include "Main.h"
#include "PageMenu.h"
#include "PageScroller.h"
#include "PageStack.h"
#include "Thumbnails.h"
#include "View.h"
#include "Zoom.h"
#include "platform/Dialogs.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

// Sees the drag events of every widget of the two windows, so that the log panes, which
// take text drops of their own, open dropped files too.
class TDropFilter : public QObject {
  public:
    TDropFilter(TF_Main& mainWindow, TF_View& view)
        : QObject(&mainWindow), FMain(mainWindow), FView(view) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
            return false;
        if (!watched->isWidgetType())
            return false;
        const QWidget* window = static_cast<QWidget*>(watched)->window();
        if (window != &FMain && window != &FView)
            return false;
        auto* drop = static_cast<QDropEvent*>(event);
        const QString file = DroppedFile(drop->mimeData());
        if (file.isEmpty())
            return false;
        // Taken here, also during a run (which it stops): the file must not land in a log
        // pane as text.
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        if (type == QEvent::Drop) {
            // Not inside the drop itself: the drag source waits until the drop returns.
            const std::string name = QFile::encodeName(file).toStdString();
            QTimer::singleShot(0, &FMain, [main = &FMain, name] { main->OpenFile(name); });
        }
        return true;
    }

  private:
    TF_Main& FMain;
    TF_View& FView;
};

// Runs `action` on the events of one kind that reach the watched object; answers what the
// action answers, whether the event is used up.
class TEventHook : public QObject {
  public:
    TEventHook(QObject* watched, QEvent::Type type, std::function<bool(QEvent*)> action)
        : QObject(watched), FType(type), FAction(std::move(action)) {
        watched->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        return event->type() == FType && FAction(event);
    }

  private:
    QEvent::Type FType;
    std::function<bool(QEvent*)> FAction;
};

void Key(QWidget& window, const QKeySequence& keys, std::function<void()> action) {
    auto* shortcut = new QShortcut(keys, &window);
    QObject::connect(shortcut, &QShortcut::activated, &window, std::move(action));
}

// The name-completion list of the open dialog closes with the dialog. It may also come up
// after the dialog has closed, when the folder it waited for has been read; it would then
// float over the windows and take the next click.
void CompletionClosesWithDialog(QFileDialog* dialog) {
    for (QCompleter* completer : dialog->findChildren<QCompleter*>()) {
        QAbstractItemView* list = completer->popup();
        QObject::connect(dialog, &QDialog::finished, list, &QWidget::hide);
        new TEventHook(list, QEvent::Show, [dialog, list](QEvent*) {
            // Not from within its own showing, which would go on to put it on screen.
            if (!dialog->isVisible())
                QTimer::singleShot(0, list, &QWidget::hide);
            return false;
        });
    }
}

// The zoom and the ways of showing the page: the keys are the page menu's.
void InstallViewingKeys(TF_View& view) {
    TZoom* zoom = view.Zoom;
    for (const QKeySequence& keys :
         {QKeySequence(QKeySequence::ZoomIn), QKeySequence(Qt::CTRL | Qt::Key_Equal)})
        Key(view, keys, [zoom] { zoom->Step(+1); });
    Key(view, QKeySequence::ZoomOut, [zoom] { zoom->Step(-1); });

    TPageMenu* menu = view.PageMenu;
    QObject::connect(menu->FitWidth, &QAction::triggered, zoom,
                     [zoom] { zoom->SetFit(zoom::TFit::Width); });
    QObject::connect(menu->FitPage, &QAction::triggered, zoom,
                     [zoom] { zoom->SetFit(zoom::TFit::Page); });
    QObject::connect(menu->ActualSize, &QAction::triggered, zoom, [zoom] { zoom->ActualSize(); });
    QObject::connect(menu->Continuous, &QAction::triggered, view.Stack,
                     [&view](bool on) { view.Stack->SetOn(on); });
    QObject::connect(menu->TurnLeft, &QAction::triggered, zoom, [zoom] { zoom->Turn(-1); });
    QObject::connect(menu->TurnRight, &QAction::triggered, zoom, [zoom] { zoom->Turn(+1); });
    QObject::connect(menu->Thumbnails, &QAction::triggered, view.Thumbnails,
                     [&view](bool on) { view.Thumbnails->setVisible(on); });
    QObject::connect(menu->FullScreen, &QAction::triggered, &view, [&view](bool on) {
        view.setWindowState(on ? view.windowState() | Qt::WindowFullScreen
                               : view.windowState() & ~Qt::WindowFullScreen);
    });
    // The entry follows the window, whatever took it out of full screen.
    new TEventHook(&view, QEvent::WindowStateChange, [&view, menu](QEvent*) {
        menu->FullScreen->setChecked(view.isFullScreen());
        return false;
    });
}

void InstallReadingKeys(TF_Main& mainWindow, TF_View& view) {
    auto* scroller = new TPageScroller(view);
    using TStep = TPageScroller::TStep;
    Key(view, Qt::Key_Down, [scroller] { scroller->Down(TStep::Line); });
    Key(view, Qt::Key_Up, [scroller] { scroller->Up(TStep::Line); });
    Key(view, Qt::Key_Space, [scroller] { scroller->Down(TStep::Screen); });
    Key(view, Qt::SHIFT | Qt::Key_Space, [scroller] { scroller->Up(TStep::Screen); });
    Key(view, Qt::Key_Right, [scroller] { scroller->Sideways(true); });
    Key(view, Qt::Key_Left, [scroller] { scroller->Sideways(false); });

    const auto gotoPage = [&view, scroller] { AskGotoPage(&view, *scroller); };
    Key(view, Qt::CTRL | Qt::Key_G, gotoPage);
    view.L_Page->setCursor(Qt::PointingHandCursor);
    view.L_Page->setToolTip("Go to page (Ctrl+G)");
    new TEventHook(view.L_Page, QEvent::MouseButtonRelease, [gotoPage](QEvent* event) {
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        gotoPage();
        return true;
    });

    InstallViewingKeys(view);

    // The list changes only through its own list: not by the wheel over it, nor by keys,
    // which go on to the page once a resolution is picked.
    view.CB_Res->setFocusPolicy(Qt::StrongFocus);
    new TEventHook(view.CB_Res, QEvent::Wheel, [](QEvent* event) {
        event->ignore();
        return true;
    });
    QObject::connect(view.CB_Res, &QComboBox::activated, view.ScrollBox1,
                     [&view] { view.ScrollBox1->setFocus(Qt::OtherFocusReason); });

    Key(view, Qt::CTRL | Qt::Key_O, [&mainWindow] { mainWindow.Button1Click(); });
    for (QWidget* window : {static_cast<QWidget*>(&mainWindow), static_cast<QWidget*>(&view)})
        Key(*window, Qt::CTRL | Qt::Key_Q, [&mainWindow] { mainWindow.close(); });

    CompletionClosesWithDialog(mainWindow.OD);
}

} // namespace

QString DroppedFile(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return {};
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString file = url.toLocalFile();
        if (!file.isEmpty() && !QFileInfo(file).isDir())
            return file;
    }
    return {};
}

void InstallConveniences(TF_Main& mainWindow, TF_View& view) {
    mainWindow.setAcceptDrops(true);
    view.setAcceptDrops(true);
    qApp->installEventFilter(new TDropFilter(mainWindow, view));

    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), &mainWindow);
    QObject::connect(open, &QShortcut::activated, &mainWindow,
                     [&mainWindow] { mainWindow.Button1Click(); });
    // Escape in either window stops the run in progress; in the viewer, once no run is in
    // progress, it leaves full screen.
    Key(mainWindow, Qt::Key_Escape, [&mainWindow] { mainWindow.B_StopClick(); });
    Key(view, Qt::Key_Escape, [&mainWindow, &view] {
        if (!mainWindow.Running() && view.isFullScreen())
            view.setWindowState(view.windowState() & ~Qt::WindowFullScreen);
        else
            mainWindow.B_StopClick();
    });

    Key(view, Qt::Key_PageDown, [&view] { view.B_NextClick(); });
    Key(view, Qt::Key_PageUp, [&view] { view.B_PreviousClick(); });
    const auto gotoPage = [&view](bool last) {
        if (!F_Main->CanTurnPages())
            return;
        platform::RunGuarded([&view, last] {
            TGhostScript& gs = *F_Main->GhostScript;
            gs.GotoPage(last ? gs.PageCount() : 1);
            view.UpdatePageLabel();
            if (view.Stack->On())
                view.Stack->ShowTop(gs.CurrentPage);
        });
    };
    Key(view, Qt::Key_Home, [gotoPage] { gotoPage(false); });
    Key(view, Qt::Key_End, [gotoPage] { gotoPage(true); });
    InstallReadingKeys(mainWindow, view);
}
