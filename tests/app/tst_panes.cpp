// The log panes under a flood of console text, the file named in the viewer's caption and at
// the start of each run in the log, and the handler calls of a run taken in batches.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ManualClock.h"
#include "support/ProcessState.h"
#include "support/Windows.h"

#include "app/Log.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/View.h"

#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>

using namespace testsupport;

namespace {

constexpr qsizetype Max = TPane::MaxLines;

// Lines "1" to "count", each with its line feed, in texts of `chunk` lines.
QStringList Numbered(int from, int count, int chunk) {
    QStringList texts;
    QString text;
    for (int n = from; n < from + count; ++n) {
        text += QString::number(n) + '\n';
        if ((n - from + 1) % chunk == 0)
            texts << std::exchange(text, QString());
    }
    if (!text.isEmpty())
        texts << text;
    return texts;
}

// What a pane that kept its last Max lines shows after lines "1" to "count" and the empty
// line after the last line feed.
QStringList Kept(int count) {
    const qint64 dropped = std::max<qint64>(0, qint64(count) + 1 - Max);
    QStringList lines;
    if (dropped > 0)
        lines << TPane::DroppedNotice(dropped);
    for (qint64 n = dropped + 1; n <= count; ++n)
        lines << QString::number(n);
    lines << QString();
    return lines;
}

// What the screen shows of `widget` (the offscreen platform's screen is the window's backing
// store), beside what the widget draws when asked afresh.
QImage OnScreen(QWidget* widget) {
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    return widget->screen()
        ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace

class TestPanes : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void logKeepsItsLastLines_data();
    void logKeepsItsLastLines();
    void clearedLogCountsAfresh();
    void floodRun();
    void captionNamesFile_data();
    void captionNamesFile();
    void runStartsWithItsLine_data();
    void runStartsWithItsLine();
    void batchesKeepTheOrder();
    void scrollBarsShowWhereTheTextIs_data();
    void scrollBarsShowWhereTheTextIs();
    void viewTakesTextOnceDue_data();
    void viewTakesTextOnceDue();

  private:
    QTemporaryDir FDir;
    QString FThree;
    TF_Main* FMain = nullptr;
};

void TestPanes::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FThree = FDir.filePath("three.ps");
    WriteFile(FThree, PostScript(ThreePages()));
}

void TestPanes::init() {
    ResetProcessState();
    FMain = new TF_Main;
    FMain->show();
}

void TestPanes::cleanup() {
    delete FMain;
    FMain = nullptr;
}

void TestPanes::logKeepsItsLastLines_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("chunk"); // lines a transfer

    QTest::newRow("up to the bound") << int(Max - 1) << 1000;
    QTest::newRow("one line past it") << int(Max) << 1000;
    QTest::newRow("past it over many transfers, the count said again") << int(Max + 12345) << 777;
    QTest::newRow("twice the bound in one transfer") << int(2 * Max + 5) << int(2 * Max + 5);
}

void TestPanes::logKeepsItsLastLines() {
    QFETCH(int, count);
    QFETCH(int, chunk);
    for (const QString& text : Numbered(1, count, chunk))
        AppendLog(text.toStdString());
    QCOMPARE(Lines(FMain->M_Log), Kept(count));
}

void TestPanes::clearedLogCountsAfresh() {
    for (const QString& text : Numbered(1, int(Max + 50), 5000))
        AppendLog(text.toStdString());
    FMain->M_Log->Clear();
    for (const QString& text : Numbered(1, int(Max + 7), 5000))
        AppendLog(text.toStdString());
    QCOMPARE(Lines(FMain->M_Log).constFirst(), TPane::DroppedNotice(8));
}

