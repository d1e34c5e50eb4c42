// The log pane by itself, as a user meets it: lines appended in batches, the last lines kept
// and the notice of those dropped, the view following the end or staying where the user
// reads, selection with the mouse and the keys and what Ctrl+C copies, editing, a very long
// line, keyboard scrolling, the font, and what a screen reader reads.
#include "support/Windows.h"

#include "app/Pane.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QClipboard>
#include <QFontMetricsF>
#include <QMimeData>
#include <QScrollBar>

using namespace testsupport;

Q_DECLARE_METATYPE(TPane::TPos)

namespace {

using TPos = TPane::TPos;

// Steps of text into a pane: "A:" appends text, "L:" Latin-1 text, "N:" a line of its own,
// "S:" a line at the start of a line.
void Feed(TPane& pane, const QStringList& steps) {
    for (const QString& step : steps) {
        const QString text = step.mid(2);
        const QByteArray latin1 = text.toLatin1();
        switch (step.front().unicode()) {
        case 'A':
            pane.Append(text);
            break;
        case 'L':
            pane.Append(QLatin1StringView(latin1));
            break;
        case 'N':
            pane.AppendLine(text);
            break;
        case 'S':
            pane.StartLine(text);
            break;
        }
    }
}

// Lines "1" to "count", each with its line feed.
void Numbers(TPane& pane, int from, int count) {
    QString text;
    for (int n = from; n < from + count; ++n)
        text += QString::number(n) + '\n';
    pane.Append(text);
}

// The middle of a character's cell left of `pos`, where a click puts the caret at `pos`.
QPoint At(const TPane& pane, TPos pos) {
    return pane.PointOf(pos) + QPoint(0, pane.fontMetrics().height() / 2);
}

} // namespace

class TestPane : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rows_data();
    void rows();
    void viewOverNewLines_data();
    void viewOverNewLines();
    void selectionCopies_data();
    void selectionCopies();
    void editing_data();
    void editing();
    void veryLongLine();
    void keyboardScrolls_data();
    void keyboardScrolls();
    void fontLaysOut();
    void readableByScreenReaders();

  private:
    TPane* FPane = nullptr;
};

void TestPane::initTestCase() {
    QuietPlatformWarnings();
}

void TestPane::init() {
    FPane = new TPane;
    FPane->resize(300, 160);
    FPane->show();
    FPane->activateWindow();
    FPane->setFocus();
    QVERIFY(QTest::qWaitForWindowExposed(FPane));
}

void TestPane::cleanup() {
    delete FPane;
    FPane = nullptr;
}

void TestPane::rows_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("empty") << QStringList() << QStringList{""};
    QTest::newRow("pieces continue the line")
        << QStringList{"A:ab", "A:c\n", "A:d"} << QStringList{"abc", "d"};
    QTest::newRow("empty lines") << QStringList{"A:\n\n\n"} << QStringList{"", "", "", ""};
    QTest::newRow("Latin-1 the same")
        << QStringList{"L:x\ny", "L:\u00e9\n"} << QStringList{"x", "y\u00e9", ""};
    QTest::newRow("carriage returns stay in their line")
        << QStringList{"A:a\rb\r\n", "A:\r"} << QStringList{"a\rb\r", "\r"};
    QTest::newRow("a line of its own in an empty pane")
        << QStringList{"N:note"} << QStringList{"note"};
    QTest::newRow("lines of their own after open text")
        << QStringList{"A:open", "N:note", "N:"} << QStringList{"open", "note", ""};
    QTest::newRow("a start after an open line")
        << QStringList{"A:open", "S:run"} << QStringList{"open", "run", ""};
    QTest::newRow("a start after an ended line")
        << QStringList{"A:done\n", "S:run"} << QStringList{"done", "run", ""};
}

void TestPane::rows() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, rows);
    Feed(*FPane, steps);
    QCOMPARE(Lines(FPane), rows);
    QCOMPARE(FPane->RowCount(), rows.size());
    QCOMPARE(FPane->Text(), rows.join('\n'));
    FPane->Clear();
    QCOMPARE(Lines(FPane), QStringList{""});
}

void TestPane::viewOverNewLines_data() {
    QTest::addColumn<QString>("where"); // the view before the new lines: end, middle, top
    QTest::addColumn<int>("lines");     // in the pane before
    QTest::addColumn<int>("more");      // lines after

    const int max = int(TPane::MaxLines);
    QTest::newRow("at the end: follows") << "end" << 1000 << 500;
    QTest::newRow("at the end, lines dropped: follows") << "end" << max - 10 << 5000;
    QTest::newRow("in the middle: stays") << "middle" << 1000 << 500;
    QTest::newRow("in the middle, lines dropped: the same lines shown")
        << "middle" << max - 10 << 5000;
    QTest::newRow("in the middle, the first drop: the same lines shown")
        << "middle" << max - 1 << 1;
    QTest::newRow("at the top, lines dropped: the notice shown") << "top" << max << 5000;
}

