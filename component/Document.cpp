/*
 * Finds out what a document is from its bytes and gets it ready to run. The constructor checks the
 * file, opens it and looks at its first eight bytes for a compression format; a compressed file is
 * unpacked into a private folder and the copy is opened instead. ScanFile then maps the open
 * descriptor and ScanDocument fills the facts. ExtraArguments, Prelude and DamageMessage turn
 * those stored results into options and text without opening anything. The descriptor and the
 * folder belong to the object, and its destructor releases both.
 */
#include "Document.h"

#include "FileCheck.h"
#include "TempDir.h"
#include "platform/Exception.h"

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::literals;

namespace fs = std::filesystem;

// Producers differ in which way they lay a landscape page on the portrait sheet; groff's
// output needs the quarter turn the other way from dvips's (both measured).
int LandscapeTurn(std::string_view creator) {
    return creator.starts_with("groff") ? 3 : 1;
}

// Reads four bytes as a little-endian number, from the highest byte down: 20 01 00 00 gives 0x120,
// which is 288. The caller makes sure that four bytes follow `at`. Without the cast a byte of 0x80
// or more could be sign-extended and spoil the higher bits.
std::uint32_t Le32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return v;
}

// The magic numbers of what people open by mistake: pictures, archives, programs.
bool HasForeignMagic(std::string_view head) {
    // The sv suffix keeps zero bytes inside a literal, so "II*\0" is compared with all four of its
    // bytes. The ELF mark is written as two literals because E is a hex digit and would be taken
    // into the \x7F escape.
    static constexpr std::string_view Magics[] = {"\x89PNG\r\n\x1a\n"sv,
                                                  "\xFF\xD8\xFF"sv,
                                                  "GIF87a"sv,
                                                  "GIF89a"sv,
                                                  "II*\0"sv,
                                                  "MM\0*"sv,
                                                  "PK\x03\x04"sv,
                                                  "7z\xBC\xAF\x27\x1C"sv,
                                                  "Rar!\x1a\x07"sv,
                                                  "\x7F"
                                                  "ELF"sv,
                                                  "\x28\xB5\x2F\xFD"sv,
                                                  "OggS"sv,
                                                  "ID3"sv};
    for (const std::string_view magic : Magics)
        if (head.starts_with(magic))
            return true;
    // A tar archive has no mark at its start: "ustar" stands at bytes 257 to 261.
    return (head.size() > 262 && head.substr(257, 5) == "ustar") ||
           (head.starts_with("RIFF") && head.size() >= 12);
}

// Bytes that are not text: a zero byte, or many control characters, in the first kilobyte
// (end-of-job ^D and a printer language's escapes are text to the interpreter).
bool IsBinary(std::string_view head) {
    const std::string_view start = head.substr(0, 1024);
    std::size_t controls = 0;
    for (const char c : start) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0)
            return true;
        if (u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && u != 0x04 && u != 0x1b)
            ++controls;
    }
    // More than one control character in twenty makes it binary: in a full 1024 bytes 51 still
    // pass (1020) and 52 do not (1040). An empty text gives 0 > 0 and is not binary.
    return controls * 20 > start.size();
}

bool IsNoDocument(std::string_view head) {
    return !head.empty() && (HasForeignMagic(head) || IsBinary(head));
}

// The facts of what `fd` holds: the whole file, or a DOS EPS file's PostScript section.
TDocumentFacts ScanFile(int fd) {
    const dsc::TMappedFile file(fd);
    const std::string_view bytes = file.Text();
    if (bytes.empty())
        return {};
    // The section's start is read from bytes 4 to 7 and its length from bytes 8 to 11, so a
    // shorter file cannot be read this way.
    const bool isDos = bytes.size() >= 12 && bytes.starts_with("\xC5\xD0\xD3\xC6");
    if (!isDos)
        return ScanDocument(bytes);
    // substr throws when the start lies past the end, so the start is clamped: 5000 in a file of
    // 3000 bytes becomes 3000 and gives an empty section. A length that is too large needs no
    // clamp, as substr cuts it itself.
    const std::size_t start = std::min<std::size_t>(Le32(bytes, 4), bytes.size());
    TDocumentFacts facts = ScanDocument(bytes.substr(start, Le32(bytes, 8)));
    // The binary header settles the kind, so these overwrite what the scan of the section said.
    // CropBox stays as the scan left it.
    facts.DosEps = true;
    facts.Kind = TDocumentKind::Eps;
    facts.NotADocument = false;
    return facts;
}

