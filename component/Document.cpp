#include "Document.h"

#include "FileCheck.h"
#include "TempDir.h"
#include "platform/Exception.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::literals;

namespace fs = std::filesystem;

// Enough for a header and a prolog with fonts before the first page; the trailer's
// comments sit in the last few lines.
constexpr std::size_t HeadBytes = std::size_t(4) << 20;
constexpr std::size_t TailBytes = std::size_t(64) << 10;

// Splits text into lines at LF, CR or CR LF, as DSC comments may end with any of them.
class TLines {
  public:
    explicit TLines(std::string_view text) : FText(text) {}
    bool Next(std::string_view& line) {
        if (FPos >= FText.size())
            return false;
        const std::size_t end = FText.find_first_of("\r\n", FPos);
        const std::size_t stop = end == std::string_view::npos ? FText.size() : end;
        line = FText.substr(FPos, stop - FPos);
        FPos = stop;
        if (FPos < FText.size() && FText[FPos] == '\r')
            ++FPos;
        if (FPos < FText.size() && FText[FPos] == '\n')
            ++FPos;
        return true;
    }

  private:
    std::string_view FText;
    std::size_t FPos = 0;
};

// The value of the DSC comment `key` ("%%BoundingBox:") on `line`, blanks trimmed.
std::optional<std::string_view> Comment(std::string_view line, std::string_view key) {
    if (!line.starts_with(key))
        return std::nullopt;
    std::string_view value = line.substr(key.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// Four numbers making a box with an area, as the library needs to crop to it.
std::optional<TBox> ParseBox(std::string_view value) {
    const std::string text(value);
    const char* p = text.c_str();
    std::array<double, 4> v{};
    for (double& n : v) {
        char* end = nullptr;
        n = std::strtod(p, &end);
        if (end == p)
            return std::nullopt;
        p = end;
    }
    const TBox box{v[0], v[1], v[2], v[3]};
    if (box.X1 <= box.X0 || box.Y1 <= box.Y0)
        return std::nullopt;
    return box;
}

bool IsAtEnd(std::string_view value) {
    return value.starts_with("(atend)");
}

// The value of the last `key` comment in the trailer part of `tail`.
std::optional<std::string_view> FromTrailer(std::string_view tail, std::string_view key) {
    std::optional<std::string_view> found;
    TLines lines(tail);
    std::string_view line;
    bool inTrailer = false;
    while (lines.Next(line)) {
        if (line.starts_with("%%Trailer"))
            inTrailer = true;
        else if (inTrailer)
            if (auto value = Comment(line, key))
                found = value;
    }
    return found;
}

// A header line: "%" and a printable character; the header ends before any other line.
bool IsHeaderLine(std::string_view line) {
    return line.size() >= 2 && line[0] == '%' && line[1] > ' ' && line[1] < 127;
}

bool SaysLandscape(std::string_view value) {
    return value.starts_with("Landscape");
}

// Producers differ in which way they lay a landscape page on the portrait sheet; groff's
// output needs the quarter turn the other way from dvips's (both measured).
int LandscapeTurn(std::string_view creator) {
    return creator.starts_with("groff") ? 3 : 1;
}

// %%PageOrientation from the defaults section or the first page's comments.
std::optional<std::string_view> FirstPageOrientation(TLines& lines) {
    std::string_view line;
    bool inDefaults = false, inFirstPage = false;
    while (lines.Next(line)) {
        if (line.starts_with("%%BeginDefaults"))
            inDefaults = true;
        else if (line.starts_with("%%EndDefaults"))
            inDefaults = false;
        else if (line.starts_with("%%Page:")) {
            if (inFirstPage)
                return std::nullopt;
            inFirstPage = true;
        } else if (inDefaults || inFirstPage) {
            if (auto value = Comment(line, "%%PageOrientation:"))
                return value;
            if (inFirstPage && !line.starts_with("%%"))
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string ReadPart(std::ifstream& in, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    in.clear();
    in.seekg(std::streamoff(offset));
    in.read(bytes.data(), std::streamsize(size));
    bytes.resize(std::size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::uint32_t Le32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return v;
}

// The facts of the file at `path`: its head and tail, or those of a DOS EPS file's
// PostScript section.
// The magic numbers of what people open by mistake: pictures, archives, programs.
bool HasForeignMagic(std::string_view head) {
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
    return controls * 20 > start.size();
}

bool IsNoDocument(std::string_view head) {
    return !head.empty() && (HasForeignMagic(head) || IsBinary(head));
}

TDocumentFacts ScanFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end <= 0)
        return {};
    std::uint64_t start = 0, size = std::uint64_t(end);
    const std::string dos = ReadPart(in, 0, 12);
    const bool isDos = dos.size() == 12 && dos.starts_with("\xC5\xD0\xD3\xC6");
    if (isDos) {
        start = std::min<std::uint64_t>(Le32(dos, 4), size);
        size = std::min<std::uint64_t>(Le32(dos, 8), size - start);
    }
    const std::string head =
        ReadPart(in, start, std::size_t(std::min<std::uint64_t>(size, HeadBytes)));
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, TailBytes);
    const std::string tail = ReadPart(in, start + size - tailSize, std::size_t(tailSize));
    TDocumentFacts facts = ScanDocument(head, tail);
    if (isDos) {
        facts.DosEps = true;
        facts.Kind = TDocumentKind::Eps;
    }
    return facts;
}

std::string BaseName(const std::string& file) {
    const auto slash = file.find_last_of('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

void RemoveFolder(const std::string& folder) {
    if (folder.empty())
        return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace

TDocumentFacts ScanDocument(std::string_view head, std::string_view tail) {
    TDocumentFacts facts;
    if (head.substr(0, 1024).find("%PDF-") != std::string_view::npos) {
        facts.Kind = TDocumentKind::Pdf;
        return facts;
    }
    if (IsNoDocument(head)) {
        facts.NotADocument = true;
        return facts;
    }
    // A printer's job language may come before the header.
    const std::size_t header = head.substr(0, 1024).find("%!");
    facts.NoHeader = header == std::string_view::npos ||
                     (head.substr(0, header).find_first_of("\n\r") != std::string_view::npos &&
                      !head.starts_with("\x1b%-12345X"));
    TLines lines(head);
    std::string_view line;
    if (!lines.Next(line))
        return facts;
    if (line.starts_with("%!PS-Adobe-") && line.find(" EPSF-") != std::string_view::npos)
        facts.Kind = TDocumentKind::Eps;

    std::optional<std::string_view> box, hiResBox, orientation, creator;
    const auto first = [&line](std::optional<std::string_view>& slot, std::string_view key) {
        if (!slot)
            slot = Comment(line, key);
    };
    while (lines.Next(line) && IsHeaderLine(line)) {
        if (line.starts_with("%%EndComments"))
            break;
        first(box, "%%BoundingBox:");
        first(hiResBox, "%%HiResBoundingBox:");
        first(orientation, "%%Orientation:");
        first(creator, "%%Creator:");
    }

    // The library crops to the high-resolution box when there is one, whatever it holds.
    if (facts.Kind == TDocumentKind::Eps) {
        if (hiResBox)
            facts.CropBox = ParseBox(*hiResBox);
        else if (box)
            facts.CropBox = ParseBox(*box);
    }

    if (orientation && IsAtEnd(*orientation))
        orientation = FromTrailer(tail, "%%Orientation:");
    if (!orientation)
        orientation = FirstPageOrientation(lines);
    if (orientation && SaysLandscape(*orientation))
        facts.Orientation = LandscapeTurn(creator.value_or(""));
    return facts;
}

std::string WithoutCompressionSuffix(const std::string& name) {
    for (const std::string_view suffix : {".gz", ".bz2", ".xz", ".z", ".Z"})
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return name.substr(0, name.size() - suffix.size());
    return name;
}

TPreparedDocument::TPreparedDocument(const std::string& file, const std::string& scratchParent,
                                     std::uint64_t cap, const std::atomic<bool>* stop)
    : FFile(file), FRunPath(file) {
    CheckDocumentFile(file);
    std::array<unsigned char, 8> magic{};
    {
        std::ifstream in(file, std::ios::binary);
        in.read(reinterpret_cast<char*>(magic.data()), magic.size());
        if (!in && in.gcount() <= 0)
            return; // the run says what is wrong with it
        const TCompression kind =
            SniffCompression(std::span(magic.data(), std::size_t(in.gcount())));
        if (kind != TCompression::None) {
            FFolder = MakePrivateFolder(scratchParent);
            try {
                const std::string target = FFolder + '/' + WithoutCompressionSuffix(BaseName(file));
                const TUnpacked unpacked = UnpackFile(
                    file, kind, target, UnpackLimit(FreeBytes(FFolder), cap), file, stop);
                FRunPath = target;
                FDamage = unpacked.Damage;
            } catch (...) {
                RemoveFolder(FFolder);
                throw;
            }
        }
    }
    FFacts = ScanFile(FRunPath);
    if (FFacts.DosEps)
        FFacts.NotADocument = false;
}

std::string NotADocumentMessage(const std::string& file) {
    return file + " is not a PostScript, EPS or PDF file";
}

TPreparedDocument::~TPreparedDocument() {
    RemoveFolder(FFolder);
}

std::vector<std::string> TPreparedDocument::ExtraArguments() const {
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
