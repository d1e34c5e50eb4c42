#pragma once
// Print (Ctrl+P in either window, "Print..." in the page menu): a dialog of the printers
// the print service (CUPS) knows, the default one chosen, the copies and the pages; Return
// prints at once with these defaults. The job is the document's own PostScript: the pages
// asked for cut out of a structured file, any other file whole, a PDF as the PDF, a
// compressed file unpacked. The job's progress and a refusal show in the viewer's status
// line, its state asked of the service off the window thread at the clock's pace.
namespace platform {
class TClock;
}
class QWidget;
class TF_Main;
class TF_View;

// The dialog over `parent`, for the document open in `mainWindow`; the job's state is
// followed on `clock`, which outlives the window.
void Print(TF_Main& mainWindow, QWidget* parent, platform::TClock& clock);

// Ctrl+P in both windows and the page menu's entry.
void InstallPrint(TF_Main& mainWindow, TF_View& view, platform::TClock& clock);
