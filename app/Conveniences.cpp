#include "Conveniences.h"

#include "Main.h"
#include "View.h"
#include "platform/Dialogs.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QMimeData>
#include <QShortcut>
#include <QTimer>
#include <QUrl>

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
        // A run already in progress processes messages between pages; a second one must
        // not start inside it, and the file must not land in a log pane as text either.
        if (FMain.Running()) {
            drop->ignore();
            return true;
        }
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
    // Escape in either window stops the run in progress.
    for (QWidget* window : {static_cast<QWidget*>(&mainWindow), static_cast<QWidget*>(&view)}) {
        auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), window);
        QObject::connect(stop, &QShortcut::activated, &mainWindow,
                         [&mainWindow] { mainWindow.B_StopClick(); });
    }

    const auto key = [&view](QKeyCombination combination, auto action) {
        auto* shortcut = new QShortcut(QKeySequence(combination), &view);
        QObject::connect(shortcut, &QShortcut::activated, &view, action);
    };
    key(QKeyCombination(Qt::Key_PageDown), [&view] { view.B_NextClick(); });
    key(QKeyCombination(Qt::Key_PageUp), [&view] { view.B_PreviousClick(); });
    const auto gotoPage = [&view](bool last) {
        if (!F_Main->CanTurnPages())
            return;
        platform::RunGuarded([&view, last] {
            TGhostScript& gs = *F_Main->GhostScript;
            gs.GotoPage(last ? gs.PageCount() : 1);
            view.UpdatePageLabel();
        });
    };
    key(QKeyCombination(Qt::Key_Home), [gotoPage] { gotoPage(false); });
    key(QKeyCombination(Qt::Key_End), [gotoPage] { gotoPage(true); });
}
