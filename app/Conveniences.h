#pragma once
// What users expect of a desktop viewer on top of the windows' own commands: dropping a
// file on either window opens it, keys for paging, scrolling, going to a page, the
// resolution, "Open File" and quitting, and log panes that follow their text.
#include <QString>

class QMimeData;
class TF_Main;
class TF_View;

// The local file a drop of `data` would open, or an empty string when it carries none.
QString DroppedFile(const QMimeData* data);

// Lets both windows take file drops and adds the keys: Ctrl+O and Ctrl+Q in both windows;
// in the viewer Page Down, Page Up, Home, End, the arrow keys, Space and Shift+Space, the
// wheel past a page's end, Ctrl+G (and a click on L_Page), Ctrl+Plus and Ctrl+Minus, the page
// menu's keys (W, F, Ctrl+0, Ctrl+Left, Ctrl+Right, F11), and Escape, which leaves full
// screen once no run is in progress. Lives as long as the main window.
void InstallConveniences(TF_Main& mainWindow, TF_View& view);
