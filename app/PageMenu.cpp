/*
 * Builds the page's context menu, one action per entry, and opens it where a context menu event
 * asks for it. One helper makes each entry and shares its action between the menu and the view,
 * while the menu itself serves as event filter for the widgets it is installed on.
 */
#include "PageMenu.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeySequence>

namespace {

QAction* Entry(QMenu& menu, QWidget& view, const QString& text, const QKeySequence& key,
               const char* name) {
    QAction* action = menu.addAction(text);
    action->setObjectName(name);
    action->setShortcut(key);
    // The view only refers to the action; the menu made it and stays its owner.
    view.addAction(action);
    return action;
}

} // namespace

TPageMenu::TPageMenu(QWidget& view) : QMenu(&view) {
    setObjectName("PageMenu");
    Continuous = Entry(*this, view, "Continuous", Qt::Key_C, "A_Continuous");
    Continuous->setCheckable(true);
    addSeparator();
    FitWidth = Entry(*this, view, "Fit width", Qt::Key_W, "A_FitWidth");
    FitPage = Entry(*this, view, "Fit page", Qt::Key_F, "A_FitPage");
    ActualSize = Entry(*this, view, "Actual size", Qt::CTRL | Qt::Key_0, "A_ActualSize");
    addSeparator();
    TurnLeft = Entry(*this, view, "Turn left", Qt::CTRL | Qt::Key_Left, "A_TurnLeft");
    TurnRight = Entry(*this, view, "Turn right", Qt::CTRL | Qt::Key_Right, "A_TurnRight");
    addSeparator();
    Thumbnails = Entry(*this, view, "Thumbnails", Qt::Key_F9, "A_Thumbnails");
    Thumbnails->setCheckable(true);
    FullScreen = Entry(*this, view, "Full screen", Qt::Key_F11, "A_FullScreen");
    FullScreen->setCheckable(true);
    addSeparator();
    SaveAs = Entry(*this, view, "Save As...", QKeySequence::Save, "A_SaveAs");
    Print = Entry(*this, view, "Print...", QKeySequence::Print, "A_Print");
}

bool TPageMenu::eventFilter(QObject*, QEvent* event) {
    if (event->type() != QEvent::ContextMenu)
        return false;
    // popup returns at once, with the menu still open; the true below keeps the event from the
    // watched widget.
    popup(static_cast<QContextMenuEvent*>(event)->globalPos());
    return true;
}
