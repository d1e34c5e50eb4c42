// Page navigation over a host's view bitmap, on pages the real interpreter has drawn.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Windows.h"

#include "component/GhostScript.h"

#include <QTemporaryDir>

#include <memory>

using namespace testsupport;

namespace {
// Each test runs a navigation call on one shared TGhostScript that has rendered a three-page
// document, and checks which notifications arrive and in what order. Before every test `init`
// renders the document again into a fresh state with no page current. A test then brings up its
// starting page, calls `Record` to hook the resize and view-change callbacks, and runs the call
// under test through `Do`. The callbacks append strings to `FEvents`, which the tests compare with
// an exact list, so `Record` has to come after the setup steps or their events would be counted
// too.
enum Operation { First, Next, Previous, Goto };
}

class TestNavigation : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void orderOfEvents_data();
    void orderOfEvents();
    void nothingHappens_data();
    void nothingHappens();
    void withoutViewBitmap_data();
    void withoutViewBitmap();
    void viewSharesPixelsAndOutlivesClear();

  private:
    void Do(Operation op, int n);
    void Record();

    QTemporaryDir FDir;
    QString FThree;
    std::unique_ptr<TGhostScript> FGs;
    // Attached to the component by address. Members are destroyed in reverse order, so this bitmap
    // goes before `FGs`; `cleanup` detaches it so that the component isn't left with a pointer to
    // it.
    platform::TBitmap FView;
    QStringList FEvents;
};

void TestNavigation::initTestCase() {
    QuietPlatformWarnings();
    QVERIFY(FDir.isValid());
    FThree = FDir.filePath("three.ps");
    WriteFile(FThree, PostScript(ThreePages()));
    // One instance serves all the tests, so its handlers, view and pages carry over from row to
    // row unless `init` and `cleanup` reset them.
    FGs = std::make_unique<TGhostScript>();
}

void TestNavigation::init() {
    FView = platform::TBitmap();
    FView.OnChange = nullptr;
    FGs->SetOnResizePage(nullptr);
    FGs->SetViewBitmap(&FView);
    // A fresh run with clearing: three pages, none current.
    RenderRun(*FGs, Local(FThree));
    QCOMPARE(FGs->PageCount(), 3);
    QCOMPARE(FGs->CurrentPage, 0);
    // Drops what the previous test recorded; the lists are compared whole.
    FEvents.clear();
}

void TestNavigation::cleanup() {
    FGs->SetViewBitmap(nullptr);
    FGs->SetOnResizePage(nullptr);
}

// `n` matters only for `Goto`; the other operations ignore it, and their rows pass 0.
void TestNavigation::Do(Operation op, int n) {
    switch (op) {
    case First:
        FGs->ShowFirstPage();
        break;
    case Next:
        FGs->NextPage();
        break;
    case Previous:
        FGs->PreviousPage();
        break;
    case Goto:
        FGs->GotoPage(n);
        break;
    }
}

// Notes each resize call and each change of the view bitmap with what they saw: the
// current page, the size the component reports, and whether the view already shows it.
void TestNavigation::Record() {
    // A null page, as when none is current, counts as "not shown". Both handlers below keep their
    // own copy of this lambda.
    const auto showing = [this] {
        const auto page = FGs->GetPage(FGs->CurrentPage);
        return page && FView.SharesWith(*page) ? "shown" : "not shown";
    };
    FGs->SetOnResizePage([this, showing](TGhostScript* sender) {
        FEvents << QStringLiteral("resize %1 %2x%3 %4 %5")
                       .arg(FGs->CurrentPage)
                       .arg(FGs->PageWidth())
                       .arg(FGs->PageHeight())
                       .arg(showing())
                       .arg(sender == FGs.get() ? "by component" : "by someone else");
    });
    FView.OnChange = [this, showing] {
        FEvents << QStringLiteral("view %1 %2").arg(FGs->CurrentPage).arg(showing());
    };
}

void TestNavigation::orderOfEvents_data() {
    QTest::addColumn<int>("start"); // page made current first; 0: none
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("page");

    QTest::newRow("ShowFirstPage, none current") << 0 << int(First) << 0 << 1;
    // Unlike `GotoPage` to the current page, which must do nothing, this call must notify again
    // even though the page is already up.
    QTest::newRow("ShowFirstPage on page 1 shows it again") << 1 << int(First) << 0 << 1;
    QTest::newRow("ShowFirstPage on page 3") << 3 << int(First) << 0 << 1;
    QTest::newRow("NextPage, none current") << 0 << int(Next) << 0 << 1;
    QTest::newRow("NextPage on page 1") << 1 << int(Next) << 0 << 2;
    QTest::newRow("PreviousPage on page 3") << 3 << int(Previous) << 0 << 2;
    QTest::newRow("GotoPage(3) on page 1") << 1 << int(Goto) << 3 << 3;
    QTest::newRow("GotoPage(1) after a new run") << 0 << int(Goto) << 1 << 1;
}

