/*
 * Walks a PostScript text once from front to back and turns its "%%" marks into a TStructure of
 * labels, values and byte offsets. TLines finds the lines, Split cuts a mark into key and value,
 * and TScanner keeps the state that decides whether a mark counts where it stands. The header is
 * read line by line, the rest by jumping from mark to mark, and Close settles what needs the whole
 * file. Marks that contradict each other do not stop the scan: the first such problem is kept, and
 * Splittable then answers false.
 */
#include "DscScanner.h"

#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dsc {
namespace {

constexpr std::string_view Blanks = " \t";

// Splits "%%Key: value" into its key (with the colon) and value.
struct TComment {
    std::string_view key;
    std::string_view value;
};

// A colon belongs to the key only when it comes before the first blank: "%%Page: 1 1" gives
// "%%Page:" and "1 1", while "%%EndFont a:b" gives "%%EndFont" and "a:b". Callers rely on the kept
// colon to tell "%%BeginData:" from "%%BeginData".
TComment Split(std::string_view line) {
    const auto colon = line.find(':');
    const auto blank = line.find_first_of(Blanks);
    if (colon != std::string_view::npos && (blank == std::string_view::npos || colon < blank))
        return {line.substr(0, colon + 1), TrimBlanks(line.substr(colon + 1))};
    return {TrimBlanks(line.substr(0, blank)),
            blank == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(blank))};
}

// The leading whole number of `s`, if there is one.
std::optional<long long> Number(std::string_view s) {
    long long v = 0;
    // from_chars skips no blanks and takes no plus sign, so callers trim first. Text after the
    // digits is ignored ("595.28" gives 595), and a number too large for the type counts as none.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data())
        return std::nullopt;
    return v;
}

// How many digits `s` starts with.
std::size_t DigitsOf(std::string_view s) {
    const auto end = s.find_first_not_of("0123456789");
    return end == std::string_view::npos ? s.size() : end;
}

// Cuts the next field off the front of `rest`, so repeated calls walk through a value. At the end
// it returns an empty field, which Number and CropBoxOf both treat as a missing number.
std::string_view NextField(std::string_view& rest) {
    rest = TrimBlanks(rest);
    std::string_view field;
    if (!rest.empty() && rest.front() == '(') {
        // A parenthesized label may hold blanks.
        const auto close = rest.find(')');
        field = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    } else {
        field = rest.substr(0, rest.find_first_of(Blanks));
    }
    rest.remove_prefix(field.size());
    return field;
}

// A PostScript string's text from just after its opening parenthesis, read as the
// interpreter reads it: backslash escapes, octal codes, balanced parentheses kept. `rest`
// moves past its closing parenthesis (to the end when there is none).
std::string StringText(std::string_view& rest) {
    std::string text;
    int depth = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
        const char c = rest[i];
        // Only a parenthesis at depth 0 ends the string. Inner pairs stay in the text: "a(b)c)"
        // gives "a(b)c".
        if (c == ')' && depth == 0) {
            ++i;
            break;
        }
        // A backslash that is the last byte has nothing to escape and is kept as text below.
        if (c == '\\' && i + 1 < rest.size()) {
            const char e = rest[++i];
            if (e >= '0' && e <= '7') {
                int code = 0;
                // Takes up to three octal digits, starting with the one in `e`: "\101" gives 65,
                // an "A". The mask below cuts larger codes to one byte, so "\777" becomes 255.
                for (int digits = 0;
                     digits < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '7';
                     ++digits, ++i)
                    code = code * 8 + (rest[i] - '0');
                // The digit loop stops one past the last digit, and the outer loop steps forward
                // again; without this the character after the code would be lost.
                --i;
                text += char(code & 0xff);
                continue;
            }
            // From and To pair up by position. Any other escaped character stands for itself,
            // which covers "\(", "\)" and "\\"; those never reach the depth count.
            static constexpr std::string_view From = "nrtbf", To = "\n\r\t\b\f";
            const auto known = From.find(e);
            text += known == std::string_view::npos ? e : To[known];
            continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        text += c;
    }
    rest.remove_prefix(i);
    return text;
}

