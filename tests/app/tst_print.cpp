// Print, as a user works it, against a print service of the test's own (cupsd on a private
// socket, its queues writing each job into a file): Ctrl+P in either window or the page
// menu's entry, the dialog of the printers with the default chosen, the copies and the
// pages. The job's bytes draw, pixel for pixel, the pages asked for; the job's progress and
// a refusal show in the viewer's status line as the clock moves on; with no service or no
// printer a message says so and nothing else happens.
#include "support/Compressed.h"
#include "support/CupsDaemon.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/ManualClock.h"
#include "support/Pictures.h"
#include "support/StructuredDocuments.h"
#include "support/Windows.h"

#include "app/Main.h"
#include "app/PageMenu.h"
#include "app/View.h"
#include "component/GhostScript.h"
#include "platform/Screen.h"
#include "tools/PdfFile.h"

#include <QAction>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty array, the same as an empty file, so a comparison
// with a job's bytes then fails unless the job is empty too.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers the next message box that comes up, over the dialog a handler is working, noting
// its text.
void OnNextBox(QString* text) {
    // The timer lives on the heap because this function returns before the box exists. It polls
    // until a box comes and then deletes itself, so `text` must stay valid until then.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, text] {
        // While the print dialog is still the active modal widget the cast gives null, and the
        // tick passes without doing anything.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopped before the click, so no further tick can answer a second box. The deletion is
        // deferred because this code runs inside the timer's own signal, and the text is read
        // while the box is still open.
        timer->stop();
        timer->deleteLater();
        *text = box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    timer->start(10);
}

// Null when there is no dialog, or no child with both this name and this type. Most callers use
// the result unchecked, so a widget renamed in the dialog has to be renamed here as well.
template <typename T> T* Child(QWidget* dialog, const char* name) {
    return dialog ? dialog->findChild<T*>(name) : nullptr;
}

// Every page of `file`, drawn by one instance at a low resolution.
std::vector<Picture> Rendered(const QString& file) {
    // The original and the printed job both go through here with the same settings, which is what
    // makes comparing them pixel for pixel meaningful.
    TGhostScript gs;
    gs.SetResolution(40);
    gs.SetInstances(1);
    RenderRun(gs, Local(file));
    std::vector<Picture> pages;
    // GetPage counts from 1 and the vector from 0, so page n ends up at index n - 1.
    for (int n = 1; n <= gs.PageCount(); ++n)
        pages.push_back(FromBitmap(*gs.GetPage(n)));
    return pages;
}

// A two-page PDF, a bar of another width on each page.
std::string TwoPagePdf() {
    // The references count the objects from 1 in the order of this list: the catalog is 1, the
    // page tree 2, and the pages are 3 and 5, each followed by its content stream.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"};
    for (int page = 0; page < 2; ++page) {
        // The bar is 40 wide on the first page and 100 on the second, so swapped or repeated pages
        // would show as a difference.
        const std::string draw = "0 0 1 rg 10 10 " + std::to_string(40 + 60 * page) + " 30 re f";
        // The page about to be added gets number size() + 1 and its stream size() + 2. With 2
        // objects in the list the page is 3 and its contents 4; with 4 in it they are 5 and 6.
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents " +
                          std::to_string(objects.size() + 2) + " 0 R >>");
        // The length covers the drawing commands alone, without the line feed before "endstream".
        objects.push_back("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw +
                          "\nendstream");
    }
    return PdfFile(objects);
}

// The default, "psv", is first neither in this list nor in alphabetical order, so a dialog that
// merely chose its first entry in either order would be noticed. "closed" turns a job away when it
// is sent; "broken" takes it and then aborts it.
const QList<TestPrinter> Queues{{"other", "Another queue"},
                                {"psv", "The test queue", true},
                                {"closed", "Refuses jobs", false, false},
                                {"broken", "Fails jobs", false, true, true}};

} // namespace

// The print service is normally shared by all the tests, while the windows, the clock and the
// dialog watch are made anew for each data row. Jobs of earlier rows can therefore still be
// listed, which is why the tests compare the list before and after, or follow a job by its number.
class TestPrint : public QObject {
    Q_OBJECT

