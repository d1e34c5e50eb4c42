/*
 * Copies a document, whole or cut down to chosen pages, into a descriptor the caller has opened.
 * WriteDocumentPages maps the bytes, asks PageChoiceOf whether a cut is possible, checks the
 * range, and passes its output through WriteBytes. These checks come before the first write, so a
 * refused request leaves the target untouched.
 */
#include "DocumentPages.h"

#include "platform/Exception.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// A mapping of the file the document holds, as it was read.
dsc::TMappedFile MapHeld(const TPreparedDocument& document) {
    // The descriptor comes first because the facts and page positions were read from it; the name
    // may lead to another file by now.
    return document.Held() >= 0 ? dsc::TMappedFile(document.Held())
                                : dsc::TMappedFile(document.RunPath());
}

} // namespace

// A write cut short (a signal, the file size limit) goes on; the next one says why.
void WriteBytes(int fd, std::string_view bytes, const std::string& target) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as a failure too, or the loop could go round without end.
        if (n <= 0)
            throw platform::Exception("The file " + target +
                                      " could not be written: " + std::strerror(errno) + ".");
        bytes.remove_prefix(std::size_t(n));
    }
}

TPageChoice PageChoiceOf(const TPreparedDocument& document) {
    const TDocumentFacts& facts = document.Facts();
    // The first reason that applies is given. A PDF has to be answered before WhyNoCut, because
    // its structure was not scanned.
    if (facts.Kind == TDocumentKind::Pdf)
        return {false, "Only all pages: a PDF goes as it is."};
    if (facts.Kind == TDocumentKind::Eps)
        return {false, "Only all pages: an EPS figure goes as it is."};
    if (facts.NotADocument)
        return {false, "Only all pages: the file is no document."};
    if (const std::string why = dsc::WhyNoCut(facts.Structure); !why.empty())
        return {false, "Only all pages: " + why + "."};
    return {true, {}};
}

void WriteDocumentPages(const TPreparedDocument& document,
                        const std::optional<dsc::TPageSet>& pages, int fd,
                        const std::string& target) {
    const dsc::TMappedFile file = MapHeld(document);
    if (!file.Valid())
        throw platform::Exception("The file " + document.File() + " could not be read.");
    const auto sink = [fd, &target](std::string_view bytes) { WriteBytes(fd, bytes, target); };
    // Without a page set the bytes go out unchanged, so this works for the kinds PageChoiceOf
    // refuses.
    if (!pages) {
        sink(file.Text());
        return;
    }
    if (const TPageChoice choice = PageChoiceOf(document); !choice.PagesCanBeChosen)
        throw platform::Exception(choice.Reason);
    const dsc::TStructure& structure = document.Facts().Structure;
    // The count is of the pages found in the structure, not the number the document declares,
    // because the cut works on those entries.
    const int count = int(structure.pages.size());
    if (const std::string past = pages->PastTheEnd(count); !past.empty())
        throw platform::Exception(past);
    dsc::WriteCut(file.Text(), structure, pages->Pages(count), sink);
}
