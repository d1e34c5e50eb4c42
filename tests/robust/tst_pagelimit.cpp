// Which page sizes the display device may announce and still get: the rule the presize
// answer follows (the window tests show the refusal itself with the real library).
#include "component/PageLimit.h"

#include <QTest>

#include <cstdint>
#include <limits>

class TestPageLimit : public QObject {
    Q_OBJECT

  private slots:
    void fits_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("raster");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<bool>("fits");
        constexpr quint64 GiB = quint64(1) << 30;
        constexpr quint64 unknown = std::numeric_limits<std::uint64_t>::max();
        // A4 at 600 dpi in 24 bits: buffer and stored copy 2 x 14880 x 7017, bitmap 4958 x 7017
        // x 4.
        const quint64 a4 = 2ull * 14880 * 7017 + 4ull * 4958 * 7017;
        QTest::newRow("A4 at 600 dpi, plenty") << 4958 << 7017 << 14880 << 24 * GiB << true;
        QTest::newRow("A4 at 600 dpi, exactly enough") << 4958 << 7017 << 14880 << a4 << true;
        QTest::newRow("A4 at 600 dpi, a byte short") << 4958 << 7017 << 14880 << a4 - 1 << false;
        QTest::newRow("200 inches square at 600 dpi")
            << 120000 << 120000 << 360000 << 24 * GiB << false;
        QTest::newRow("zero-size page") << 0 << 0 << 0 << quint64(0) << true;
        QTest::newRow("negative width") << -1 << 100 << 8 << unknown << false;
        QTest::newRow("negative raster") << 100 << 100 << -8 << unknown << false;
        QTest::newRow("bitmap beyond any address space")
            << std::numeric_limits<int>::max() << std::numeric_limits<int>::max() << 8 << unknown
            << false;
        QTest::newRow("memory unknown, large but addressable")
            << 100000 << 100000 << 300000 << unknown << true;
    }

    void fits() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, raster);
        QFETCH(quint64, available);
        QFETCH(bool, fits);
        QCOMPARE(PageFits(width, height, raster, available), fits);
    }

    // The figure the rule is checked against is the machine's, not a made-up ceiling.
    void availableMemoryIsTheMachines() {
        const std::uint64_t available = AvailableMemory();
        QVERIFY(available > 0);
        QVERIFY(available != std::numeric_limits<std::uint64_t>::max()); // /proc/meminfo says
        QVERIFY(PageFits(620, 877, 1864, available));
    }
};

QTEST_APPLESS_MAIN(TestPageLimit)
#include "tst_pagelimit.moc"