  public:
    explicit TestPrint(QString socket) : FSocket(std::move(socket)) {}

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void printsThePagesAsked_data();
    void printsThePagesAsked();
    void theDialogOffersThePrinters();
    void returnPrintsAtOnceWithTheDefaults();
    void aPageSetThatIsNoneKeepsTheDialog();
    void aRefusalShowsInTheStatusLine_data();
    void aRefusalShowsInTheStatusLine();
    void noServiceOrNoPrinter_data();
    void noServiceOrNoPrinter();

  private:
    // Returns once the document has been run to its end, so the page count is settled before a
    // test goes to a page or prints.
    void Open(const QString& path) {
        FMain->OpenFile(Local(path));
        QVERIFY(WaitForRunEnd(*FMain));
    }
    // A hidden status line counts as empty, whatever text it still holds.
    QString Status() const {
        return F_View->L_Status->isVisible() ? F_View->L_Status->text() : QString();
    }
    // Waits for the status line to match `pattern`, the clock moved on a poll at a time
    // when `polling`; the match, or none after a minute.
    QRegularExpressionMatch WaitForStatus(const QString& pattern, bool polling) {
        // The pattern has to match the whole status line, so a text that only contains the wanted
        // words does not end the wait.
        const QRegularExpression want("^" + pattern + "$");
        // This limit runs in real time, so the wait ends even when the manual clock stands still.
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            const QRegularExpressionMatch match = want.match(Status());
            if (match.hasMatch())
                return match;
            // The viewer follows a job by the manual clock, so its progress shows only when that
            // clock moves. Each pass adds a second to it but takes only some milliseconds of real
            // time. The status is matched before the next step, so a text set by one step is seen
            // before another can replace it.
            if (polling)
                FClock->Advance(1000ms);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Gives the print service, a process of its own, time to work between two looks.
            QThread::msleep(5);
        }
        qWarning("The status line says: %s", qPrintable(Status()));
        return {};
    }
    // The job just sent, from its number in the status line.
    std::optional<QByteArray> SentJob(int* id) {
        // The clock is left standing here: moved on, it could let the status go from "sent" to a
        // later state before this text was read. `id` is set only when the text was found.
        const QRegularExpressionMatch sent =
            WaitForStatus("Print job (\\d+) on psv: sent\\.", false);
        if (!sent.hasMatch())
            return std::nullopt;
        *id = sent.captured(1).toInt();
        return FDaemon->WaitForJob(*id);
    }

    QString FSocket;
    QTemporaryDir FDir;
    QString FMarked, FPlain, FPacked, FPdf;
    std::unique_ptr<CupsDaemon> FDaemon;
    // TF_Main is given a reference to this clock, so the clock is made before the window and
    // released after it.
    std::unique_ptr<ManualClock> FClock;
    TF_Main* FMain = nullptr;
    DialogWatch* FWatch = nullptr;
};

void TestPrint::initTestCase() {
    QuietPlatformWarnings();
    // Fixes the depth for the drawn pages, so they do not depend on what the offscreen screen
    // reports.
    platform::OverrideScreenColourDepth(24);
    QVERIFY(FDir.isValid());
    FDaemon = std::make_unique<CupsDaemon>(Queues, FSocket);
    // A skip in initTestCase skips every test of the class, so a machine without a usable cupsd
    // reports a skip and not a row of failures.
    if (!FDaemon->Failure().isEmpty())
        QSKIP(qPrintable("No print service of the test's own: " + FDaemon->Failure()));
    FMarked = FDir.filePath("marked.ps");
    WriteFile(FMarked, DvipsStyle(5));
    FPlain = FDir.filePath("plain.ps");
    WriteFile(FPlain, PostScript(ThreePages()));
    FPacked = FDir.filePath("packed.ps.gz");
    // The same five pages as the marked file, so the packed row differs from it only in the
    // compression.
    WriteFile(FPacked, Gzip(DvipsStyle(5)));
    FPdf = FDir.filePath("two.pdf");
    WriteFile(FPdf, TwoPagePdf());
}

void TestPrint::init() {
    FClock = std::make_unique<ManualClock>();
    FMain = new TF_Main(*FClock);
    FMain->show();
    FWatch = new DialogWatch;
}

void TestPrint::cleanup() {
    // Checked while the watch still exists: each dialog a test announced must have come, and no
    // other may have.
    QVERIFY2(FWatch->AllHandled(), "a dialog did not come");
    QCOMPARE(FWatch->Unexpected(), QStringList());
    delete FWatch;
    delete FMain;
    FMain = nullptr;
    FClock.reset();
}

