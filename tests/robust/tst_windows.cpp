// Files a file manager might hand the viewer, opened through the main window with the real
// interpreter library: the program stays up, keeps what it captured, says what went wrong
// (the interpreter in M_Log, the program in the standard error display), and the next
// "Open File" works.
#include "RobustTest.h"

#include "app/ImageControl.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "app/View.h"
#include "component/PageLimit.h"
#include "platform/Bitmap.h"
#include "platform/Dialogs.h"
#include "platform/testing/BitmapTesting.h"
#include "support/SpecialFiles.h"

#include <QFile>
#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>

using testsupport::Local;
using testsupport::Special;
using testsupport::WriteFile;

namespace {

enum class Kind { File, DeletedAfterPick };

// "%1" in an expected message stands for the path opened.
QStringList WithPath(const QStringList& texts, const QString& path) {
    QStringList result;
    for (const QString& text : texts)
        result << (text.contains("%1") ? text.arg(Local(path).c_str()) : text);
    return result;
}

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(testsupport::Special)

class TestWindows : public QObject {
    Q_OBJECT

  private:
    QString Path(const QString& name) const { return FDir.filePath(name); }

    // Picks `path` in the open-file dialog, as a user would; `beforeAccept` runs once the
    // name is chosen, before the dialog closes.
    void OpenThroughDialog(const QString& path, std::function<void()> beforeAccept = {}) {
        bool picked = false;
        FWatch->Expect(testsupport::PickFile(path, &picked, std::move(beforeAccept)));
        FMain->Button1->click();
        QVERIFY(testsupport::WaitForRunEnd(*FMain));
        QVERIFY2(picked, "the open-file dialog did not come up");
        QCOMPARE(QString::fromStdString(FMain->PsFile()), QString::fromStdString(Local(path)));
    }

    QString NewLog() const { return FMain->M_Log->Text().mid(FLogStart); }

    void Begin() {
        FWatch->Clear();
        FLogStart = FMain->M_Log->Text().size();
    }

    // Page 1 is in the viewer, and every page captured can be had from the store.
    void CheckPagesViewable(int pages) {
        TGhostScript& gs = *FMain->GhostScript;
        QCOMPARE(gs.PageCount(), pages);
        for (int n = 1; n <= pages; ++n)
            QVERIFY2(gs.GetPage(n).has_value(), qPrintable(QString("page %1").arg(n)));
        if (pages > 0) {
            QCOMPARE(gs.CurrentPage, 1);
            const platform::TBitmap page1 = *gs.GetPage(1);
            const platform::TBitmap* shown = FView()->Image->Picture();
            QCOMPARE(shown->Image(), page1.Image());
        }
    }

    TF_View* FView() const { return F_View; }

    // After whatever went before, the command opens a good file as it should.
    void CheckNextOpenWorks() {
        FMain->GhostScript->SetResolution(75);
        Begin();
        OpenThroughDialog(FGood);
        QCOMPARE(FWatch->Texts(), QStringList());
        QVERIFY(FMain->Finished());
        CheckPagesViewable(2);
        QCOMPARE(FMain->GhostScript->GetPage(2)->Width(), 125);
        QVERIFY(!NewLog().contains("Error"));
    }

    QTemporaryDir FDir;
    QString FGood;
    std::unique_ptr<TF_Main> FMain;
    std::unique_ptr<testsupport::DialogWatch> FWatch;
    qsizetype FLogStart = 0;

  private slots:
    void initTestCase() {
        QVERIFY(FDir.isValid());
        FGood = Path("good.ps");
        WriteFile(FGood, robust::Pages({{100, 100}, {120, 80}}));
        FMain = std::make_unique<TF_Main>();
        FMain->show();
        FWatch = std::make_unique<testsupport::DialogWatch>();
    }

    void cleanupTestCase() {
        FWatch.reset();
        FMain.reset();
    }

    void cleanup() {
        platform::SetBitmapAllocationLimit(0);
        FMain->GhostScript->SetResolution(75);
    }

    void hardInput_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("log");
        QTest::addColumn<QStringList>("boxes");

