#pragma once
// What the pages of a document are handed on as, saved or printed: the pages asked for cut
// out of a structured PostScript file (dsc/PageCut); any other file whole and as it is, a
// PDF as the PDF, a compressed file unpacked.
#include "Document.h"
#include "dsc/PageCut.h"

#include <optional>
#include <string>
#include <string_view>

struct TPageChoice {
    // Pages can be chosen: the document is PostScript whose structure comments allow a cut.
    bool PagesCanBeChosen = false;
    // Why only all pages can go, said to the person choosing; empty when pages can be chosen.
    std::string Reason;
};

TPageChoice PageChoiceOf(const TPreparedDocument& document);

// Writes all of `bytes` into `fd`; throws platform::Exception naming `target`, the file
// being written, when a write fails.
void WriteBytes(int fd, std::string_view bytes, const std::string& target);

// Writes the pages `pages` of the document (none: all of them) into the descriptor `fd`,
// streamed from the file the document holds. Throws platform::Exception when pages are
// asked of a document that cannot be cut, when they are past its end, or when a write
// fails (the message names `target`, the file being written).
void WriteDocumentPages(const TPreparedDocument& document,
                        const std::optional<dsc::TPageSet>& pages, int fd,
                        const std::string& target);