// Following the end while the view is there; scrolled up, new lines and lines dropped above
// leave the rows the user reads where they are, and the selection on its text.
void TestPane::viewOverNewLines() {
    QFETCH(QString, where);
    QFETCH(int, lines);
    QFETCH(int, more);
    Numbers(*FPane, 1, lines);
    QScrollBar* bar = FPane->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    if (where == "middle")
        bar->setValue(bar->maximum() / 2);
    else if (where == "top")
        bar->setValue(0);
    const qsizetype top = bar->value();
    const QString shown = FPane->Row(top + 2);
    QTest::mouseClick(FPane->viewport(), Qt::LeftButton, {}, At(*FPane, {top + 2, 0}));
    QTest::keyClick(FPane, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(FPane->SelectedText(), shown);

    Numbers(*FPane, lines + 1, more);
    QCOMPARE(FPane->RowCount() <= TPane::MaxLines + 1, true);
    if (where == "end") {
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(FPane->Row(FPane->RowCount() - 2), QString::number(lines + more));
    } else if (where == "middle") {
        QCOMPARE(FPane->Row(bar->value() + 2), shown);
        QCOMPARE(FPane->SelectedText(), shown);
    } else {
        QCOMPARE(bar->value(), 0);
        QCOMPARE(FPane->Row(0), TPane::DroppedNotice(qint64(lines) + more + 1 - TPane::MaxLines));
    }
}

void TestPane::selectionCopies_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<TPos>("from");
    QTest::addColumn<TPos>("to");
    QTest::addColumn<QString>("copied");

    QTest::newRow("drag within a line") << "drag" << TPos{1, 2} << TPos{1, 7} << "cond ";
    QTest::newRow("drag over lines")
        << "drag" << TPos{0, 6} << TPos{3, 3} << "line\nsecond line\n\nthi";
    QTest::newRow("drag upwards") << "drag" << TPos{3, 5} << TPos{1, 7} << "line\n\nthird";
    QTest::newRow("shift and arrows") << "keys" << TPos{1, 0} << TPos{2, 0} << "second line\n";
    QTest::newRow("double click") << "double" << TPos{1, 8} << TPos{} << "line";
    QTest::newRow("Ctrl+A") << "all" << TPos{} << TPos{} << "first line\nsecond line\n\nthird line";
}

// What the user selects is what Ctrl+C puts on the clipboard, and what the pane paints as
// selected.
void TestPane::selectionCopies() {
    QFETCH(QString, how);
    QFETCH(TPos, from);
    QFETCH(TPos, to);
    QFETCH(QString, copied);
    FPane->Append(u"first line\nsecond line\n\nthird line");
    const QImage before = Drawn(FPane->viewport());
    QWidget* view = FPane->viewport();
    if (how == "drag") {
        QTest::mousePress(view, Qt::LeftButton, {}, At(*FPane, from));
        QTest::mouseMove(view, At(*FPane, to));
        QTest::mouseRelease(view, Qt::LeftButton, {}, At(*FPane, to));
    } else if (how == "keys") {
        QTest::mouseClick(view, Qt::LeftButton, {}, At(*FPane, from));
        QTest::keyClick(FPane, Qt::Key_Down, Qt::ShiftModifier);
    } else if (how == "double") {
        QTest::mouseDClick(view, Qt::LeftButton, {}, At(*FPane, from));
    } else {
        QTest::keyClick(FPane, Qt::Key_A, Qt::ControlModifier);
    }
    QCOMPARE(FPane->SelectedText(), copied);
    QApplication::clipboard()->clear();
    QTest::keyClick(FPane, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), copied);
    QVERIFY(Drawn(FPane->viewport()) != before);
    // A click elsewhere ends it.
    QTest::mouseClick(view, Qt::LeftButton, {}, At(*FPane, {0, 0}));
    QCOMPARE(FPane->SelectedText(), QString());
}

void TestPane::editing_data() {
    QTest::addColumn<TPos>("at");       // where the user clicks
    QTest::addColumn<QString>("keys");  // typed; "<" Backspace, ">" Delete, "|" Return
    QTest::addColumn<QString>("paste"); // then pasted, or dropped with "drop:"
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("typing") << TPos{0, 2} << "XY"
                            << "" << QStringList{"abXYcd", "ef"};
    QTest::newRow("Return splits the line") << TPos{0, 2} << "|"
                                            << "" << QStringList{"ab", "cd", "ef"};
    QTest::newRow("Backspace at a line's start joins") << TPos{1, 0} << "<"
                                                       << "" << QStringList{"abcdef"};
    QTest::newRow("Delete at a line's end joins") << TPos{0, 4} << ">"
                                                  << "" << QStringList{"abcdef"};
    QTest::newRow("Backspace at the start does nothing") << TPos{0, 0} << "<"
                                                         << "" << QStringList{"abcd", "ef"};
    QTest::newRow("paste of lines") << TPos{0, 1} << ""
                                    << "1\r\n2\n3" << QStringList{"a1", "2", "3bcd", "ef"};
    QTest::newRow("text dropped") << TPos{1, 1} << ""
                                  << "drop:new\nline" << QStringList{"abcd", "enew", "linef"};
}