void TestNavigation::orderOfEvents() {
    QFETCH(int, start);
    QFETCH(int, op);
    QFETCH(int, n);
    QFETCH(int, page);

    // Runs before `Record`, so showing the starting page leaves no events. With 0 the state stays
    // as `init` left it, with no page current.
    if (start > 0)
        FGs->GotoPage(start);
    Record();
    Do(Operation(op), n);

    const auto target = FGs->GetPage(page);
    QVERIFY(target);
    // The resize call comes when the current page has already changed but the view has not. Going
    // from page 1 to 2 therefore gives "resize 2 ... not shown", then "view 2 shown". Only when
    // start and target are the same page, as with ShowFirstPage on page 1, does the view already
    // share its pixels at the resize.
    const char* before = start == page ? "shown" : "not shown";
    QCOMPARE(FEvents, QStringList({QStringLiteral("resize %1 %2x%3 %4 by component")
                                       .arg(page)
                                       .arg(target->Width())
                                       .arg(target->Height())
                                       .arg(before),
                                   QStringLiteral("view %1 shown").arg(page)}));
    QCOMPARE(FGs->CurrentPage, page);
}

void TestNavigation::nothingHappens_data() {
    QTest::addColumn<int>("start"); // page made current first; 0: none; -1: store cleared
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("n");

    QTest::newRow("NextPage on the last page") << 3 << int(Next) << 0;
    QTest::newRow("PreviousPage on page 1") << 1 << int(Previous) << 0;
    // With no page current, going back does nothing, whereas `NextPage` in the same state goes to
    // page 1.
    QTest::newRow("PreviousPage, none current") << 0 << int(Previous) << 0;
    QTest::newRow("GotoPage to the current page") << 2 << int(Goto) << 2;
    // The document has three pages, so 4 is the first number out of range.
    QTest::newRow("GotoPage past the last page") << 1 << int(Goto) << 4;
    QTest::newRow("GotoPage(0)") << 1 << int(Goto) << 0;
    QTest::newRow("GotoPage(-1)") << 1 << int(Goto) << -1;
    QTest::newRow("ShowFirstPage, no pages") << -1 << int(First) << 0;
    QTest::newRow("NextPage, no pages") << -1 << int(Next) << 0;
    QTest::newRow("GotoPage(1), no pages") << -1 << int(Goto) << 1;
}

void TestNavigation::nothingHappens() {
    QFETCH(int, start);
    QFETCH(int, op);
    QFETCH(int, n);

    if (start > 0)
        FGs->GotoPage(start);
    // Clearing comes before the snapshot below, so the expected values are those of the emptied
    // store.
    if (start < 0)
        FGs->ClearPages();
    const int current = FGs->CurrentPage;
    // Holding this QImage keeps its pixel data referenced, so equal addresses afterwards mean the
    // view was not given another image.
    const QImage shown = FView.Image();
    Record();
    Do(Operation(op), n);

    QCOMPARE(FEvents, QStringList());
    QCOMPARE(FGs->CurrentPage, current);
    QCOMPARE(FView.Image().constBits(), shown.constBits());
}

void TestNavigation::withoutViewBitmap_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("n");

    QTest::newRow("ShowFirstPage") << 0 << int(First) << 0;
    QTest::newRow("NextPage") << 0 << int(Next) << 0;
    QTest::newRow("PreviousPage on page 2") << 2 << int(Previous) << 0;
    QTest::newRow("GotoPage(3) on page 1") << 1 << int(Goto) << 3;
}

void TestNavigation::withoutViewBitmap() {
    QFETCH(int, start);
    QFETCH(int, op);
    QFETCH(int, n);

    if (start > 0)
        FGs->GotoPage(start);
    // Detached only after the starting page is up, so the test can tell an unchanged current page
    // from one that was reset.
    FGs->SetViewBitmap(nullptr);
    Record();
    Do(Operation(op), n);

    // Without a view the call must not move at all: GotoPage(3) on page 1 leaves page 1 current,
    // and no resize is reported either.
    QCOMPARE(FGs->CurrentPage, start);
    QCOMPARE(FEvents, QStringList());
}

void TestNavigation::viewSharesPixelsAndOutlivesClear() {
    FGs->GotoPage(2);
    const auto page = FGs->GetPage(2);
    QVERIFY(page);
    QVERIFY(FView.SharesWith(*page)); // showing a page copies no pixels
    // The deep copy records the contents and the pointer below records the buffer's identity; the
    // two checks after clearing need both.
    const QImage picture = FView.Image().copy();
    const uchar* pixels = FView.Image().constBits();

    Record();
    FGs->ClearPages();
    QCOMPARE(FGs->CurrentPage, 0);
    QCOMPARE(FGs->PageCount(), 0);
    QVERIFY(!FGs->GetPage(1));
    // The view still holds the same pixels, untouched by the clearing.
    QCOMPARE(FView.Image().constBits(), pixels);
    QCOMPARE(FView.Image(), picture);
    // Clearing the pages must itself raise neither a resize nor a view change.
    QCOMPARE(FEvents, QStringList());
}

PSV_APP_TEST_MAIN(TestNavigation)
#include "tst_navigation.moc"
