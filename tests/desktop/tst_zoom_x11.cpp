// The zoom as a user sees it on a real X server (Xvfb) of the test's own, the windows in this
// process on Qt's X platform, driven by real X input (xdotool's XTEST events and window
// requests) and looked at in screenshots of the whole screen: fit width at two window sizes,
// fit page, actual size and a quarter turn, each page found pixel for pixel on the screen as
// the library draws it at the resolution in force. Run at scale factors 1 and 2
// (QT_SCALE_FACTOR); the resize's settling is waited for on the test's clock.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ManualClock.h"
#include "support/Windows.h"

#include "OwnServer.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/View.h"
#include "app/Zoom.h"

#include <QComboBox>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace testsupport;
using ownserver::Screenshot;
using ownserver::Tool;

namespace {

using ownserver::WaitMs;

// Letter paper covered in hairlines 3 points apart, with a coloured square: a page scaled
// in any way, or half a pixel off, is no longer found.
QByteArray FineLetter() {
    return "%!PS\n<< /PageSize [612 792] >> setpagedevice\n"
           "0 setlinewidth 0 3 612 { dup 0 moveto 792 lineto } for stroke\n"
           "0 3 792 { dup 0 exch moveto 612 exch lineto } for stroke\n"
           "0.8 0.2 0.1 setrgbcolor 20 700 37 23 rectfill showpage\n";
}

// The library's page edge at `dpi` for an edge of `points`.
int Edge(double points, int dpi) {
    return int(std::floor(points * dpi / 72 + 0.5));
}

} // namespace

class TestZoomX11 : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fitWidthAtTwoSizes();
    void fitPage();
    void actualSize();
    void quarterTurn();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    qreal Ratio() const { return F_View->devicePixelRatioF(); }
    // A key typed into the viewer, focused as a click would.
    void Type(const QString& keys);
    // Sizes the viewer's window to `pixels` screen pixels, as a window manager does.
    void SizeTo(QSize pixels);
    // The library's page at `dpi`.
    QImage LibraryPage(int dpi);
    // The part of `page` the view shows from its top left corner.
    QImage Visible(const QImage& page) const;
    // Where `page` shows one to one on the screen, once it does.
    std::optional<QPoint> WaitForPage(const QImage& page);
    // The view's room for the page in screen pixels, and the view on the screen.
    QSize Room() const;
    QRect ViewOnScreen() const;

    QTemporaryDir FDir;
    QString FFile;
    ManualClock FClock;
    std::unique_ptr<TF_Main> FMain;
};

void TestZoomX11::Type(const QString& keys) {
    const QString window = QString::number(F_View->winId());
    QVERIFY(Tool({"windowraise", window}));
    QVERIFY(Tool({"windowfocus", "--sync", window}));
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_View));
    QVERIFY(Tool({"key", keys}));
}

void TestZoomX11::SizeTo(QSize pixels) {
    QVERIFY(Tool({"windowsize", "--sync", QString::number(F_View->winId()),
                  QString::number(pixels.width()), QString::number(pixels.height())}));
    const QSize logical = TImage::Covering(pixels, Ratio());
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(F_View->width() - logical.width()) <= 1 &&
                                 std::abs(F_View->height() - logical.height()) <= 1,
                             WaitMs);
}

QImage TestZoomX11::LibraryPage(int dpi) {
    TGhostScript gs;
    platform::TBitmap view;
    gs.SetViewBitmap(&view);
    gs.SetResolution(dpi);
    RenderRun(gs, Local(FFile));
    QImage page = gs.GetPage(1)->Image().convertToFormat(QImage::Format_RGB32);
    gs.SetViewBitmap(nullptr);
    return page;
}

QImage TestZoomX11::Visible(const QImage& page) const {
    const QSize room = Room();
    return page.copy(0, 0, std::min(page.width(), room.width()),
                     std::min(page.height(), room.height()));
}

std::optional<QPoint> TestZoomX11::WaitForPage(const QImage& page) {
    // The screen shows what the window painted once its events are through.
    for (int tries = 0; tries < 50; ++tries) {
        QCoreApplication::processEvents();
        if (const auto at = FindPicture(Screenshot(), page))
            return at;
        QTest::qWait(100);
    }
    // Left for a look at what was on the screen instead.
    Screenshot().save(qEnvironmentVariable("PSV_TEST_DATA", QDir::tempPath()) +
                      "/tst_zoom_x11-failed.png");
    return std::nullopt;
}

QSize TestZoomX11::Room() const {
    const QSize logical = F_View->ScrollBox1->viewport()->size() - QSize(20, 20);
    return {int(std::floor(logical.width() * Ratio() + 1e-6)),
            int(std::floor(logical.height() * Ratio() + 1e-6))};
}

