// AppendLog into the real main window: the input is cut into console transfers; after
// them the log must hold exactly the lines the console text has, one per line feed.
#include "app/Log.h"
#include "app/Main.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>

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
// Runs of replacement characters as one.
QString Collapsed(QString text);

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
    Window->M_Log->clear();
    std::string all;
    while (in.remaining_bytes() > 0) {
        const std::string transfer =
            in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 40));
        AppendLog(transfer);
        all += transfer;
    }
    // A closing line feed ends the last line, whatever it held.
    AppendLog("\n");
    all += '\n';

    // Invalid UTF-8 shows as replacement characters, how many for a run of bad bytes being
    // the decoder's business; every other character must come through as it was.
    const bool valid = QString::fromUtf8(all.data(), qsizetype(all.size())).toUtf8() ==
                       QByteArray::fromStdString(all);
    const QTextDocument* log = Window->M_Log->document();
    QTextBlock block = log->begin();
    std::size_t start = 0;
    for (std::size_t lf = all.find('\n'); lf != std::string::npos; lf = all.find('\n', start)) {
        const QString expected = Shown(all.substr(start, lf - start));
        const QString shown = block.isValid() ? block.text() : QString();
        if (!block.isValid() ||
            (valid ? shown != expected : Collapsed(shown) != Collapsed(expected))) {
            std::fprintf(stderr, "log line differs:\n  shown    %s\n  expected %s\n",
                         shown.toUtf8().toHex(' ').constData(),
                         expected.toUtf8().toHex(' ').constData());
            std::abort();
        }
        block = block.next();
        start = lf + 1;
    }
    // The closing line feed leaves one empty line, the last.
    if (!block.isValid() || !block.text().isEmpty() || block.next().isValid())
        std::abort();
    // What the text control posted for later (repaints and the like), as the window's event
    // loop would between transfers; left queued it would pile up over the inputs.
    QCoreApplication::processEvents();
    return 0;
}

namespace {

// The line's bytes as UTF-8, however the transfers cut it; a carriage return stays in its
// line as the symbol that stands for one, and the characters the text control would take
// as line or paragraph breaks show as replacement characters.
QString Shown(const std::string& bytes) {
    QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    text.replace(QChar('\r'), QChar(0x240D));
    for (const char16_t breaking : {u'\u2028', u'\u2029', u'\uFDD0', u'\uFDD1'})
        text.replace(QChar(breaking), QChar::ReplacementCharacter);
    return text;
}

QString Collapsed(QString text) {
    static const QRegularExpression run(QString(QChar::ReplacementCharacter) + "+");
    return text.replace(run, QString(QChar::ReplacementCharacter));
}

} // namespace