// The first field of %%Page: as a reader is shown it: a PostScript string "(iv)" as its
// text "iv", with control characters as blanks and blanks around it dropped; "?" (no
// label) as nothing. `rest` moves past it.
std::string LabelField(std::string_view& rest) {
    rest = TrimBlanks(rest);
    std::string label;
    if (!rest.empty() && rest.front() == '(') {
        rest.remove_prefix(1);
        label = StringText(rest);
    } else {
        label = std::string(rest.substr(0, rest.find_first_of(Blanks)));
        rest.remove_prefix(label.size());
        // Only a bare ? means no label; the string "(?)" keeps its question mark.
        if (label == "?")
            label.clear();
    }
    // Runs before the trim, so that control characters at either end go as blanks do. The cast
    // keeps bytes from 128 up, which would be negative where char is signed.
    for (char& c : label)
        if (static_cast<unsigned char>(c) < ' ' || c == 127)
            c = ' ';
    return std::string(TrimBlanks(label));
}

// Four numbers, fractions kept, making a box with an area.
std::optional<TBox> CropBoxOf(std::string_view value) {
    double v[4] = {};
    for (double& n : v) {
        const std::string_view field = NextField(value);
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
        if (ec != std::errc() || end == field.data())
            return std::nullopt;
    }
    const TBox box{v[0], v[1], v[2], v[3]};
    // Written as negated "greater than" so that a NaN, which from_chars can read, is refused too:
    // any comparison with it is false.
    if (!(box.X1 > box.X0) || !(box.Y1 > box.Y0))
        return std::nullopt;
    return box;
}

// A header line: "%" and a printable character; the header ends before any other line.
bool IsHeaderLine(std::string_view line) {
    // A blank after the "%" fails the test, so "% some remark" ends the header, while "%!" and
    // "%%" lines pass.
    return line.size() >= 2 && line[0] == '%' && line[1] > ' ' && line[1] < 127;
}

TOrientation OrientationOf(std::string_view value) {
    return value.starts_with("Landscape")  ? TOrientation::Landscape
           : value.starts_with("Portrait") ? TOrientation::Portrait
                                           : TOrientation::Unknown;
}

// Unlike CropBoxOf, this drops fractions (Number stops at the point) and accepts a box without
// area. A missing or unreadable field gives no box at all.
std::optional<TBoundingBox> BoxOf(std::string_view value) {
    TBoundingBox box;
    int* const fields[] = {&box.llx, &box.lly, &box.urx, &box.ury};
    for (int* f : fields) {
        const auto v = Number(NextField(value));
        if (!v)
            return std::nullopt;
        *f = int(*v);
    }
    return box;
}

// Walks the lines of the file; CR, LF and CR LF ends, as the first line shows.
class TLines {
  public:
    explicit TLines(std::string_view text) : FText(text) {
        // The first line end decides for the whole text. A CR counts as an end by itself only if
        // no LF follows it; a text without line ends is treated as LF.
        const auto end = text.find_first_of("\r\n");
        FCrOnly = end != std::string_view::npos && text[end] == '\r' &&
                  (end + 1 == text.size() || text[end + 1] != '\n');
    }
    // The next line without its end; false at the end of the text.
    bool Next(std::string_view& line, std::size_t& start) {
        if (FPos >= FText.size())
            return false;
        start = FPos;
        const char stop = FCrOnly ? '\r' : '\n';
        const void* hit = std::memchr(FText.data() + FPos, stop, FText.size() - FPos);
        const std::size_t end =
            hit ? std::size_t(static_cast<const char*>(hit) - FText.data()) : FText.size();
        line = FText.substr(FPos, end - FPos);
        // In a CR LF text the search stops at the LF, which leaves the CR on the line.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        FPos = hit ? end + 1 : end;
        return true;
    }
    // The next line that starts with "%%"; the lines in between hold no marks.
    bool NextComment(std::string_view& line, std::size_t& start) {
        const char stop = FCrOnly ? '\r' : '\n';
        const char* const data = FText.data();
        std::size_t at = FPos;
        while (at < FText.size()) {
            const void* hit = std::memchr(data + at, '%', FText.size() - at);
            if (!hit)
                break;
            const std::size_t p = std::size_t(static_cast<const char*>(hit) - data);
            // A mark counts only at the start of a line, so the byte before it must be the line
            // end in use. Searching for "%" instead of splitting lines passes over page bodies
            // quickly.
            if ((p == 0 || data[p - 1] == stop) && p + 1 < FText.size() && data[p + 1] == '%') {
                FPos = p;
                return Next(line, start);
            }
            at = p + 1;
        }
        FPos = FText.size();
        return false;
    }
    // Jumps over `bytes` bytes; false when the text ends first.
    bool SkipBytes(std::size_t bytes) {
        // FPos never exceeds the size, so the subtraction cannot wrap; adding `bytes` to FPos
        // could, as the count comes from the file.
        if (bytes > FText.size() - FPos) {
            FPos = FText.size();
            return false;
        }
        FPos += bytes;
        return true;
    }
    // Where the next line starts.
    std::size_t Pos() const { return FPos; }
    bool SkipLines(std::size_t lines) {
        std::string_view line;
        std::size_t start;
        for (std::size_t i = 0; i < lines; ++i)
            if (!Next(line, start))
                return false;
        return true;
    }

