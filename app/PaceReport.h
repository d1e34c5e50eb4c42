#pragma once
// For the viewer's benchmark: with PSV_PACE_REPORT naming a file, the program writes there
// how the window thread kept pace with each run (its processor time, the console transfers
// and page events it took, when it started and when its end had been taken, the thumbnails
// made during it), how soon each Page Down was answered, how soon a Ctrl+Plus showed the
// page scaled and then sharp, and what each Down cost the window thread in continuous
// pages. Nothing changes when the variable is not set.
#include <memory>

class TF_Main;
class TF_View;
class TPaceReportFilter;

class TPaceReport {
  public:
    // Null when the variable is not set.
    static std::unique_ptr<TPaceReport> FromEnvironment(TF_Main& mainWindow, TF_View& view);
    ~TPaceReport();

  private:
    TPaceReport() = default;
    std::unique_ptr<TPaceReportFilter> FFilter;
};
