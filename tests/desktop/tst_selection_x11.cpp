// Selecting text as a user does on a real X server (Xvfb) of the test's own, the windows in
// this process on Qt's X platform, driven by real X input (xdotool), the X selections read
// by another program (xclip) as a paste would: a drag over a line and Ctrl+C put the line's
// text on the clipboard, and the primary selection holds it as soon as it is made; a double
// click selects a word; a press on a page whose text has no known places says so.
#include "support/Files.h"
#include "support/TextDocuments.h"
#include "support/Windows.h"

#include "OwnServer.h"

#include "app/FindBar.h"
#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/PageSelection.h"
#include "app/StatusLine.h"
#include "app/View.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

using namespace testsupport;
using ownserver::Tool;
using ownserver::WaitMs;

class TestSelectionX11 : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dragAndCopyALine();
    void doubleClickAWord();
    void pageWithoutPlaces();

  private:
    qreal Ratio() const { return F_View->devicePixelRatioF(); }
    void OpenAndRead(const QString& path);
    // The nth match of `word` on the screen, in the X server's pixels.
    QRectF OnScreen(const char* word, int nth = 0);
    // The pointer to a point of the screen.
    static QStringList To(QPointF at) {
        return {"mousemove", "--sync", QString::number(int(at.x())), QString::number(int(at.y()))};
    }
    // What another program pastes from `selection` ("clipboard", "primary"), once it has
    // `expected`; the window thread answers it meanwhile.
    static QString Paste(const QString& selection, const QString& expected);

    QTemporaryDir FDir;
    QString FLines, FSpread;
    std::unique_ptr<TF_Main> FMain;
};

void TestSelectionX11::initTestCase() {
    QVERIFY2(!ownserver::Display().isEmpty(), "Xvfb did not start");
    for (const char* tool : {"xdotool", "xclip"})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY(FDir.isValid());
    FLines = FDir.filePath("lines.ps");
    WriteFile(FLines, textfixture::PlacedWords({textfixture::Lines(
                          {{"the", "quick", "brown"}, {"fox", "jumps", "over"}})}));
    FSpread = FDir.filePath("spread.ps");
    WriteFile(FSpread, "%!PS\n" + textfixture::UnplacedPage("Spread words"));
}

void TestSelectionX11::init() {
    FMain = std::make_unique<TF_Main>();
    F_View->setWindowState(Qt::WindowNoState);
    const double factor = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                              ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                              : 1.0;
    F_View->setGeometry(10, 10, int(900 / factor), int(800 / factor));
    F_View->show();
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
    const QString window = QString::number(F_View->winId());
    QVERIFY(Tool({"windowraise", window}));
    QVERIFY(Tool({"windowfocus", "--sync", window}));
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_View));
}

void TestSelectionX11::cleanup() {
    FMain.reset();
}

void TestSelectionX11::OpenAndRead(const QString& path) {
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    QTRY_VERIFY_WITH_TIMEOUT(F_View->FindBar->HasText(), WaitMs);
}

QRectF TestSelectionX11::OnScreen(const char* word, int nth) {
    const auto matches = F_View->FindBar->Text()->FindAll(word);
    if (int(matches.size()) <= nth || matches[std::size_t(nth)].Boxes.empty())
        return {};
    const auto onFrame = F_View->TextOnFrame(matches[std::size_t(nth)].Page);
    if (!onFrame)
        return {};
    const QRectF box = onFrame->mapRect(matches[std::size_t(nth)].Boxes[0]);
    const QPointF corner = F_View->ScrollContent->mapToGlobal(box.topLeft());
    return {corner * Ratio(), box.size() * Ratio()};
}

QString TestSelectionX11::Paste(const QString& selection, const QString& expected) {
    QString pasted;
    const QDeadlineTimer deadline(WaitMs);
    while (pasted != expected && !deadline.hasExpired()) {
        QProcess xclip;
        xclip.setProcessEnvironment(ownserver::Environment());
        xclip.start("xclip", {"-o", "-selection", selection});
        // The selection's owner is this process: it answers while xclip waits.
        while (!xclip.waitForFinished(10) && !deadline.hasExpired())
            QCoreApplication::processEvents();
        pasted = xclip.exitCode() == 0 ? QString::fromUtf8(xclip.readAllStandardOutput()) : "";
        QCoreApplication::processEvents();
    }
    return pasted;
}

void TestSelectionX11::dragAndCopyALine() {
    OpenAndRead(FLines);
    const QRectF from = OnScreen("the"), to = OnScreen("brown");
    QVERIFY(!from.isEmpty() && !to.isEmpty());
    QVERIFY(Tool(To({from.left() + 2, from.center().y()})));
    QVERIFY(Tool({"mousedown", "1"}));
    QVERIFY(Tool(To(from.center())));
    QVERIFY(Tool(To({to.right() - 2, to.center().y()})));
    QVERIFY(Tool({"mouseup", "1"}));
    QTRY_COMPARE(F_View->Selection->Text(), QString("the quick brown"));
    // A middle click elsewhere pastes the line at once; the clipboard has it after Ctrl+C.
    QCOMPARE(Paste("primary", "the quick brown"), QString("the quick brown"));
    QVERIFY(Tool({"key", "ctrl+c"}));
    QCOMPARE(Paste("clipboard", "the quick brown"), QString("the quick brown"));
}

void TestSelectionX11::doubleClickAWord() {
    OpenAndRead(FLines);
    const QRectF jumps = OnScreen("jumps");
    QVERIFY(!jumps.isEmpty());
    QVERIFY(Tool(To(jumps.center())));
    QVERIFY(Tool({"click", "--repeat", "2", "--delay", "60", "1"}));
    QTRY_COMPARE(F_View->Selection->Text(), QString("jumps"));
    QCOMPARE(Paste("primary", "jumps"), QString("jumps"));
}

void TestSelectionX11::pageWithoutPlaces() {
    OpenAndRead(FSpread);
    QWidget* viewport = F_View->ScrollBox1->viewport();
    const QPointF at = QPointF(viewport->mapToGlobal(QPoint(viewport->width() / 2, 80))) * Ratio();
    QVERIFY(Tool(To(at)));
    QVERIFY(Tool({"mousedown", "1"}));
    QVERIFY(Tool(To(at + QPointF(60, 0))));
    QVERIFY(Tool({"mouseup", "1"}));
    QTRY_COMPARE(
        F_View->L_Status->text(),
        QString("Text cannot be selected in this document: its places on the pages are not known"));
    QVERIFY(F_View->Selection->Selection().Empty());
}

int main(int argc, char** argv) {
    return ownserver::Run<TestSelectionX11>(argc, argv);
}

#include "tst_selection_x11.moc"