void TestPrint::printsThePagesAsked_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("pages"); // "all", "current" (page 3) or a set typed
    QTest::addColumn<int>("copies");
    QTest::addColumn<QList<int>>("drawn"); // the original's pages the job draws
    QTest::addColumn<QString>("reason");   // beside the pages; none when they can be chosen
    QTest::newRow("all pages, Ctrl+P in the viewer")
        << "marked"
        << "viewer"
        << "all" << 1 << QList<int>{1, 2, 3, 4, 5} << "";
    QTest::newRow("the page shown, Ctrl+P in the main window, two copies")
        << "marked"
        << "main"
        << "current" << 2 << QList<int>{3} << "";
    // The set is typed out of order, yet the job draws pages 1, 2 and 5: the pages keep the
    // document's order.
    QTest::newRow("a page set, the page menu") << "marked"
                                               << "menu"
                                               << "5, 1-2" << 1 << QList<int>{1, 2, 5} << "";
    QTest::newRow("a compressed file, pages cut from the unpacked file")
        << "packed"
        << "viewer"
        << "2-3" << 1 << QList<int>{2, 3} << "";
    QTest::newRow("no structure comments: the file whole")
        << "plain"
        << "viewer"
        << "all" << 1 << QList<int>{1, 2, 3}
        << "Only all pages: the file has no structure comments that mark its pages.";
    QTest::newRow("a PDF as the PDF")
        << "pdf"
        << "menu"
        << "all" << 3 << QList<int>{1, 2} << "Only all pages: a PDF goes as it is.";
}