QRect TestZoomX11::ViewOnScreen() const {
    QWidget* viewport = F_View->ScrollBox1->viewport();
    const QPointF corner = QPointF(viewport->mapToGlobal(QPoint(0, 0))) * Ratio();
    return {corner.toPoint(), (QSizeF(viewport->size()) * Ratio()).toSize()};
}

void TestZoomX11::initTestCase() {
    QVERIFY2(!ownserver::Display().isEmpty(), "Xvfb did not start");
    for (const char* tool : {"xdotool", "import"})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY(FDir.isValid());
    FFile = FDir.filePath("letter.ps");
    WriteFile(FFile, FineLetter());
}

void TestZoomX11::init() {
    FMain = std::make_unique<TF_Main>(FClock);
    F_View->setWindowState(Qt::WindowNoState);
    F_View->setGeometry(10, 10, 400, 300);
    FMain->OpenFile(Local(FFile));
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
    QVERIFY(WaitForRunEnd(*FMain));
}

void TestZoomX11::cleanup() {
    FMain.reset();
}

// W fits the page's width into the view; a window made wider fits it again once its size
// has held, and the page shows, centred, as the library draws it at each resolution.
void TestZoomX11::fitWidthAtTwoSizes() {
    for (const QSize window : {QSize(1000, 700), QSize(1200, 900)}) {
        SizeTo(window);
        if (window == QSize(1000, 700)) {
            Type("w");
        } else {
            QVERIFY(!FMain->Running());
            FClock.Advance(zoom::Settle);
        }
        QTRY_VERIFY(FMain->Running());
        QVERIFY(WaitForRunEnd(*FMain));
        const int dpi = Gs().Resolution();
        QCOMPARE(F_View->CB_Res->currentText(), QString("Fit width"));
        QVERIFY(Edge(612, dpi) <= Room().width());
        QVERIFY(Edge(612, dpi + 3) > Room().width());
        QVERIFY(Edge(792, dpi) > Room().height());
        const auto at = WaitForPage(Visible(LibraryPage(dpi)));
        QVERIFY2(at, qPrintable(QString("the page at %1 dpi is not on the screen").arg(dpi)));
        const QRect view = ViewOnScreen();
        const int left = at->x() - view.left();
        const int right = view.right() - (at->x() + Edge(612, dpi) - 1);
        QVERIFY2(std::abs(left - right) <= 2 + int(Ratio()),
                 qPrintable(QString("%1 left, %2 right").arg(left).arg(right)));
    }
}

// F fits the whole page: it shows whole, one to one.
void TestZoomX11::fitPage() {
    SizeTo({900, 1000});
    Type("f");
    QTRY_VERIFY(FMain->Running());
    QVERIFY(WaitForRunEnd(*FMain));
    const int dpi = Gs().Resolution();
    QVERIFY(Edge(612, dpi) <= Room().width() && Edge(792, dpi) <= Room().height());
    QVERIFY(Edge(792, dpi + 3) > Room().height());
    const QImage page = LibraryPage(dpi);
    QCOMPARE(Visible(page).size(), page.size());
    QVERIFY2(WaitForPage(page), "the whole page is not on the screen");
}

// Ctrl+0: an inch of paper on an inch of the screen as the desktop counts inches, in the
// screen's own pixels at the scale factor.
void TestZoomX11::actualSize() {
    SizeTo({1200, 1000});
    Type("ctrl+0");
    QTRY_VERIFY(FMain->Running());
    QVERIFY(WaitForRunEnd(*FMain));
    const qreal factor = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                             ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                             : 1.0;
    QCOMPARE(Ratio(), factor);
    const int dpi = int(std::lround(F_View->screen()->logicalDotsPerInch() * factor));
    QCOMPARE(Gs().Resolution(), dpi);
    QCOMPARE(F_View->CB_Res->currentText(), zoom::DpiText(dpi));
    QVERIFY2(WaitForPage(Visible(LibraryPage(dpi))),
             "the page at actual size is not on the screen");
}

// Ctrl+Right turns the page shown a quarter turn, at once and without a run.
void TestZoomX11::quarterTurn() {
    SizeTo({1100, 900});
    const QImage upright = LibraryPage(75);
    QVERIFY(WaitForPage(Visible(upright)));
    Type("ctrl+Right");
    QTRY_COMPARE(F_View->Image->Turns(), 1);
    QVERIFY(!FMain->Running());
    QVERIFY2(WaitForPage(Visible(TurnedRight(upright))), "the turned page is not on the screen");
}

int main(int argc, char** argv) {
    return ownserver::Run<TestZoomX11>(argc, argv);
}

#include "tst_zoom_x11.moc"
