#pragma once
// What a document is, read from its own bytes rather than its name, and what the
// interpreter needs to show it as its author meant: compressed files are unpacked first,
// EPS figures are cropped to their bounding box, landscape pages are turned upright.
#include "Unpack.h"
#include "dsc/DscScanner.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

enum class TDocumentKind { PostScript, Eps, Pdf };

using TBox = dsc::TBox;

struct TDocumentFacts {
    TDocumentKind Kind = TDocumentKind::PostScript;
    // The DOS EPS binary header, which the library reads itself when it runs the file.
    bool DosEps = false;
    // The box the library crops an EPS to (%%HiResBoundingBox before %%BoundingBox), when
    // the header has one it can use.
    std::optional<TBox> CropBox;
    // The /Orientation that shows the pages upright: 0 for none, 1 or 3 a quarter turn.
    int Orientation = 0;
    // The first bytes are an image's, an archive's or a program's, or are not text: the
    // interpreter is not run on it.
    bool NotADocument = false;
    // PostScript without its "%!" header line (still run: the header is not required).
    bool NoHeader = false;
    // The structure comments of PostScript: the page count they declare, the page ranges.
    dsc::TStructure Structure;

    // Whether the library must read the file itself (EPS crop, PDF), not fed in pieces.
    bool NeedsWholeFile() const { return Kind != TDocumentKind::PostScript || DosEps; }
};

// The facts from the document's bytes (for a DOS EPS file, those of its PostScript section).
TDocumentFacts ScanDocument(std::string_view text);

// A document made ready to run: the file the user picked, or its unpacked copy in a folder
// of its own (removed with this object), and the options its kind asks for. The file is read
// once, here, and held open for as long as the object lives.
class TPreparedDocument {
  public:
    // Reads `file`; a compressed one is unpacked into a new folder under `scratchParent`,
    // under the file's own name without the compression suffix, at most
    // UnpackLimit(free space there, `cap`) bytes. Throws platform::Exception with a message
    // naming `file` when it cannot be unpacked, and before anything reads it when it is no
    // regular file the interpreter may read (CheckDocumentFile). A `stop` that turns true
    // ends the unpacking (see UnpackFile).
    TPreparedDocument(const std::string& file, const std::string& scratchParent,
                      std::uint64_t cap = DefaultUnpackCap,
                      const std::atomic<bool>* stop = nullptr);
    ~TPreparedDocument();
    TPreparedDocument(const TPreparedDocument&) = delete;
    TPreparedDocument& operator=(const TPreparedDocument&) = delete;

    // The file as the user named it.
    const std::string& File() const { return FFile; }
    // The file the interpreter runs: the user's file or the unpacked copy.
    const std::string& RunPath() const { return FRunPath; }
    bool Unpacked() const { return FRunPath != FFile; }
    const TDocumentFacts& Facts() const { return FFacts; }
    // The page count the structure comments declare; 0 when they declare none.
    int DeclaredPages() const { return std::max(FFacts.Structure.declaredPages, 0); }
    // The file the interpreter runs as it was read, open (-1 when it could not be opened),
    // and what it was then: whatever becomes of its name, this is what the facts are of.
    int Held() const { return FHeld; }
    const struct stat& HeldAtStart() const { return FHeldAtStart; }

    // Arguments the interpreter starts with on top of the usual ones.
    std::vector<std::string> ExtraArguments() const;
    // PostScript to run in the instance before the file; empty when there is none.
    std::string Prelude() const;
    // The message for a compressed file that ended in a fault, whose pages before the fault
    // were shown; empty when the file was whole.
    std::string DamageMessage() const;

  private:
    std::string FFile;
    std::string FRunPath;
    std::string FFolder;
    std::string FDamage;
    int FHeld = -1;
    struct stat FHeldAtStart {};
    TDocumentFacts FFacts;
};

// What a person is told of a file that is no document.
std::string NotADocumentMessage(const std::string& file);

// `name` without a compression suffix (".gz", ".bz2", ...); kept as it is otherwise.
std::string WithoutCompressionSuffix(const std::string& name);