std::string BaseName(const std::string& file) {
    const auto slash = file.find_last_of('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Failures go into `ec` and are dropped, because this runs in a destructor and in a catch block
// that rethrows the first error.
void RemoveFolder(const std::string& folder) {
    if (folder.empty())
        return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace

// The order of the tests matters. PDF comes first because its binary data could otherwise count as
// control characters in IsBinary. A PDF or a foreign file returns before the structure scan, so
// its Structure stays empty.
TDocumentFacts ScanDocument(std::string_view text) {
    TDocumentFacts facts;
    const std::string_view head = text.substr(0, 1024);
    if (head.find("%PDF-") != std::string_view::npos) {
        facts.Kind = TDocumentKind::Pdf;
        return facts;
    }
    if (IsNoDocument(text)) {
        facts.NotADocument = true;
        return facts;
    }
    // A printer's job language may come before the header.
    const std::size_t header = head.find("%!");
    // The header counts as missing when a line break comes before "%!", unless the text opens with
    // the job language's escape. So " %!PS" has its header, "\n%!PS" does not, and the escape
    // followed by job lines and then "%!PS" does.
    facts.NoHeader = header == std::string_view::npos ||
                     (head.substr(0, header).find_first_of("\n\r") != std::string_view::npos &&
                      !text.starts_with("\x1b%-12345X"));
    facts.Structure = dsc::Scan(text);
    const dsc::TStructure& s = facts.Structure;
    if (s.eps) {
        facts.Kind = TDocumentKind::Eps;
        facts.CropBox = s.cropBox;
    }
    if (s.orientation == dsc::TOrientation::Landscape)
        facts.Orientation = LandscapeTurn(s.creator);
    return facts;
}

std::string WithoutCompressionSuffix(const std::string& name) {
    // One suffix at most is taken off: "a.ps.gz" becomes "a.ps" and "a.gz.gz" becomes "a.gz". A
    // name that is nothing but a suffix is kept, so the result is not empty.
    for (const std::string_view suffix : {".gz", ".bz2", ".xz", ".z", ".Z"})
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return name.substr(0, name.size() - suffix.size());
    return name;
}

TPreparedDocument::TPreparedDocument(const std::string& file, const std::string& scratchParent,
                                     std::uint64_t cap, const std::atomic<bool>* stop)
    : FFile(file), FRunPath(file) {
    CheckDocumentFile(file);
    FHeld = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (FHeld < 0)
        return; // the run says what is wrong with it
    std::array<unsigned char, 8> magic{};
    const ssize_t got = ::pread(FHeld, magic.data(), magic.size(), 0);
    const TCompression kind =
        got > 0 ? SniffCompression(std::span(magic.data(), std::size_t(got))) : TCompression::None;
    // The descriptor is closed before the steps that can throw, since a constructor that throws
    // does not run its object's destructor.
    if (kind != TCompression::None) {
        // What is run and read is the unpacked copy.
        ::close(std::exchange(FHeld, -1));
        FFolder = MakePrivateFolder(scratchParent);
        try {
            const std::string target = FFolder + '/' + WithoutCompressionSuffix(BaseName(file));
            const TUnpacked unpacked =
                UnpackFile(file, kind, target, UnpackLimit(FreeBytes(FFolder), cap), file, stop);
            FRunPath = target;
            FDamage = unpacked.Damage;
        } catch (...) {
            // The destructor will not run after this throw, so the folder has to go here.
            RemoveFolder(FFolder);
            throw;
        }
        FHeld = ::open(FRunPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (FHeld < 0)
            return;
    }
    fstat(FHeld, &FHeldAtStart);
    FFacts = ScanFile(FHeld);
}

std::string NotADocumentMessage(const std::string& file) {
    return file + " is not a PostScript, EPS or PDF file";
}

TPreparedDocument::~TPreparedDocument() {
    if (FHeld >= 0)
        ::close(FHeld);
    RemoveFolder(FFolder);
}

std::vector<std::string> TPreparedDocument::ExtraArguments() const {
    // Both are needed: an EPS without a usable box is run without the crop option.
    if (FFacts.Kind == TDocumentKind::Eps && FFacts.CropBox)
        return {"-dEPSCrop"};
    return {};
}

std::string TPreparedDocument::Prelude() const {
    if (FFacts.Orientation == 0)
        return {};
    return "<< /Orientation " + std::to_string(FFacts.Orientation) + " >> setpagedevice";
}

std::string TPreparedDocument::DamageMessage() const {
    if (FDamage.empty())
        return {};
    return "The file " + FFile + " is damaged: " + FDamage +
           ". The pages before the fault are shown.";
}
