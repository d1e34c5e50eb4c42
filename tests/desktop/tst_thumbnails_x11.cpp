// The thumbnails panel as a user sees it on a real X server (Xvfb) of the test's own, the
// windows in this process on Qt's X platform, driven by real X input (xdotool) and looked
// at in screenshots of the whole screen: F9 shows the panel, each page's picture on the
// screen is the library's page reduced, and a click on a picture shows its page pixel for
// pixel as the library draws it. Run at scale factors 1 and 2 (QT_SCALE_FACTOR).
#include "support/Files.h"
#include "support/ManualClock.h"
#include "support/Windows.h"

#include "OwnServer.h"

#include "app/Main.h"
#include "app/Thumbnails.h"
#include "app/View.h"

#include <QProcess>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

using namespace testsupport;
using ownserver::Screenshot;
using ownserver::Tool;

namespace {

using ownserver::WaitMs;

// Two letter pages of fine detail that differ: hairlines, a grey ramp, coloured squares; a
// picture made of the wrong page, shifted by a pixel or filtered another way shows.
QByteArray TwoPages() {
    QByteArray file = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n";
    for (const char* colour : {"0.8 0.2 0.1", "0.1 0.3 0.9"}) {
        file += "0 setlinewidth 0 7 612 { dup 0 moveto 792 lineto } for stroke\n"
                "0 1 49 { dup 50 div setgray 12 mul 40 add 100 12 300 rectfill } for\n";
        file += QByteArray(colour) + " setrgbcolor 200 500 173 211 rectfill\n";
        file += "0 0 0 setrgbcolor 0 5 200 { 300 exch 400 add 250 1 rectfill } for showpage\n";
    }
    return file;
}

// `page` `factor` times smaller, each pixel the mean of its square of pixels, rounded.
QImage BoxFiltered(const QImage& page, int factor) {
    QImage out((page.width() + factor - 1) / factor, (page.height() + factor - 1) / factor,
               QImage::Format_RGB32);
    for (int oy = 0; oy < out.height(); ++oy)
        for (int ox = 0; ox < out.width(); ++ox) {
            double r = 0, g = 0, b = 0;
            int n = 0;
            for (int y = oy * factor; y < std::min(page.height(), (oy + 1) * factor); ++y)
                for (int x = ox * factor; x < std::min(page.width(), (ox + 1) * factor); ++x) {
                    const QRgb p = page.pixel(x, y);
                    r += qRed(p), g += qGreen(p), b += qBlue(p), ++n;
                }
            const auto mean = [n](double s) { return int(std::floor(s / n + 0.5)); };
            out.setPixel(ox, oy, qRgb(mean(r), mean(g), mean(b)));
        }
    return out;
}

// The largest difference of a colour channel between two pictures of one size.
int LargestDifference(const QImage& a, const QImage& b) {
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        }
    return most;
}

} // namespace

class TestThumbnailsX11 : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void picturesAreThePagesReduced();
    void clickShowsThePage();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    TThumbnails& Panel() { return *F_View->Thumbnails; }
    qreal Ratio() const { return F_View->devicePixelRatioF(); }
    void Type(const QString& keys);
    // The library's page n at 75 dpi, the viewer's first resolution.
    QImage LibraryPage(int n);
    // Opens the panel with F9 and waits for the first two pictures.
    void ShowPanel();
    // Where row's picture is on the screen, in screen pixels.
    QRect PictureOnScreen(int row);

    QTemporaryDir FDir;
    QString FFile;
    ManualClock FClock;
    std::unique_ptr<TF_Main> FMain;
};

void TestThumbnailsX11::Type(const QString& keys) {
    const QString window = QString::number(F_View->winId());
    QVERIFY(Tool({"windowraise", window}));
    QVERIFY(Tool({"windowfocus", "--sync", window}));
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(F_View));
    QVERIFY(Tool({"key", keys}));
}

QImage TestThumbnailsX11::LibraryPage(int n) {
    TGhostScript gs;
    platform::TBitmap view;
    gs.SetViewBitmap(&view);
    RenderRun(gs, Local(FFile));
    QImage page = gs.GetPage(n)->Image().convertToFormat(QImage::Format_RGB32);
    gs.SetViewBitmap(nullptr);
    return page;
}

void TestThumbnailsX11::ShowPanel() {
    Type("F9");
    QTRY_VERIFY(Panel().isVisible());
    QTRY_VERIFY(Panel().Picture(0) && Panel().Picture(1));
}