void TestPrint::printsThePagesAsked() {
    QFETCH(QString, document);
    QFETCH(QString, how);
    QFETCH(QString, pages);
    QFETCH(int, copies);
    QFETCH(QList<int>, drawn);
    QFETCH(QString, reason);
    const QString file = document == "marked"   ? FMarked
                         : document == "packed" ? FPacked
                         : document == "plain"  ? FPlain
                                                : FPdf;
    Open(file);
    // The two-page PDF has no page 3 and stops at page 2. The other documents show page 3, which
    // the "current" row expects to be printed.
    FMain->GhostScript->GotoPage(std::min(3, FMain->GhostScript->PageCount()));
    F_View->UpdatePageLabel();
    bool done = false;
    // The handler is set before Print is triggered because the dialog is modal: the trigger or key
    // press below returns only after the handler has closed it.
    FWatch->Expect([&](QWidget* dialog) {
        QApplication::setActiveWindow(dialog);
        auto* said = Child<QLabel>(dialog, "L_Reason");
        QVERIFY(said);
        QCOMPARE(said->isVisible(), !reason.isEmpty());
        if (!reason.isEmpty()) {
            QCOMPARE(said->text(), reason);
            QVERIFY(!Child<QRadioButton>(dialog, "R_Range")->isEnabled());
        }
        // R_Range is not clicked for a typed set: working in the page field alone has to be enough
        // to choose it. For "all" nothing is touched, as that is the dialog's default.
        if (pages == "current") {
            QTest::mouseClick(Child<QRadioButton>(dialog, "R_Current"), Qt::LeftButton);
        } else if (pages != "all") {
            auto* set = Child<QLineEdit>(dialog, "E_Pages");
            set->setFocus();
            QTest::keyClicks(set, pages);
        }
        auto* count = Child<QSpinBox>(dialog, "SE_Copies");
        count->setFocus();
        // Without the selection the digits would be added to the 1 already there, and 2 copies
        // would become 12 or 21.
        count->selectAll();
        QTest::keyClicks(count, QString::number(copies));
        done = true;
        auto* buttons = Child<QDialogButtonBox>(dialog, "buttonBox");
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    if (how == "menu") {
        F_View->PageMenu->Print->trigger();
    } else {
        // The cast gives both branches of the conditional a common type, since the two windows are
        // of different classes.
        QWidget* window = how == "main" ? static_cast<QWidget*>(FMain) : F_View;
        QApplication::setActiveWindow(window);
        QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
    }
    QVERIFY(done);
    int id = 0;
    const std::optional<QByteArray> job = SentJob(&id);
    QVERIFY2(job, "no job arrived");
    QCOMPARE(FDaemon->Copies(id), copies);
    // A PDF must arrive byte for byte. The other documents are compared by what they draw, since a
    // job of chosen pages cannot equal its source file.
    if (document == "pdf")
        QVERIFY(*job == ReadFile(FPdf));
    const QString jobFile = FDir.filePath("job");
    WriteFile(jobFile, *job);
    const std::vector<Picture> original = Rendered(file);
    const std::vector<Picture> printed = Rendered(jobFile);
    // The count comes first so that the indices below stay in range. For the set "5, 1-2" the
    // third printed page, index 2, is then compared with page 5 of the original, index 4.
    QCOMPARE(int(printed.size()), int(drawn.size()));
    for (int i = 0; i < int(drawn.size()); ++i)
        QVERIFY2(Difference(printed[std::size_t(i)], original[std::size_t(drawn[i] - 1)]).empty(),
                 qPrintable(QString("page %1").arg(drawn[i])));
    // Only now is the clock moved on, taking the status of this same job from "sent" to "printed".
    QVERIFY(WaitForStatus(QString("Print job %1 on psv: printed\\.").arg(id), true).hasMatch());
}

// The printers the service knows, the default one chosen, one copy of all pages.
void TestPrint::theDialogOffersThePrinters() {
    Open(FMarked);
    QStringList printers;
    QString chosen;
    int copies = 0;
    bool all = false;
    // The handler only gathers what the dialog shows and then cancels it; the values are compared
    // after the key press has returned.
    FWatch->Expect([&](QWidget* dialog) {
        QCOMPARE(dialog->windowTitle(), QString("Print"));
        auto* list = Child<QComboBox>(dialog, "CB_Printer");
        for (int i = 0; i < list->count(); ++i)
            printers << list->itemText(i);
        chosen = list->currentText();
        copies = Child<QSpinBox>(dialog, "SE_Copies")->value();
        all = Child<QRadioButton>(dialog, "R_All")->isChecked();
        QTest::mouseClick(
            Child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel),
            Qt::LeftButton);
    });
    const QList<int> before = FDaemon->Jobs();
    QApplication::setActiveWindow(F_View);
    QTest::keyClick(F_View, Qt::Key_P, Qt::ControlModifier);
    // Sorted because the order in which the dialog lists the printers is not part of what is
    // tested.
    printers.sort();
    QCOMPARE(printers, QStringList({"broken (Fails jobs)", "closed (Refuses jobs)",
                                    "other (Another queue)", "psv (The test queue)"}));
    QCOMPARE(chosen, QString("psv (The test queue)"));
    QCOMPARE(copies, 1);
    QVERIFY(all);
    QCOMPARE(FDaemon->Jobs(), before);
    QCOMPARE(Status(), QString());
}

void TestPrint::returnPrintsAtOnceWithTheDefaults() {
    Open(FMarked);
    bool done = false;
    FWatch->Expect([&](QWidget* dialog) {
        QApplication::setActiveWindow(dialog);
        done = true;
        // The key goes to the widget with the focus, where a user's key press would go, and to the
        // dialog itself only when nothing has the focus.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog,
                        Qt::Key_Return);
    });
    QApplication::setActiveWindow(FMain);
    QTest::keyClick(FMain, Qt::Key_P, Qt::ControlModifier);
    QVERIFY(done);
    int id = 0;
    const std::optional<QByteArray> job = SentJob(&id);
    QVERIFY2(job, "no job arrived");
    // With all pages chosen the file is sent as it is, so its bytes can be compared directly.
    QVERIFY(*job == ReadFile(FMarked));
    QCOMPARE(FDaemon->Copies(id), 1);
}

