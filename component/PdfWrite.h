#pragma once
// The document's pages as a PDF, written by the library's PDF writer (pdfwrite) in a
// confined process of its own, like every other instance: it reads the pages asked for,
// cut out as DocumentPages cuts them into a private folder, and may write into that folder
// only. The caller moves the PDF into place.
#include "DocumentPages.h"

#include <optional>
#include <string>

// A PDF written into a private folder of its own, removed with this.
class TPdfOutput {
  public:
    explicit TPdfOutput(std::string folder);
    ~TPdfOutput();
    TPdfOutput(TPdfOutput&& other) noexcept;
    TPdfOutput& operator=(TPdfOutput&&) = delete;
    const std::string& Path() const { return FPath; }

  private:
    std::string FFolder;
    std::string FPath;
};

// Writes the pages `pages` (none: all of them) of `document` as a PDF into a new private
// folder inside `scratchParent`, named as this process's own (beside the process's folder,
// which a run's end empties, not inside it). Throws platform::Exception when the pages cannot be
// cut out or the writer fails, with what it said; the folder is gone then.
TPdfOutput WritePdf(const TPreparedDocument& document, const std::optional<dsc::TPageSet>& pages,
                    const std::string& scratchParent);