QRect TestThumbnailsX11::PictureOnScreen(int row) {
    const QImage* picture = Panel().Picture(row);
    if (!picture)
        return {};
    const QRectF rect = Panel().PictureRect(row, *picture);
    const QPointF corner =
        (QPointF(Panel().viewport()->mapToGlobal(QPoint(0, 0))) + rect.topLeft()) * Ratio();
    return {QPoint(int(std::lround(corner.x())), int(std::lround(corner.y()))), picture->size()};
}

void TestThumbnailsX11::initTestCase() {
    QVERIFY2(!ownserver::Display().isEmpty(), "Xvfb did not start");
    for (const char* tool : {"xdotool", "import"})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY(FDir.isValid());
    FFile = FDir.filePath("two.ps");
    WriteFile(FFile, TwoPages());
}

void TestThumbnailsX11::init() {
    FMain = std::make_unique<TF_Main>(FClock);
    F_View->setWindowState(Qt::WindowNoState);
    F_View->setGeometry(10, 10, 500, 450);
    FMain->OpenFile(Local(FFile));
    QVERIFY(QTest::qWaitForWindowExposed(F_View));
    QVERIFY(WaitForRunEnd(*FMain));
}

void TestThumbnailsX11::cleanup() {
    FMain.reset();
}

// Each picture on the screen is the library's page brought down by the smallest whole factor
// that fits the picture's room in screen pixels, each pixel the mean of its square. The
// tolerance is one level a channel: the program's integer mean and this float mean round the
// same way, and the screen (24 bits) shows the picture's pixels as they are, so anything
// beyond a rounding step would be another page, another filter or a picture out of place.
void TestThumbnailsX11::picturesAreThePagesReduced() {
    ShowPanel();
    const QSize room(int(std::floor(TThumbnails::PictureRoom.width() * Ratio())),
                     int(std::floor(TThumbnails::PictureRoom.height() * Ratio())));
    for (const int row : {0, 1}) {
        const QImage page = LibraryPage(row + 1);
        int factor = 1;
        while ((page.width() + factor - 1) / factor > room.width() ||
               (page.height() + factor - 1) / factor > room.height())
            ++factor;
        const QImage want = BoxFiltered(page, factor);
        QCOMPARE(Panel().Picture(row)->size(), want.size());
        QImage got;
        for (int tries = 0; tries < 50; ++tries) {
            QCoreApplication::processEvents();
            got = Screenshot().copy(PictureOnScreen(row));
            if (got.size() == want.size() && LargestDifference(got, want) <= 1)
                break;
            QTest::qWait(100);
        }
        QCOMPARE(got.size(), want.size());
        const int difference = LargestDifference(got, want);
        if (difference > 1)
            Screenshot().save(qEnvironmentVariable("PSV_TEST_DATA", QDir::tempPath()) +
                              "/tst_thumbnails_x11-failed.png");
        QVERIFY2(difference <= 1,
                 qPrintable(QString("page %1 differs by %2 levels").arg(row + 1).arg(difference)));
    }
}

// A click on the second picture shows page 2 in the view, one to one as the library draws it.
void TestThumbnailsX11::clickShowsThePage() {
    ShowPanel();
    const QPoint centre = PictureOnScreen(1).center();
    QVERIFY(
        Tool({"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y())}));
    QVERIFY(Tool({"click", "1"}));
    QTRY_COMPARE(Gs().CurrentPage, 2);
    QCOMPARE(Panel().Marked(), 2);
    // The part of the page the view has room for, from its top left corner.
    const QSize logical = F_View->ScrollBox1->viewport()->size() - QSize(20, 20);
    const QSize visible(int(std::floor(logical.width() * Ratio() + 1e-6)),
                        int(std::floor(logical.height() * Ratio() + 1e-6)));
    const QImage page = LibraryPage(2);
    const QImage part = page.copy(0, 0, std::min(page.width(), visible.width()),
                                  std::min(page.height(), visible.height()));
    std::optional<QPoint> at;
    for (int tries = 0; tries < 50 && !at; ++tries) {
        QCoreApplication::processEvents();
        at = FindPicture(Screenshot(), part);
        if (!at)
            QTest::qWait(100);
    }
    QVERIFY2(at, "page 2 is not on the screen");
    // In the view, right of the panel.
    const int panelRight =
        int(std::lround((Panel().mapToGlobal(QPoint(Panel().width(), 0)).x()) * Ratio()));
    QVERIFY(at->x() >= panelRight);
}

int main(int argc, char** argv) {
    return ownserver::Run<TestThumbnailsX11>(argc, argv);
}

#include "tst_thumbnails_x11.moc"