// The dialog says what is wrong with the pages and stays open; nothing is sent.
void TestPrint::aPageSetThatIsNoneKeepsTheDialog() {
    Open(FMarked);
    const QList<int> before = FDaemon->Jobs();
    QString said;
    bool stayed = false;
    FWatch->Expect([&](QWidget* dialog) {
        QApplication::setActiveWindow(dialog);
        auto* set = Child<QLineEdit>(dialog, "E_Pages");
        set->setFocus();
        // Pages 4 and 5 exist, so the message has to name 6, the first page of the range past the
        // end.
        QTest::keyClicks(set, "4-9");
        auto* buttons = Child<QDialogButtonBox>(dialog, "buttonBox");
        // Armed before the click, because the click on OK does not return until the message box
        // has been answered.
        OnNextBox(&said);
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        // Read after the box is gone and before Cancel, the one moment that shows whether the
        // dialog outlived the refused OK.
        stayed = dialog->isVisible();
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    });
    F_View->PageMenu->Print->trigger();
    QVERIFY(stayed);
    QCOMPARE(said, QString("Page 6 is past the end: the document has 5 pages."));
    QCOMPARE(FDaemon->Jobs(), before);
}

void TestPrint::aRefusalShowsInTheStatusLine_data() {
    QTest::addColumn<QString>("printer");
    QTest::addColumn<QString>("said"); // the status line at the end
    QTest::newRow("a queue that takes no jobs")
        << "closed"
        << "The print service refused the job: .*not accepting jobs.*";
    QTest::newRow("a printer that fails the job") << "broken"
                                                  << "Print job \\d+ on broken: aborted.*\\.";
}

void TestPrint::aRefusalShowsInTheStatusLine() {
    QFETCH(QString, printer);
    QFETCH(QString, said);
    Open(FMarked);
    const QList<int> before = FDaemon->Jobs();
    FWatch->Expect([&](QWidget* dialog) {
        auto* list = Child<QComboBox>(dialog, "CB_Printer");
        // Found by the queue's name, which the entry carries as its data; the visible text has the
        // description added, as in "closed (Refuses jobs)".
        list->setCurrentIndex(list->findData(printer));
        QTest::mouseClick(
            Child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok),
            Qt::LeftButton);
    });
    F_View->PageMenu->Print->trigger();
    // The refusal comes in answer to sending the job, but the abort is learned only by following
    // the job, so the clock has to move for the second row.
    QVERIFY(WaitForStatus(said, true).hasMatch());
    // Holds for the failing printer too: a job it aborts is not expected in the list, although it
    // had been given a number.
    QCOMPARE(FDaemon->Jobs(), before);
}

void TestPrint::noServiceOrNoPrinter_data() {
    QTest::addColumn<bool>("service");
    QTest::newRow("no print service") << false;
    QTest::newRow("a service without printers") << true;
}

// A message, no dialog, no job; the test's service is back afterwards.
void TestPrint::noServiceOrNoPrinter() {
    QFETCH(bool, service);
    Open(FMarked);
    // The document was opened while the service still ran; from here on nothing answers on the
    // socket unless the branch below starts a service with no queues.
    FDaemon.reset();
    if (service) {
        FDaemon = std::make_unique<CupsDaemon>(QList<TestPrinter>{}, FSocket);
        QVERIFY2(FDaemon->Failure().isEmpty(), qPrintable(FDaemon->Failure()));
    }
    BoxSeen said;
    FWatch->Expect(ReadMessageBox(&said));
    QApplication::setActiveWindow(F_View);
    QTest::keyClick(F_View, Qt::Key_P, Qt::ControlModifier);
    QCOMPARE(said.Text,
             service ? QString("Printing is not possible: the print service knows no printer.")
                     : QString("Printing is not possible: no print service (CUPS) answers."));
    QCOMPARE(Status(), QString());
    // Without a service FDaemon is null here and cannot be asked for its jobs.
    if (service)
        QCOMPARE(FDaemon->Jobs(), QList<int>());
    FDaemon = std::make_unique<CupsDaemon>(Queues, FSocket);
    QVERIFY2(FDaemon->Failure().isEmpty(), qPrintable(FDaemon->Failure()));
}

// libcups reads where the service is from the environment, set before any thread starts.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The name is chosen here because both sides need it: libcups through the environment, and the
    // test's own service through the constructor.
    const QString socket = CupsDaemon::FreshSocketName();
    qputenv("CUPS_SERVER", QFile::encodeName(socket));
    testsupport::BeforeAnyThread();
    int result;
    {
        // The block destroys the test, and with it the print service, and then the application
        // before EndTest is called; only the result outlives them.
        QApplication app(argc, argv);
        TestPrint test(socket);
        result = QTest::qExec(&test, argc, argv);
    }
    return testsupport::EndTest(result);
}

#include "tst_print.moc"
