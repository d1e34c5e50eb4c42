#include "Log.h"

#include "Main.h"

#include "Pane.h"

#include <string_view>
#include <utility>

namespace {

// The library may cut a character's UTF-8 bytes between two transfers: the start of a
// character waits here for its rest until the next transfer or the end of the run.
std::string Unfinished;

bool Continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The range the byte after a lead byte must fall in, so that no character is encoded
// longer than it needs, none is a surrogate and none lies past U+10FFFF.
struct TSecondByte {
    unsigned char Low, High;
};

TSecondByte SecondByteFor(unsigned char lead) {
    switch (lead) {
    case 0xE0:
        return {0xA0, 0xBF};
    case 0xED:
        return {0x80, 0x9F};
    case 0xF0:
        return {0x90, 0xBF};
    case 0xF4:
        return {0x80, 0x8F};
    default:
        return {0x80, 0xBF};
    }
}

// The byte count of the UTF-8 character `lead` begins; 0 when no character begins with it.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// How many bytes at the start of `bytes` belong to a well-formed UTF-8 character: its
// length when it is whole, 0 when it is not one; `cut` tells a character that the end of
// `bytes` cuts short.
std::size_t Utf8Character(std::string_view bytes, bool& cut) {
    cut = false;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = SequenceLength(lead);
    if (length <= 1)
        return length;
    const TSecondByte second = SecondByteFor(lead);
    for (std::size_t i = 1; i < length; ++i) {
        if (i == bytes.size()) {
            cut = true;
            return 0;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        const bool fits = i == 1 ? c >= second.Low && c <= second.High : Continuation(c);
        if (!fits)
            return 0;
    }
    return length;
}

bool Ascii(std::string_view bytes) {
    unsigned char any = 0;
    for (const char c : bytes)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// The text of `bytes`: UTF-8 where they are, Latin-1 elsewhere. With `keepCut`, a
// character the end cuts short is left out and its bytes go into `rest`.
QString Decode(std::string_view bytes, bool keepCut, std::string& rest) {
    // Most console text is ASCII, which reads the same either way.
    if (Ascii(bytes))
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    QString text;
    text.reserve(qsizetype(bytes.size()));
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool cut = false;
        const std::size_t length = Utf8Character(bytes.substr(i), cut);
        if (cut && keepCut) {
            rest.assign(bytes.substr(i));
            break;
        }
        if (length > 1) {
            text += QString::fromUtf8(bytes.data() + i, qsizetype(length));
            i += length;
        } else {
            text += QChar(static_cast<unsigned char>(bytes[i]));
            ++i;
        }
    }
    return text;
}

// Only line feeds end lines; the text control would also break at a carriage return
// (which gets the symbol that stands for one) and at Unicode's line and paragraph
// separators and its own frame marks (which show as replacement characters).
void Show(QString text) {
    text.replace(QChar('\r'), QChar(0x240D));
    for (const char16_t breaking : {u'\u2028', u'\u2029', u'\uFDD0', u'\uFDD1'})
        text.replace(QChar(breaking), QChar::ReplacementCharacter);
    F_Main->LogPane().Append(text);
}

} // namespace

void AppendLog(const std::string& Text) {
    if (Unfinished.empty()) {
        // Most console text: ASCII with nothing to stand in for, as it is.
        if (Ascii(Text) && Text.find('\r') == std::string::npos) {
            F_Main->LogPane().Append(QLatin1StringView(Text.data(), qsizetype(Text.size())));
            return;
        }
        Show(Decode(Text, true, Unfinished));
        return;
    }
    const std::string bytes = std::exchange(Unfinished, std::string()) + Text;
    Show(Decode(bytes, true, Unfinished));
}

void EndLogRun() {
    if (Unfinished.empty())
        return;
    std::string none;
    Show(Decode(std::exchange(Unfinished, std::string()), false, none));
}
