// The viewer on a structured document that renders in page ranges: after a resolution
// change the page the user was on shows before the run is over, "<<" and ">>" move over
// the pages captured so far, and the end of the run leaves the user where he went. A file
// without page marks keeps the re-render as it was: the buttons wait for the end.
#include "support/Files.h"
#include "support/Windows.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/View.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

using namespace testsupport;

namespace {

// `pages` pages with page marks, each taking the interpreter a while at higher resolutions.
QByteArray MarkedPages(int pages) {
    QByteArray ps = "%!PS-Adobe-3.0\n%%Pages: " + QByteArray::number(pages) +
                    "\n%%EndComments\n%%BeginProlog\n/slow { 0 1 2500 { dup 37 mul 500 mod "
                    "exch 53 mul 700 mod moveto 40 120 rlineto 80 -60 rlineto closepath } for "
                    "stroke } def\n%%EndProlog\n";
    for (int n = 1; n <= pages; ++n)
        ps += "%%Page: " + QByteArray::number(n) + " " + QByteArray::number(n) + "\nslow " +
              QByteArray::number(10 * n) + " 10 moveto 0 50 rlineto stroke showpage\n";
    return ps + "%%Trailer\n%%EOF\n";
}

} // namespace

class TestRanges : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rememberedPageComesFirst();
    void unmarkedFileWaitsForTheEnd();

  private:
    TGhostScript& Gs() { return *FMain->GhostScript; }
    // Opens `path`, waits for its run, goes to page `page` and picks 150 dpi.
    void OpenAndRerenderOn(const QString& path, int page);

    QTemporaryDir FDir;
    TF_Main* FMain = nullptr;
};

void TestRanges::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
}

void TestRanges::init() {
    FMain = new TF_Main;
    FMain->show();
    CheckHandlerThreads(Gs());
}

void TestRanges::cleanup() {
    QCOMPARE(OffThreadCalls(), 0);
    delete FMain;
    FMain = nullptr;
}

void TestRanges::OpenAndRerenderOn(const QString& path, int page) {
    Gs().SetInstances(2);
    FMain->OpenFile(Local(path));
    QVERIFY(WaitForRunEnd(*FMain));
    Gs().GotoPage(page);
    QCOMPARE(Gs().CurrentPage, page);
    F_View->CB_Res->setCurrentIndex(2);
    F_View->CB_ResChange();
    QVERIFY(FMain->Running());
}

void TestRanges::rememberedPageComesFirst() {
    const QString path = FDir.filePath("marked.ps");
    WriteFile(path, MarkedPages(40));
    OpenAndRerenderOn(path, 38);
    QVERIFY(!F_View->B_Next->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(Gs().CurrentPage == 38 || !FMain->Running(), 30000);
    QVERIFY2(FMain->Running(), "the run ended before page 38 was shown");
    QVERIFY(Gs().PageCount() < 38);
    QCOMPARE(F_View->L_Page->text(), QString("38 of ") + QString::number(Gs().PageCount()));
    QCOMPARE(Gs().Resolution(), 150);
    QVERIFY(F_View->B_Previous->isEnabled());
    QVERIFY(F_View->B_Next->isEnabled());
    // Back from the page ahead: to the last page captured in turn (once there is one).
    QTRY_VERIFY_WITH_TIMEOUT(Gs().PageCount() >= 1, 30000);
    QTest::mouseClick(F_View->B_Previous, Qt::LeftButton);
    const int back = Gs().CurrentPage;
    QVERIFY(back < 38);
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().PageCount(), 40);
    QCOMPARE(Gs().CurrentPage, back);
    QVERIFY(F_View->Image->Picture()->SharesWith(*Gs().GetPage(back)) ||
            F_View->Image->Picture()->Image() == Gs().GetPage(back)->Image());
}

void TestRanges::unmarkedFileWaitsForTheEnd() {
    QByteArray plain = MarkedPages(12);
    plain.replace("%!PS-Adobe-3.0", "%!PS");
    const QString path = FDir.filePath("plain.ps");
    WriteFile(path, plain);
    OpenAndRerenderOn(path, 10);
    QVERIFY(!Gs().RendersInRanges());
    QVERIFY(!F_View->B_Next->isEnabled());
    QVERIFY(!F_View->B_Previous->isEnabled());
    QVERIFY(WaitForRunEnd(*FMain));
    QCOMPARE(Gs().CurrentPage, 10);
    QVERIFY(F_View->B_Next->isEnabled());
}

QTEST_MAIN(TestRanges)
#include "tst_ranges.moc"