  private:
    std::string_view FText;
    std::size_t FPos = 0;
    bool FCrOnly = false;
};

// Good for one scan: Run moves the result out. Views into the text are held while it runs, but the
// TStructure it returns holds only strings, numbers and offsets.
class TScanner {
  public:
    explicit TScanner(std::string_view text) : FText(text), FLines(text) {}

    TStructure Run() {
        std::string_view line;
        std::size_t start = 0;
        if (!FLines.Next(line, start))
            return std::move(FResult);
        FResult.conforming = line.starts_with("%!PS-Adobe-");
        FResult.eps = FResult.conforming && line.find(" EPSF-") != std::string_view::npos;
        // FInHeader is tested before Next, so after %%EndComments no further line is taken here.
        // The line that does end the header is already consumed, but cannot be a mark, since every
        // "%%" line passes IsHeaderLine.
        while (FInHeader && FLines.Next(line, start)) {
            if (!IsHeaderLine(line))
                FInHeader = false;
            else if (line.starts_with("%%"))
                Comment(line, start);
        }
        while (FLines.NextComment(line, start))
            Comment(line, start);
        Close();
        return std::move(FResult);
    }

  private:
    // Keeps the first problem only; later ones are often its consequences.
    void Problem(std::string text) {
        if (FResult.problem.empty())
            FResult.problem = std::move(text);
    }

    void Comment(std::string_view line, std::size_t start) {
        const TComment c = Split(line);
        // The first page's own comments are the lines of marks right after its %%Page:.
        const bool follows = start == FCommentEnd;
        FCommentEnd = FLines.Pos();
        // Comes before the depth test because the end marks must be seen inside an embedded
        // document too, or the depth would never come down again. All other marks in there are
        // ignored.
        if (Embedded(c))
            return;
        if (FDepth > 0)
            return;
        if (!follows)
            FInFirstPage = false;
        if (c.key == "%%EndComments") {
            FInHeader = false;
        } else if (c.key == "%%Page:") {
            // Must be set before PageMark adds the page, or the list would never be empty here.
            FInFirstPage = FResult.pages.empty();
            PageMark(c.value, start);
        } else if (c.key == "%%BeginDefaults" || c.key == "%%EndDefaults") {
            FInDefaults = c.key == "%%BeginDefaults";
        } else if (c.key == "%%PageOrientation:") {
            if ((FInDefaults || FInFirstPage) && !FPageOrientation)
                FPageOrientation = OrientationOf(c.value);
        } else if (c.key == "%%PageOrder:") {
            // Wherever it is said: ranges of such pages would be drawn wrong.
            if (c.value.starts_with("Special"))
                Problem("pages that depend on each other");
        } else if (c.key == "%%Trailer") {
            if (FTrailer)
                Problem("a second %%Trailer");
            else
                FTrailer = start;
        } else if (c.key == "%%BeginProlog" || c.key == "%%BeginSetup") {
            // Everything before the first page is what each page range shares. Setup that starts
            // or ends later would lie inside one page's bytes and be missing from ranges without
            // that page.
            if (!FResult.pages.empty())
                Problem("prolog or setup after the first page");
            (c.key == "%%BeginProlog" ? FPrologOpen : FSetupOpen) = true;
        } else if (c.key == "%%EndProlog" || c.key == "%%EndSetup") {
            if (!FResult.pages.empty())
                Problem("prolog or setup after the first page");
            (c.key == "%%EndProlog" ? FPrologOpen : FSetupOpen) = false;
        } else if (FInHeader || FTrailer) {
            // Reached in the header and after %%Trailer only, so a stray %%Pages: or
            // %%BoundingBox: between them changes nothing.
            HeaderValue(c);
        }
    }

