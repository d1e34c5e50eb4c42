#pragma once
// What users expect of a desktop viewer on top of the windows' own commands: dropping a
// file on either window opens it, and keys for paging and for "Open File".
#include <QString>

class QMimeData;
class TF_Main;
class TF_View;

// The local file a drop of `data` would open, or an empty string when it carries none.
QString DroppedFile(const QMimeData* data);

// Lets both windows take file drops and adds the keys: Ctrl+O in the main window, Page Down,
// Page Up, Home and End in the viewer. Lives as long as the main window.
void InstallConveniences(TF_Main& mainWindow, TF_View& view);