        const QByteArray onePage = robust::Pages({{200, 100}});
        const QStringList none;
        QTest::newRow("empty file") << QByteArray() << Kind::File << 0 << "" << none;
        QTest::newRow("binary garbage") << robust::Garbage(4096) << Kind::File << 0
                                        << "is not a PostScript, EPS or PDF file" << none;
        QTest::newRow("truncated in page 2")
            << onePage + "<< /PageSize [100 100] >> setpagedevice 0 0 moveto (Hello, wor"
            << Kind::File << 1 << "Error: /syntaxerror" << none;
        QTest::newRow("error after page 1")
            << onePage + "nosuchoperator\n" + robust::Pages({{100, 100}}) << Kind::File << 1
            << "Error: /undefined in nosuchoperator" << none;
        QTest::newRow("zero-size page")
            << robust::Pages({{0.1, 0.1}}) << Kind::File << 1 << "" << none;
        QTest::newRow("page size 0 x 0")
            << robust::Pages({{0, 0}}) << Kind::File << 0
            << "Error: /configurationerror in --setpagedevice--" << none;
        QTest::newRow("EPS without showpage")
            << QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n0 0 1 setrgbcolor "
                          "10 10 50 50 "
                          "rectfill\n")
            << Kind::File << 1 << "" << none;
        QTest::newRow("PDF") << robust::MinimalPdf(200, 100) << Kind::File << 1 << "" << none;
        QTest::newRow("broken PDF") << QByteArray("%PDF-1.4\nnot really a PDF\n") << Kind::File << 0
                                    << "**** Error" << none;
        QTest::newRow("not PostScript") << QByteArray("Dear reader,\nthis is a letter.\n")
                                        << Kind::File << 0 << "Error: /undefined in Dear" << none;
        QTest::newRow("PNG bytes")
            << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + robust::Garbage(64) << Kind::File
            << 0 << "is not a PostScript, EPS or PDF file" << none;
        QTest::newRow("deleted after it was picked") << onePage << Kind::DeletedAfterPick << 0 << ""
                                                     << QStringList{"File %1 does not exist."};
    }

    // Opens the file, then checks what was shown and kept, then opens a good file.
    void hardInput() {
        QFETCH(QByteArray, bytes);
        QFETCH(Kind, kind);
        QFETCH(int, pages);
        QFETCH(QString, log);
        QFETCH(QStringList, boxes);

        const QString path = Path(QString("input-%1.ps").arg(QTest::currentDataTag()));
        Begin();
        switch (kind) {
        case Kind::File:
            WriteFile(path, bytes);
            OpenThroughDialog(path);
            break;
        case Kind::DeletedAfterPick:
            WriteFile(path, bytes);
            OpenThroughDialog(path, [&] { QFile::remove(path); });
            break;
        }

        QCOMPARE(FWatch->Texts(), WithPath(boxes, path));
        for (const auto& box : FWatch->Boxes())
            QCOMPARE(box.Icon, QMessageBox::Critical);
        QCOMPARE(FMain->Finished(), boxes.isEmpty());
        CheckPagesViewable(pages);
        if (log.isEmpty())
            QVERIFY2(!NewLog().contains("Error"), qPrintable(NewLog()));
        else
            QVERIFY2(NewLog().contains(log), qPrintable(NewLog()));
        CheckNextOpenWorks();
    }

    void specialFile_data() {
        QTest::addColumn<Special>("kind");
        QTest::newRow("FIFO") << Special::Fifo;
        QTest::newRow("socket") << Special::Socket;
        QTest::newRow("link to /dev/zero") << Special::DeviceLink;
        QTest::newRow("folder") << Special::Folder;
        QTest::newRow("link loop") << Special::LinkLoop;
        QTest::newRow("dangling link") << Special::DanglingLink;
        QTest::newRow("over-long name") << Special::LongName;
        // Refused as the interpreter's process would refuse it, even when the tests run as
        // root: that process holds no capabilities.
        QTest::newRow("unreadable") << Special::Unreadable;
    }

    // Given on the command line or dropped (the dialog offers none of these), each is
    // refused before anything opens it for reading: the window thread never blocks on a
    // FIFO nor reads a device on and on. The sentence is in the box, the status line and
    // the log; nothing is shown; the next file opens.
    void specialFile() {
        QFETCH(Special, kind);
        const std::string path = testsupport::SpecialName(Local(FDir.path()), kind);
        QVERIFY2(testsupport::MakeSpecial(kind, path, robust::Pages({{200, 100}}).toStdString()),
                 path.c_str());
        const QString expected = QString::fromStdString(testsupport::RefusalOf(kind, path));
        Begin();
        FMain->OpenFile(path);
        QVERIFY(testsupport::WaitForRunEnd(*FMain));
        QCOMPARE(FWatch->Texts(), QStringList{expected});
        QCOMPARE(FView()->L_Status->text(), expected);
        QVERIFY2(NewLog().contains(expected), qPrintable(NewLog()));
        QVERIFY(!FMain->Finished());
        CheckPagesViewable(0);
        CheckNextOpenWorks();
    }

    void awkwardName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("log");
        QTest::newRow("spaces") << "with  two spaces .ps" << 1 << "";
        QTest::newRow("single quote") << "it's.ps" << 1 << "";
        QTest::newRow("double quotes") << "say \"hi\".ps" << 1 << "";
        QTest::newRow("non-ASCII letters")
            << QString::fromUtf8("Größe ünd Ärger – 日本.ps") << 1 << "";
        QTest::newRow("leading dash, an option") << "-dNOSAFER.ps" << 1 << "";
        QTest::newRow("leading dash, a resolution") << "-r1.ps" << 1 << "";
        QTest::newRow("leading at sign") << "@arguments.ps" << 1 << "";
        QTest::newRow("leading percent") << "%d %s %%.ps" << 1 << "";
        // The library will not open a file whose name starts like its pipe device; it says
        // so, and runs nothing.
        QTest::newRow("named like a pipe")
            << "%pipe%touch pipe-marker" << 0 << "Error: /undefinedfilename";
        QTest::newRow("brackets and backslash") << "a (1) [2] {3} back\\slash.ps" << 1 << "";
        QTest::newRow("folder with spaces and letters")
            << QString::fromUtf8("dossier é  b/-x.ps") << 1 << "";
    }

    // Each name opens as a plain file, nothing shown, nothing run. The name is handed over
    // as the dialog hands over a file clicked in its list (typed into its name box, quotes
    // would split it into several names).
    void awkwardName() {
        QFETCH(QString, name);
        QFETCH(int, pages);
        QFETCH(QString, log);
        const QString path = Path("names/" + name);
        WriteFile(path, robust::Pages({{100, 50}}));
        Begin();
        FMain->OpenFile(Local(path));
        QVERIFY(testsupport::WaitForRunEnd(*FMain));
        QCOMPARE(FWatch->Texts(), QStringList());
        if (log.isEmpty())
            QVERIFY2(!NewLog().contains("Error"), qPrintable(NewLog()));
        else
            QVERIFY2(NewLog().contains(log), qPrintable(NewLog()));
        CheckPagesViewable(pages);
        QVERIFY(!QFile::exists(Path("names/pipe-marker")));
        QVERIFY(!QFile::exists(Path("pipe-marker")));
    }

    void tooLargePage_data() {
        QTest::addColumn<double>("points");
        QTest::addColumn<int>("pixels");
        QTest::newRow("200 x 200 inches") << 14400.0 << 120000;
        QTest::newRow("2000 x 2000 inches") << 144000.0 << 1200000;
    }

    // A page the program could not hold is refused before the library tries to allocate
    // it; the run goes on with the pages after it, and the user is told which page it was.
    void tooLargePage() {
        QFETCH(double, points);
        QFETCH(int, pixels);
        if (PageFits(pixels, pixels, pixels * 3, AvailableMemory()))
            QSKIP("this machine could hold that page");
        const QString path = Path(QString("large-%1.ps").arg(pixels));
        WriteFile(path, robust::Pages({{72, 72}, {points, points}, {36, 72}}));
        FMain->GhostScript->SetResolution(600);
        Begin();
        OpenThroughDialog(path);
        QCOMPARE(
            FWatch->Texts(),
            QStringList{QString("Page 2 is too large to display (%1 x %1 pixels).").arg(pixels)});
        QCOMPARE(FWatch->Boxes().first().Icon, QMessageBox::Critical);
        CheckPagesViewable(3);
        QCOMPARE(FMain->GhostScript->GetPage(1)->Width(), 600);
        QCOMPARE(FMain->GhostScript->GetPage(3)->Width(), 300);
        CheckNextOpenWorks();
    }

    // The bitmap of page 2 cannot be had: the pages are kept in a compact form, so the run
    // completes, and the user is told when ">>" needs the bitmap. Nothing moves: page 1
    // stays current, in view, with its size and label; "<<" on it changes nothing, and
    // nothing else breaks.
    void pageBitmapCannotBeAllocated() {
        const QString path = Path("alloc.ps");
        WriteFile(path, robust::Pages({{72, 72}, {595, 842}}));
        platform::SetBitmapAllocationLimit(1 << 20);
        Begin();
        OpenThroughDialog(path);
        QCOMPARE(FWatch->Texts(), QStringList());
        QVERIFY(FMain->Finished());
        QCOMPARE(FMain->GhostScript->PageCount(), 2);
        QCOMPARE(FMain->GhostScript->CurrentPage, 1);
        QCOMPARE(FView()->L_Page->text(), QString("1 of 2"));
        const QImage page1 = FMain->GhostScript->GetPage(1)->Image();
        QCOMPARE(page1.size(), QSize(75, 75));
        QCOMPARE(FView()->Image->Picture()->Image(), page1);

        FView()->B_Next->click();
        QCOMPARE(FWatch->Texts(),
                 QStringList{"Not enough memory for a bitmap of 620 x 877 pixels."});
        QCOMPARE(FWatch->Boxes().first().Icon, QMessageBox::Critical);
        QCOMPARE(FMain->GhostScript->CurrentPage, 1);
        QCOMPARE(FView()->L_Page->text(), QString("1 of 2"));
        QCOMPARE(FView()->Image->Picture()->Image(), page1);
        QCOMPARE(FView()->Image->size(), QSize(75, 75));

        FWatch->Clear();
        FView()->B_Previous->click();
        QCOMPARE(FWatch->Texts(), QStringList());
        QCOMPARE(FMain->GhostScript->CurrentPage, 1);
        QCOMPARE(FView()->L_Page->text(), QString("1 of 2"));
        QCOMPARE(FView()->Image->size(), QSize(75, 75));
        QCOMPARE(FView()->Image->Picture()->Image(), page1);
        platform::SetBitmapAllocationLimit(0);
        CheckNextOpenWorks();
    }

    // Text that looks like markup reaches the log as the characters it is.
    void consoleTextShownAsText() {
        const QString markup =
            "<b>bold</b> <a href=\"http://example.invalid/\">link</a> <img src=\"x.png\"> "
            "&amp; &lt;tag&gt; <table><tr><td>cell";
        const QString path = Path("markup.ps");
        WriteFile(path, "%!PS\n(" + markup.toLatin1() + "\\n) print flush\n");
        Begin();
        OpenThroughDialog(path);
        QCOMPARE(FWatch->Texts(), QStringList());
        QVERIFY2(NewLog().contains("\n" + markup + "\n"), qPrintable(NewLog()));
        // The pane holds plain characters only; drawn, the markup is as wide as its text.
        const qsizetype row = FMain->M_Log->Rows().indexOf(markup);
        QVERIFY(row >= 0);
        const TPane::TPos end{row, markup.size()};
        QCOMPARE(FMain->M_Log->PointOf(end).x() - FMain->M_Log->PointOf({row, 0}).x(),
                 int(QFontMetricsF(FMain->M_Log->font()).horizontalAdvance(markup)));
    }
};

PSV_APP_TEST_MAIN(TestWindows)

#include "tst_windows.moc"