    // Embedded documents and data: their marks are theirs. Answers true for such a mark.
    bool Embedded(const TComment& c) {
        if (c.key == "%%BeginDocument:" || c.key == "%%BeginDocument") {
            ++FDepth;
        } else if (c.key == "%%EndDocument") {
            if (FDepth == 0)
                Problem("%%EndDocument without %%BeginDocument");
            else
                --FDepth;
        } else if (c.key == "%%BeginData:" || c.key == "%%BeginBinary:") {
            SkipData(c);
        } else if (c.key == "%%BeginData" || c.key == "%%BeginBinary") {
            ++FDepth; // no count: read to the matching end
            FOpenData.push_back(c.key == "%%BeginData" ? "%%EndData" : "%%EndBinary");
        } else if (c.key == "%%EndData" || c.key == "%%EndBinary") {
            // Data with a count was skipped whole, so its end mark finds nothing open and is
            // simply passed over. Only an end that matches the innermost open data lowers the
            // depth.
            if (!FOpenData.empty() && FOpenData.back() == c.key) {
                FOpenData.pop_back();
                --FDepth;
            }
        } else {
            return false;
        }
        return true;
    }

    // Skips data by its stated size, so that bytes in it which look like marks are never read.
    // Without a usable count it falls back to waiting for the end mark, as Embedded does for the
    // form without a colon.
    void SkipData(const TComment& c) {
        std::string_view rest = c.value;
        const auto count = Number(NextField(rest));
        if (!count || *count < 0) {
            ++FDepth;
            FOpenData.push_back(c.key == "%%BeginData:" ? "%%EndData" : "%%EndBinary");
            return;
        }
        // "%%BeginData: 12 Hex Lines" skips 12 lines, "%%BeginData: 4096 Binary Bytes" skips 4096
        // bytes. %%BeginBinary: always counts bytes.
        bool lines = false;
        if (c.key == "%%BeginData:") {
            NextField(rest); // the data's type
            lines = TrimBlanks(rest).starts_with("Lines");
        }
        const bool whole =
            lines ? FLines.SkipLines(std::size_t(*count)) : FLines.SkipBytes(std::size_t(*count));
        if (!whole)
            Problem("embedded data runs past the end of the file");
    }

    // Each page mark closes the range before it: the prolog for the first page, otherwise the
    // previous page. The ranges thus join without gaps, and each page begins with its own %%Page:
    // line.
    void PageMark(std::string_view value, std::size_t start) {
        if (FTrailer)
            Problem("a page after the trailer");
        if (FResult.pages.empty()) {
            if (FPrologOpen || FSetupOpen)
                Problem("the first page starts inside the prolog or setup");
            FResult.prolog = {0, start};
        } else {
            FResult.pages.back().bytes.end = start;
        }
        TPage page;
        // LabelField moves `value` on, so the label has to be read before the ordinal: "(iv) 4"
        // gives "iv" and 4.
        page.label = LabelField(value);
        page.ordinal = int(Number(NextField(value)).value_or(0));
        // The end is provisional: the next page mark or Close pulls it in.
        page.bytes = {start, FText.size()};
        FResult.pages.push_back(std::move(page));
    }

    // Header comments, and their (atend) values in the trailer; the first value counts.
    void HeaderValue(const TComment& c) {
        const bool atend = c.value.starts_with("(atend)");
        if (c.key == "%%Pages:") {
            // Every count is recorded, not just the first, because a cut has to rewrite them all.
            // The value is a view into FText, so the pointer difference is its offset: "12" found
            // at 100 gives {100, 102}.
            if (const auto digits = DigitsOf(c.value); !atend && digits > 0) {
                const auto at = std::size_t(c.value.data() - FText.data());
                FResult.pagesCounts.push_back({at, at + digits});
            }
            if (!atend && !FPagesSet) {
                FResult.declaredPages = int(Number(c.value).value_or(-1));
                FPagesSet = FResult.declaredPages >= 0;
            }
        } else if (c.key == "%%Orientation:") {
            // Only what the header put off to the trailer is taken from there.
            if (FInHeader && !FOrientationSeen) {
                FOrientationSeen = true;
                FOrientationAtEnd = atend;
                if (!atend)
                    FResult.orientation = OrientationOf(c.value);
            } else if (!FInHeader && FOrientationAtEnd) {
                // Cleared so that only the first value in the trailer counts.
                FOrientationAtEnd = false;
                FOrientationFromTrailer = true;
                FResult.orientation = OrientationOf(c.value);
            }
        } else if (c.key == "%%BoundingBox:") {
            if (!atend && !FResult.boundingBox)
                FResult.boundingBox = BoxOf(c.value);
            // Kept as raw text, even when it is "(atend)"; that then parses to no crop box,
            // although boundingBox may still be filled from the trailer.
            if (FInHeader && !FBox)
                FBox = c.value;
        } else if (c.key == "%%HiResBoundingBox:") {
            if (FInHeader && !FHiResBox)
                FHiResBox = c.value;
        } else if (c.key == "%%Creator:") {
            if (FInHeader && !FCreatorSeen) {
                FCreatorSeen = true;
                FResult.creator = std::string(c.value);
            }
        }
    }