// A run that writes past the bound, a transfer a line: both panes keep their last lines, the log
// says how many went, and the status line still names the first error line, long gone from the log.
void TestPanes::floodRun() {
    const int count = int(Max + 5000);
    const QString file = FDir.filePath("flood.ps");
    WriteFile(file, PostScript({{100, 100, {{"0 0 0", Rect{5, 5, 40, 30}}}}},
                               "(Error: the first one) = /n 0 def " + std::to_string(count) +
                                   " { /n n 1 add def n = flush } repeat\n"));
    FMain->OpenFile(Local(file));
    QVERIFY(WaitForRunEnd(*FMain, 280000));

    const QStringList log = Lines(FMain->M_Log);
    QCOMPARE(log.size(), Max + 1);
    const QRegularExpressionMatch notice =
        QRegularExpression("^\\((\\d+) earlier lines are not shown\\)$").match(log.constFirst());
    QVERIFY2(notice.hasMatch(), qPrintable(log.constFirst()));
    // Every line after the notice is one of the last, in order, up to the last number.
    const qsizetype last = log.lastIndexOf(QString::number(count));
    QVERIFY(last > 0);
    const int first = count - int(last) + 1;
    for (qsizetype i = 1; i <= last; ++i)
        QCOMPARE(log[i], QString::number(first + int(i) - 1));
    // What went: the run's own line, the error line, the library's start and the numbers.
    QVERIFY(notice.captured(1).toLongLong() > first);

    const QStringList notes = Lines(FMain->M_Debug);
    QCOMPARE(notes.size(), Max + 1);
    QVERIFY(QRegularExpression("^\\(\\d+ earlier lines are not shown\\)$")
                .match(notes.constFirst())
                .hasMatch());
    // The pause after the page, which comes after the flood.
    QCOMPARE(notes.constLast(), QString("requested input"));
    QCOMPARE(notes[notes.size() - 2], QString("called output"));
    QVERIFY2(F_View->L_Status->text().contains(": Error: the first one"),
             qPrintable(F_View->L_Status->text()));
}

void TestPanes::captionNamesFile_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("plain name") << "three.ps";
    QTest::newRow("spaces and a letter past ASCII") << "drei Seiten \u00fc.ps";
}

void TestPanes::captionNamesFile() {
    QFETCH(QString, name);
    const QString file = FDir.filePath(name);
    WriteFile(file, PostScript(ThreePages()));
    QCOMPARE(F_View->windowTitle(), QString("Viewer"));
    FMain->OpenFile(Local(file));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(F_View->windowTitle(), "Viewer - " + name);
    QCOMPARE(FMain->windowTitle(), QString("GhostScript Quorix  example"));
    // The next file renames it.
    FMain->OpenFile(Local(FThree));
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(F_View->windowTitle(), QString("Viewer - three.ps"));
}

void TestPanes::runStartsWithItsLine_data() {
    QTest::addColumn<QByteArray>("before"); // console text of a run before; empty: none
    QTest::addColumn<int>("dpi");

    QTest::newRow("first run") << QByteArray() << 75;
    QTest::newRow("after a run that ended its last line") << QByteArray("(done) =") << 150;
    QTest::newRow("after a run that left its last line open")
        << QByteArray("(open end) print flush") << 300;
}

void TestPanes::runStartsWithItsLine() {
    QFETCH(QByteArray, before);
    QFETCH(int, dpi);
    QString last;
    if (!before.isEmpty()) {
        const QString first = FDir.filePath("before.ps");
        WriteFile(first, PostScript(ThreePages(), before.toStdString()));
        FMain->OpenFile(Local(first));
        QVERIFY(WaitForRunEnd(*FMain));
        last = Lines(FMain->M_Log).constLast();
    }
    const int start = int(Lines(FMain->M_Log).size()) - (last.isEmpty() ? 1 : 0);
    FMain->GhostScript->SetResolution(dpi);
    FMain->OpenFile(Local(FThree));
    QVERIFY(WaitForRunEnd(*FMain));

    const QStringList log = Lines(FMain->M_Log);
    QCOMPARE(log.value(start), "Rendering three.ps at " + QString::number(dpi) + " dpi");
    // What came before is as it was.
    if (!last.isEmpty())
        QCOMPARE(log.value(start - 1), last);
}

// Console text on both streams and pages between, each of many transfers: taken in batches on
// the window thread, the panes end as they do when every handler is called at once.
void TestPanes::batchesKeepTheOrder() {
    const QString file = FDir.filePath("mixed.ps");
    WriteFile(file, QByteArray("%!PS\n/e (%stderr) (w) file def\n"
                               "1 1 4 { /p exch def\n"
                               "  1 1 150 { 20 string cvs print (\\n) print flush\n"
                               "    e (err ) writestring e p 20 string cvs writestring\n"
                               "    e (\\n) writestring e flushfile } for\n"
                               "  0 0 moveto 10 p mul 0 rlineto 0 50 rlineto closepath fill\n"
                               "  showpage } for\n"));
    RenderRun(*FMain->GhostScript, Local(file));
    const QStringList inlineLog = Lines(FMain->M_Log);
    const QStringList inlineNotes = Lines(FMain->M_Debug);
    QVERIFY(inlineNotes.contains("called Error"));
    QVERIFY(inlineNotes.contains("requested input"));
    FMain->M_Log->Clear();
    FMain->M_Debug->Clear();

    FMain->OpenFile(Local(file));
    QVERIFY(WaitForRunEnd(*FMain));
    QStringList log = Lines(FMain->M_Log);
    QCOMPARE(log.takeFirst(), QString("Rendering mixed.ps at 75 dpi"));
    QCOMPARE(log, inlineLog);
    QCOMPARE(Lines(FMain->M_Debug), inlineNotes);
}

