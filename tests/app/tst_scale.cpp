// The page at one screen pixel per page pixel under the scale factor the test runs with
// (QT_SCALE_FACTOR, whole or fractional): the image control covers the page's pixels in
// device-independent pixels, and what the viewer draws holds the page's pixels one to one.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/View.h"

#include <QComboBox>
#include <QScrollArea>
#include <QTemporaryDir>

#include <cmath>

using namespace testsupport;

namespace {

// Hairlines one device pixel wide, 3 points apart, over a page with a coloured square: a
// page drawn at any other scale, or half a pixel off, loses the pattern.
QByteArray FinePage() {
    return "%!PS\n<< /PageSize [150 100] >> setpagedevice\n"
           "0 setlinewidth 0 3 150 { dup 0 moveto 100 lineto } for stroke\n"
           "0 3 100 { dup 0 exch moveto 150 exch lineto } for stroke\n"
           "0.8 0.2 0.1 setrgbcolor 20 20 37 23 rectfill showpage\n";
}

// Whether `page` appears pixel for pixel in `shot` with its top-left corner at `at`.
bool FoundAt(const QImage& shot, const QImage& page, QPoint at) {
    if (!shot.rect().contains(QRect(at, page.size())))
        return false;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if ((shot.pixel(at.x() + x, at.y() + y) & 0xffffff) != (page.pixel(x, y) & 0xffffff))
                return false;
    return true;
}

} // namespace

class TestScale : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void ratioAsAsked();
    void covering_data();
    void covering();
    void pagePixelsOneToOne_data();
    void pagePixelsOneToOne();

  private:
    QTemporaryDir FDir;
    qreal FFactor = 1;
};

void TestScale::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    bool ok = false;
    FFactor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    QVERIFY2(ok && FFactor > 1, "run with QT_SCALE_FACTOR above 1");
    WriteFile(FDir.filePath("three.ps"), PostScript(ThreePages()));
    WriteFile(FDir.filePath("fine.ps"), FinePage());
}

void TestScale::ratioAsAsked() {
    // Not rounded to a whole number.
    QCOMPARE(qApp->devicePixelRatio(), FFactor);
}

void TestScale::covering_data() {
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("size");
    QTest::newRow("ratio 1") << QSize(620, 877) << 1.0 << QSize(620, 877);
    QTest::newRow("ratio 2, even") << QSize(620, 878) << 2.0 << QSize(310, 439);
    QTest::newRow("ratio 2, odd") << QSize(621, 877) << 2.0 << QSize(311, 439);
    QTest::newRow("ratio 1.5, whole") << QSize(621, 3) << 1.5 << QSize(414, 2);
    QTest::newRow("ratio 1.5, not whole") << QSize(620, 1) << 1.5 << QSize(414, 1);
    QTest::newRow("ratio 1.25") << QSize(5, 6) << 1.25 << QSize(4, 5);
}

void TestScale::covering() {
    QFETCH(QSize, pixels);
    QFETCH(qreal, ratio);
    QFETCH(QSize, size);
    QCOMPARE(TImage::Covering(pixels, ratio), size);
}

void TestScale::pagePixelsOneToOne_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("index");
    QTest::newRow("hairlines at 75dpi") << "fine.ps" << 1 << 1;
    QTest::newRow("hairlines at 150dpi") << "fine.ps" << 1 << 2;
    QTest::newRow("page 2 of three") << "three.ps" << 2 << 1;
    QTest::newRow("page 3 of three, odd size") << "three.ps" << 3 << 1;
}

void TestScale::pagePixelsOneToOne() {
    QFETCH(QString, file);
    QFETCH(int, page);
    QFETCH(int, index);
    TF_Main main;
    main.show();
    static constexpr int Resolutions[] = {50, 75, 150, 300, 600};
    main.GhostScript->SetResolution(Resolutions[index]);
    F_View->CB_Res->setCurrentIndex(index);
    main.OpenFile(Local(FDir.filePath(file)));
    WaitForRunEnd(main);
    QVERIFY(main.Finished());
    main.GhostScript->GotoPage(page);
    const auto shown = main.GhostScript->GetPage(page);
    QVERIFY(shown);
    const QImage pixels = shown->Image();

    TImage* image = F_View->Image;
    QCOMPARE(image->size(), TImage::Covering(pixels.size(), FFactor));
    // In the middle of the view.
    const QRect frame(QPoint(0, 0), F_View->ScrollBox1->widget()->size());
    QVERIFY(frame.contains(image->geometry().adjusted(-10, -10, 10, 10)));
    QVERIFY(std::abs(image->geometry().center().x() - frame.center().x()) <= 2);

    // What the viewer draws, in the screen's pixels, holds the page where the control is.
    const QImage shot = Drawn(F_View);
    QCOMPARE(shot.devicePixelRatio(), FFactor);
    const QPointF corner = QPointF(image->mapTo(F_View, QPoint(0, 0))) * FFactor;
    const QPoint at(int(std::lround(corner.x())), int(std::lround(corner.y())));
    QVERIFY2(FoundAt(shot, pixels, at),
             qPrintable(QStringLiteral("page %1x%2 not found 1:1 at %3,%4")
                            .arg(pixels.width())
                            .arg(pixels.height())
                            .arg(at.x())
                            .arg(at.y())));
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    TestScale test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scale.moc"