    // The library crops to the high-resolution box when there is one, whatever it holds.
    void HeaderBoxesAndOrientation() {
        if (FHiResBox)
            FResult.cropBox = CropBoxOf(*FHiResBox);
        else if (FBox)
            FResult.cropBox = CropBoxOf(*FBox);
        // Page orientation steps in when the header named none, or put it off to a trailer that
        // never gave it. An unknown word in the header still counts as given.
        if (!FOrientationSeen || (FOrientationAtEnd && !FOrientationFromTrailer))
            FResult.orientation = FPageOrientation.value_or(TOrientation::Unknown);
    }

    void Close() {
        HeaderBoxesAndOrientation();
        if (FDepth > 0)
            Problem("an embedded document or data that does not end");
        if (FPrologOpen || FSetupOpen)
            Problem("a prolog or setup that does not end");
        // Without a %%Trailer this is the end of the text, which makes the trailer range empty.
        const std::size_t trailer = FTrailer.value_or(FText.size());
        FResult.trailer = {trailer, FText.size()};
        if (!FResult.pages.empty() && FResult.pages.back().bytes.end > trailer)
            FResult.pages.back().bytes.end = trailer;
        if (FResult.pages.empty())
            FResult.prolog = {0, trailer};
        // Can only be checked now that all pages are known. A count of -1 means none was given,
        // and nothing is compared.
        if (FResult.declaredPages >= 0 &&
            std::size_t(FResult.declaredPages) != FResult.pages.size())
            Problem("%%Pages: says " + std::to_string(FResult.declaredPages) + ", the file has " +
                    std::to_string(FResult.pages.size()));
    }

    std::string_view FText;
    TLines FLines;
    TStructure FResult;
    bool FInHeader = true;
    bool FPagesSet = false;
    bool FCreatorSeen = false;
    bool FOrientationSeen = false;        // in the header, (atend) or not
    bool FOrientationAtEnd = false;       // put off to the trailer, not read there yet
    bool FOrientationFromTrailer = false; // read there
    std::optional<TOrientation> FPageOrientation;
    bool FInDefaults = false;
    bool FInFirstPage = false;
    std::size_t FCommentEnd = 0; // where the line after the last comment starts
    std::optional<std::string_view> FBox, FHiResBox;
    bool FPrologOpen = false;
    bool FSetupOpen = false;
    // Open embedded documents and open data without a count, together; marks count only at 0.
    int FDepth = 0;
    // The end marks still awaited, innermost last. They are string literals, so the views stay
    // valid.
    std::vector<std::string_view> FOpenData;
    std::optional<std::size_t> FTrailer;
};

} // namespace

TStructure Scan(std::string_view text) {
    return TScanner(text).Run();
}

std::vector<std::string> PageLabels(const TStructure& s) {
    std::vector<std::string> labels;
    if (!s.Splittable())
        return labels;
    labels.reserve(s.pages.size());
    for (const TPage& page : s.pages)
        labels.push_back(page.label);
    return labels;
}

TMappedFile::TMappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // A mapping outlives its descriptor, so the file can be closed straight after. If opening or
    // mapping fails, Text() is empty and Valid() false.
    Map(fd);
    ::close(fd);
}

TMappedFile::TMappedFile(int fd) {
    if (fd >= 0)
        Map(fd);
}

void TMappedFile::Map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        FSize = std::size_t(st.st_size);
        // mmap refuses a length of 0, so an empty file counts as valid without a mapping.
        if (FSize == 0) {
            FValid = true;
        } else {
            void* p = ::mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                FData = static_cast<const char*>(p);
                FValid = true;
                ::madvise(p, FSize, MADV_SEQUENTIAL);
            } else {
                // Put back to 0 so that Text() does not pair a null pointer with a length.
                FSize = 0;
            }
        }
    }
}

TMappedFile::~TMappedFile() {
    if (FData)
        ::munmap(const_cast<char*>(FData), FSize);
}

std::string_view TrimBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(Blanks) - first + 1);
}

} // namespace dsc