void TestPane::editing() {
    QFETCH(TPos, at);
    QFETCH(QString, keys);
    QFETCH(QString, paste);
    QFETCH(QStringList, rows);
    FPane->Append(u"abcd\nef");
    QTest::mouseClick(FPane->viewport(), Qt::LeftButton, {}, At(*FPane, at));
    QCOMPARE(FPane->Caret(), at);
    for (const QChar key : keys) {
        if (key == u'<')
            QTest::keyClick(FPane, Qt::Key_Backspace);
        else if (key == u'>')
            QTest::keyClick(FPane, Qt::Key_Delete);
        else if (key == u'|')
            QTest::keyClick(FPane, Qt::Key_Return);
        else
            QTest::keyClicks(FPane, key);
    }
    if (paste.startsWith("drop:")) {
        QMimeData data;
        data.setText(paste.mid(5));
        const QPoint point = At(*FPane, at);
        QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(FPane->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(point, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(FPane->viewport(), &drop);
        QVERIFY(drop.isAccepted());
    } else if (!paste.isEmpty()) {
        QApplication::clipboard()->setText(paste);
        QTest::keyClick(FPane, Qt::Key_V, Qt::ControlModifier);
    }
    QCOMPARE(Lines(FPane), rows);
    // Console text goes on at the end whatever the user did.
    FPane->Append(u"+");
    QCOMPARE(Lines(FPane).constLast(), rows.constLast() + "+");
}

// A line of a million characters: the view scrolls to its end, where the caret shows at the
// place a click there comes back to, and its end is drawn.
void TestPane::veryLongLine() {
    const QString line = QString(1000000, u'x') + "end";
    FPane->Append(line + "\nshort");
    QCOMPARE(FPane->Row(0), line);
    QTest::mouseClick(FPane->viewport(), Qt::LeftButton, {}, At(*FPane, {0, 0}));
    QCOMPARE(FPane->horizontalScrollBar()->value(), 0);
    const QImage start = Drawn(FPane->viewport());
    QTest::keyClick(FPane, Qt::Key_End);
    const TPos end{0, line.size()};
    QCOMPARE(FPane->Caret(), end);
    QScrollBar* bar = FPane->horizontalScrollBar();
    QVERIFY(bar->value() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    const QPoint caret = FPane->PointOf(end);
    QVERIFY(caret.x() > 0 && caret.x() < FPane->viewport()->width());
    QCOMPARE(FPane->PosAt(At(*FPane, end)), end);
    QVERIFY(Drawn(FPane->viewport()) != start);
    QTest::keyClick(FPane, Qt::Key_Home);
    QCOMPARE(bar->value(), 0);
}

void TestPane::keyboardScrolls_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("top"); // the row on top afterwards: "first", "page", "last"

    QTest::newRow("Ctrl+Home") << int(Qt::Key_Home) << int(Qt::ControlModifier) << "first";
    QTest::newRow("Page Down from the top") << int(Qt::Key_PageDown) << 0 << "page";
    QTest::newRow("Ctrl+End") << int(Qt::Key_End) << int(Qt::ControlModifier) << "last";
}

void TestPane::keyboardScrolls() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, top);
    Numbers(*FPane, 1, 500);
    QScrollBar* bar = FPane->verticalScrollBar();
    const int last = bar->maximum();
    QVERIFY(last > 0);
    if (key == Qt::Key_PageDown)
        QTest::keyClick(FPane, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(FPane, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(bar->value(), top == "first" ? 0 : top == "page" ? bar->pageStep() : last);
}

// The rows follow the font: a larger one sets them further apart and widens the range.
void TestPane::fontLaysOut() {
    FPane->Append(QString(200, u'm') + "\nnext");
    const int spacing = FPane->PointOf({1, 0}).y() - FPane->PointOf({0, 0}).y();
    const int range = FPane->horizontalScrollBar()->maximum();
    QFont larger = FPane->font();
    larger.setPixelSize(larger.pixelSize() > 0 ? 2 * larger.pixelSize() : 24);
    FPane->setFont(larger);
    QCOMPARE(FPane->PointOf({1, 0}).y() - FPane->PointOf({0, 0}).y(),
             int(std::ceil(QFontMetricsF(larger).lineSpacing())));
    QVERIFY(FPane->PointOf({1, 0}).y() - FPane->PointOf({0, 0}).y() > spacing);
    QVERIFY(FPane->horizontalScrollBar()->maximum() > range);
}

void TestPane::readableByScreenReaders() {
    FPane->Append(u"first\nsecond");
    QTest::mouseClick(FPane->viewport(), Qt::LeftButton, {}, At(*FPane, {1, 3}));
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(FPane);
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::EditableText);
    QVERIFY(accessible->state().multiLine);
    QAccessibleTextInterface* text = accessible->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 12);
    QCOMPARE(text->text(0, text->characterCount()), QString("first\nsecond"));
    QCOMPARE(text->cursorPosition(), 9);
}

PSV_APP_TEST_MAIN(TestPane)
#include "tst_pane.moc"
