#pragma once
// Save As (Ctrl+S in either window, "Save As" in the main window): the open document as its
// own kind (PostScript with the pages asked for cut out of it, an EPS figure or a PDF as it
// is, a compressed file unpacked), or the page shown as PNG at the resolution shown. The
// file picker proposes the document's name with the new extension, asks before it replaces
// a file, and a write goes to a temporary file renamed into place once it is whole: one
// that fails says so and leaves nothing behind.
class QWidget;
class TF_Main;
class TF_View;

// The dialog over `parent`, for the document open in `mainWindow`.
void SaveAs(TF_Main& mainWindow, QWidget* parent);

// Ctrl+S in both windows.
void InstallSaveAs(TF_Main& mainWindow, TF_View& view);
