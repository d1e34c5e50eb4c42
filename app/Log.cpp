#include "Log.h"

#include "Main.h"

#include <QPlainTextEdit>
#include <QTextCursor>

#include <algorithm>
#include <string_view>
#include <utility>

namespace {

// The bytes at the end of `text` that begin a UTF-8 character the text does not finish.
std::size_t UnfinishedCharacter(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

void AppendLog(const std::string& Text) {
    // The library may cut a character's UTF-8 bytes between two transfers: an unfinished
    // character waits for its rest in the next one.
    static std::string unfinished;
    std::string bytes = std::exchange(unfinished, std::string()) + Text;
    const std::size_t tail = UnfinishedCharacter(bytes);
    unfinished = bytes.substr(bytes.size() - tail);
    bytes.resize(bytes.size() - tail);
    QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    // Only line feeds end lines; the text control would also break at a carriage return
    // (which gets the symbol that stands for one) and at Unicode's line and paragraph
    // separators and its own frame marks (which show as replacement characters).
    text.replace(QChar('\r'), QChar(0x240D));
    for (const char16_t breaking : {u'\u2028', u'\u2029', u'\uFDD0', u'\uFDD1'})
        text.replace(QChar(breaking), QChar::ReplacementCharacter);
    QPlainTextEdit* log = F_Main->M_Log;
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype lf = text.indexOf(QChar('\n'), start);
        const qsizetype end = lf < 0 ? text.size() : lf;
        if (end > start)
            cursor.insertText(text.sliced(start, end - start));
        if (lf < 0)
            break;
        cursor.insertBlock();
        start = lf + 1;
    }
}
