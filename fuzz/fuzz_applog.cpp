// AppendLog into the real main window: the input is cut into console transfers; after
// them and the end of the run the log must hold exactly the lines the console text has,
// one per line feed, each byte that is not part of a UTF-8 character as its Latin-1 one.
#include "app/Log.h"
#include "app/Main.h"
#include "app/Pane.h"

#include <QApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

QApplication* App = nullptr;
TF_Main* Window = nullptr;

// What a line of console text looks like in the log.
QString Shown(const std::string& bytes);

} // namespace

// Qt lays out the log's text through fontconfig, whose pattern caches (font fallbacks are
// looked up the first time a character needs one) LeakSanitizer reports as leaked: the
// blocks are referenced only through fontconfig's encoded offsets, and are still live when
// a fuzzer checks mid-run. This binary alone suppresses leaks whose allocation stack runs
// through fontconfig; everything else, AppendLog and Qt's own text code included, is
// checked after each input.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    App = new QApplication(*argc, *argv);
    Window = new TF_Main;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Window->M_Log->Clear();
    std::string all;
    while (in.remaining_bytes() > 0) {
        const std::string transfer =
            in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 40));
        AppendLog(transfer);
        all += transfer;
    }
    // The run ends, then a closing line feed ends the last line, whatever it held.
    EndLogRun();
    AppendLog("\n");
    all += '\n';

    const TPane& log = *Window->M_Log;
    qsizetype row = 0;
    std::size_t start = 0;
    for (std::size_t lf = all.find('\n'); lf != std::string::npos; lf = all.find('\n', start)) {
        const QString expected = Shown(all.substr(start, lf - start));
        const QString shown = row < log.RowCount() ? log.Row(row) : QString();
        if (row >= log.RowCount() || shown != expected) {
            std::fprintf(stderr, "log line differs:\n  shown    %s\n  expected %s\n",
                         shown.toUtf8().toHex(' ').constData(),
                         expected.toUtf8().toHex(' ').constData());
            std::abort();
        }
        ++row;
        start = lf + 1;
    }
    // The closing line feed leaves one empty line, the last.
    if (row != log.RowCount() - 1 || !log.Row(row).isEmpty())
        std::abort();
    // What the text control posted for later (repaints and the like), as the window's event
    // loop would between transfers; left queued it would pile up over the inputs.
    QCoreApplication::processEvents();
    return 0;
}

namespace {

// One character at the start of `bytes`: the shortest prefix that Qt's own decoder takes
// as one whole character and gives back byte for byte; else the first byte as Latin-1.
std::size_t TakeCharacter(const std::string& bytes, std::size_t at, QString& text) {
    for (std::size_t length = 1; length <= 4 && at + length <= bytes.size(); ++length) {
        const QByteArray piece = QByteArray::fromStdString(bytes.substr(at, length));
        const QString decoded = QString::fromUtf8(piece);
        const bool one =
            decoded.size() == 1 || (decoded.size() == 2 && decoded[0].isHighSurrogate());
        if (one && decoded.toUtf8() == piece) {
            text += decoded;
            return length;
        }
    }
    text += QChar(static_cast<unsigned char>(bytes[at]));
    return 1;
}

// The line's bytes as UTF-8 where they are, Latin-1 elsewhere, however the transfers cut
// it; a carriage return stays in its line as the symbol that stands for one, and the
// characters the text control would take as line or paragraph breaks show as replacement
// characters.
QString Shown(const std::string& bytes) {
    QString text;
    for (std::size_t at = 0; at < bytes.size();)
        at += TakeCharacter(bytes, at, text);
    text.replace(QChar('\r'), QChar(0x240D));
    for (const char16_t breaking : {u'\u2028', u'\u2029', u'\uFDD0', u'\uFDD1'})
        text.replace(QChar(breaking), QChar::ReplacementCharacter);
    return text;
}

} // namespace
