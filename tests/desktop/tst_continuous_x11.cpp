// Continuous pages as a user sees them on a real X server (Xvfb) of the test's own, the
// windows in this process on Qt's X platform, driven by real X input (xdotool): key C
// stacks the pages, the wheel scrolls across the end of page 1, and the screen shows the
// bottom of page 1 and the top of page 2 one above the other, each pixel for pixel as the
// library draws it, with the gap between them, while the page label names page 2.
#include "support/Files.h"
#include "support/Windows.h"

#include "OwnServer.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/PageStack.h"
#include "app/View.h"

#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

using namespace testsupport;
using ownserver::Screenshot;
using ownserver::Tool;

namespace {

using ownserver::WaitMs;

// Two letter pages covered in hairlines 3 points apart, each with a square of its own
// colour and place: a page scaled, cut or half a pixel off is no longer found.
QByteArray TwoFinePages() {
    const QByteArray lines = "0 setlinewidth 0 3 612 { dup 0 moveto 792 lineto } for stroke\n"
                             "0 3 792 { dup 0 exch moveto 612 exch lineto } for stroke\n";
    return "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + lines +
           "0.8 0.2 0.1 setrgbcolor 20 40 37 23 rectfill showpage\n" + lines +
           "0.1 0.3 0.8 setrgbcolor 300 740 41 19 rectfill showpage\n";
}

} // namespace

class TestContinuousX11 : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void twoPagesAcrossThePageEnd();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    TPageStack& Stack() { return *F_View->Stack; }
    qreal Ratio() const { return F_View->devicePixelRatioF(); }
    // The library's pages at `dpi`.
    std::vector<QImage> LibraryPages(int dpi);

    QTemporaryDir FDir;
    QString FFile;
    std::unique_ptr<TF_Main> FMain;
};

std::vector<QImage> TestContinuousX11::LibraryPages(int dpi) {
    TGhostScript gs;
    platform::TBitmap view;
    gs.SetViewBitmap(&view);
    gs.SetResolution(dpi);
    RenderRun(gs, Local(FFile));
    std::vector<QImage> pages;
    for (int n = 1; n <= gs.PageCount(); ++n)
        pages.push_back(gs.GetPage(n)->Image().convertToFormat(QImage::Format_RGB32));
    gs.SetViewBitmap(nullptr);
    return pages;
}

void TestContinuousX11::initTestCase() {
    QVERIFY2(!ownserver::Display().isEmpty(), "Xvfb did not start");
    for (const char* tool : {"xdotool", "import"})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY(FDir.isValid());
    FFile = FDir.filePath("two.ps");
    WriteFile(FFile, TwoFinePages());
}

void TestContinuousX11::init() {
    FMain = std::make_unique<TF_Main>();
    F_View->setWindowState(Qt::WindowNoState);
    // Within the server's screen at either scale factor.
    const double factor = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                              ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                              : 1.0;
    F_View->setGeometry(10, 10, int(1150 / factor), int(950 / factor));
    FMain->OpenFile(Local(FFile));
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
    QVERIFY(WaitForRunEnd(*FMain));
}

void TestContinuousX11::cleanup() {
    FMain.reset();
}

void TestContinuousX11::twoPagesAcrossThePageEnd() {
    const std::vector<QImage> pages = LibraryPages(Gs().Resolution());
    QCOMPARE(pages.size(), std::size_t(2));
    const QString window = QString::number(F_View->winId());
    QVERIFY(Tool({"windowraise", window}));
    QVERIFY(Tool({"windowfocus", "--sync", window}));
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_View));
    QVERIFY(Tool({"key", "c"}));
    QTRY_VERIFY(Stack().On());

    // The wheel over the view, a notch at a time, until page 2 is the one most in view.
    QWidget* viewport = F_View->ScrollBox1->viewport();
    const QPoint middle = viewport->mapToGlobal(viewport->rect().center()) * Ratio();
    QVERIFY(Tool({"mousemove", QString::number(middle.x()), QString::number(middle.y())}));
    QScrollBar* bar = F_View->ScrollBox1->verticalScrollBar();
    for (int notch = 0; notch < 40 && Gs().CurrentPage != 2; ++notch) {
        const int before = bar->value();
        QVERIFY(Tool({"click", "5"}));
        QTRY_VERIFY(bar->value() > before);
    }
    QCOMPARE(Gs().CurrentPage, 2);
    QCOMPARE(F_View->L_Page->text(), QString("2 of 2"));

    // What the view shows of each page, in screen pixels.
    const qreal ratio = Ratio();
    const QRect first = Stack().Slot(1), second = Stack().Slot(2);
    const int top = bar->value();
    const int bottom = top + viewport->height();
    QVERIFY2(first.bottom() > top + 20, "page 1 is out of view");
    const int firstRows = pages[0].height() - int(std::lround((top - first.top()) * ratio));
    const int secondRows = int(std::lround((bottom - second.top()) * ratio)) - 2;
    // The gap, and what the place of page 1 has beyond its pixels at a fractional size.
    const int gap = int(std::lround((second.top() - first.top()) * ratio)) - pages[0].height();
    QVERIFY(gap >= int(std::lround(TPageStack::Gap * ratio)));
    const QImage end = pages[0].copy(0, pages[0].height() - firstRows, pages[0].width(), firstRows);
    const QImage start = pages[1].copy(0, 0, pages[1].width(), secondRows);

    std::optional<QPoint> endAt, startAt;
    QImage shot;
    for (int tries = 0; tries < 50 && !(endAt && startAt); ++tries) {
        QCoreApplication::processEvents();
        shot = Screenshot();
        endAt = FindPicture(shot, end);
        startAt = FindPicture(shot, start);
        if (!(endAt && startAt))
            QTest::qWait(100);
    }
    if (!(endAt && startAt))
        shot.save(qEnvironmentVariable("PSV_TEST_DATA", QDir::tempPath()) +
                  "/tst_continuous_x11-failed.png");
    QVERIFY2(endAt, "the end of page 1 is not on the screen");
    QVERIFY2(startAt, "the start of page 2 is not on the screen");
    // One above the other, the gap between them of the view's own colour.
    QCOMPARE(startAt->x(), endAt->x());
    QCOMPARE(startAt->y(), endAt->y() + firstRows + gap);
    const QRgb background = shot.pixel(endAt->x() - 2, endAt->y());
    for (int y = endAt->y() + firstRows; y < startAt->y(); ++y)
        for (int x = endAt->x(); x < endAt->x() + end.width(); ++x)
            QCOMPARE(shot.pixel(x, y), background);
}

int main(int argc, char** argv) {
    return ownserver::Run<TestContinuousX11>(argc, argv);
}

#include "tst_continuous_x11.moc"