void TestPanes::scrollBarsShowWhereTheTextIs_data() {
    QTest::addColumn<int>("lines");    // a transfer each, the screen updated after each
    QTest::addColumn<int>("length");   // characters a line
    QTest::addColumn<QString>("then"); // where the view goes before the last lines

    QTest::newRow("a few lines") << 12 << 5 << "end";
    QTest::newRow("many lines, the view following them") << 3000 << 5 << "end";
    QTest::newRow("many lines, read in the middle") << 3000 << 5 << "middle";
    QTest::newRow("many lines, read at the top") << 3000 << 5 << "top";
    QTest::newRow("lines wider than the pane") << 400 << 300 << "end";
}

// However often the range changes, each scroll bar on screen shows what it would show if it
// were drawn afresh: the slider's place and size, and the arrows at an end.
void TestPanes::scrollBarsShowWhereTheTextIs() {
    QFETCH(int, lines);
    QFETCH(int, length);
    QFETCH(QString, then);
    QVERIFY(QTest::qWaitForWindowExposed(FMain));
    TPane* log = FMain->M_Log;
    const std::string line = std::string(std::size_t(length) - 1, 'x') + "\n";
    const auto transfers = [&](int count) {
        for (int n = 0; n < count; ++n) {
            AppendLog(line);
            if (n % 100 == 0 || n == count - 1)
                QCoreApplication::processEvents();
        }
    };
    transfers(lines);
    QScrollBar* bar = log->verticalScrollBar();
    if (then == "middle")
        bar->setValue(bar->maximum() / 2);
    else if (then == "top")
        bar->setValue(0);
    QCoreApplication::processEvents();
    transfers(10);
    for (QScrollBar* shown : {log->verticalScrollBar(), log->horizontalScrollBar()})
        QCOMPARE(OnScreen(shown), shown->grab().toImage().convertToFormat(QImage::Format_RGB32));
}

void TestPanes::viewTakesTextOnceDue_data() {
    QTest::addColumn<int>("ms"); // the time after the view last took text in
    QTest::addColumn<bool>("shown");

    QTest::newRow("soon after") << 10 << false;
    QTest::newRow("just before its time") << int(TPane::ShowEvery.count() - 1) << false;
    QTest::newRow("at its time") << int(TPane::ShowEvery.count()) << true;
}

// Within a batch a pane takes its text at once and its view (the scroll bar, the end
// followed) at the batch's end, when a while has passed since it last did; outside a batch
// the view takes it at once.
void TestPanes::viewTakesTextOnceDue() {
    QFETCH(int, ms);
    QFETCH(bool, shown);
    TPane pane;
    pane.resize(200, 100);
    ManualClock clock;
    bool holding = true;
    pane.SetHolding([&holding] { return holding; }, clock);
    QScrollBar* bar = pane.verticalScrollBar();
    const auto feed = [&pane](int lines) {
        for (int n = 0; n < lines; ++n)
            pane.Append(u"held\n");
    };
    feed(50);
    QCOMPARE(pane.RowCount(), 51);
    QCOMPARE(bar->maximum(), 0);
    pane.FlushIfDue(); // the first text of a while is shown at once
    const int first = bar->maximum();
    QVERIFY(first > 0);

    feed(50);
    QCOMPARE(pane.RowCount(), 101);
    clock.Advance(std::chrono::milliseconds(ms));
    pane.FlushIfDue();
    QCOMPARE(bar->maximum(), shown ? first + 50 : first);
    QCOMPARE(bar->value(), bar->maximum());

    // Whatever waits is shown when asked, and text outside a batch at once.
    pane.Flush();
    QCOMPARE(bar->maximum(), first + 50);
    holding = false;
    feed(1);
    QCOMPARE(bar->maximum(), first + 51);
    QCOMPARE(bar->value(), bar->maximum());
}

PSV_APP_TEST_MAIN(TestPanes)
#include "tst_panes.moc"
