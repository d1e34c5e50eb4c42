// Save As, as a user works it: Ctrl+S in either window or the main window's button, the
// file picker with the pages under it. The document's own bytes or the pages asked for cut
// out of it, the page shown as PNG at the resolution shown, the name proposed, a page set
// that is none told before the dialog closes, nothing replaced without asking, and a write
// that fails said and leaving no file behind.
#include "support/Compressed.h"
#include "support/FileSizeLimit.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/StructuredDocuments.h"
#include "support/Windows.h"

#include "app/Main.h"
#include "app/PageMenu.h"
#include "app/View.h"
#include "component/Signals.h"
#include "component/TempDir.h"
#include "component/dsc/DscScanner.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <memory>
#include <set>
#include <unistd.h>

using namespace testsupport;

namespace {

// A file that cannot be opened reads as empty, the same as one that has no bytes, so a comparison
// here shows that a file exists only when the bytes expected are not empty.
QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The private folders of this process beside its own folder: the PDF writer's goes once it
// is done.
QStringList PrivateFolders() {
    // The process's own folder gives the parent directory to search, and is itself left out of the
    // result.
    const QFileInfo own(QString::fromStdString(ProcessTempDir()));
    QStringList mine;
    // A folder counts only if its owner file holds this process's id, so those of another instance
    // running at the same time do not disturb a comparison of the lists taken before and after a
    // save.
    for (const QFileInfo& folder :
         own.dir().entryInfoList({"psviewer-*"}, QDir::Dirs | QDir::NoDotAndDotDot))
        if (folder != own && Read(QDir(folder.filePath()).filePath(OwnerFileName)).trimmed() ==
                                 QByteArray::number(getpid()))
            mine << folder.fileName();
    return mine;
}

// A missing dialog and a missing child both give null. The search goes by object name through the
// whole widget tree; "buttonBox", "fileNameEdit" and "fileTypeCombo" are the names inside Qt's own
// file dialog, so that dialog has to be the one shown, not the platform's.
template <typename T> T* Child(QWidget* dialog, const char* name) {
    return dialog ? dialog->findChild<T*>(name) : nullptr;
}

// Found by its standard role, not its caption, so the wording on the button does not matter.
QPushButton* Button(QWidget* dialog, QDialogButtonBox::StandardButton which) {
    auto* buttons = Child<QDialogButtonBox>(dialog, "buttonBox");
    return buttons ? buttons->button(which) : nullptr;
}

// Answers the next message box that comes up with `button`, noting its text, from within
// whatever is waiting for it.
void OnNextBox(QString* text, QMessageBox::StandardButton button = QMessageBox::Ok) {
    // Call this before the click that brings the box up: that click does not return until the box
    // is answered, and the timer fires inside the box's own event loop. `text` must outlive the
    // wait.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, text, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Nothing to answer yet, or not on screen yet: the next tick looks again.
        if (!box || !box->isVisible())
            return;
        // Stopped before the click so that no later tick can answer a second box. Deletion is
        // deferred because this runs in the timer's own signal.
        timer->stop();
        timer->deleteLater();
        *text = box->text();
        // The click closes the box, so its text has to be read before it.
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    });
    timer->start(10);
}

// What the user does in the dialog: the kind (the picture or the document), the pages
// ("all", "current" or a set typed), the name typed.
struct Choice {
    // Tests build a Choice as a braced list, so the order of the fields matters: {name, "all",
    // true} asks for the picture. A full path typed here decides the folder, whatever folder the
    // dialog shows.
    QString Name;
    // "all" makes Fill leave the page choice as it stands; it does not click the button for all
    // pages.
    QString Pages = "all";
    bool Picture = false;
    bool Pdf = false; // as a PDF written by the interpreter
};

// Works on an open dialog and does not press Save, so a test can fill the same dialog again after
// a refusal. Nothing is reset first: the kind is stepped from the entry it is on.
void Fill(QWidget* dialog, const Choice& choice) {
    // Qt gives keyboard focus only within the active window, so this comes before any setFocus.
    QApplication::setActiveWindow(dialog);
    if (choice.Picture || choice.Pdf) {
        auto* kinds = Child<QComboBox>(dialog, "fileTypeCombo");
        QVERIFY(kinds);
        kinds->setFocus();
        // The kinds stand in the order PostScript, PNG, PDF: one step down reaches the picture,
        // two reach the PDF.
        QTest::keyClick(kinds, Qt::Key_Down);
        if (choice.Pdf)
            QTest::keyClick(kinds, Qt::Key_Down);
    }
    if (choice.Pages == "current") {
        QTest::mouseClick(Child<QRadioButton>(dialog, "R_Current"), Qt::LeftButton);
    } else if (choice.Pages != "all") {
        // The button for a page set is not clicked: typing in this line has to be enough to choose
        // it.
        auto* pages = Child<QLineEdit>(dialog, "E_Pages");
        pages->setFocus();
        pages->clear();
        QTest::keyClicks(pages, choice.Pages);
    }
    // The name comes last because a change of kind rewrites the extension of the name in this
    // line.
    auto* name = Child<QLineEdit>(dialog, "fileNameEdit");
    QVERIFY(name);
    name->setFocus();
    name->clear();
    QTest::keyClicks(name, choice.Name);
}

// Fills the dialog and presses Save.
DialogWatch::Handler Save(const Choice& choice, bool* done) {
    // The choice is copied because the handler runs later, when the caller's temporary is gone;
    // `done` must still be alive then. It is set before Save is pressed, so it tells that the
    // dialog came and was filled, not that anything was written. The tests look in the output
    // folder for that.
    return [choice, done](QWidget* dialog) {
        QVERIFY(qobject_cast<QFileDialog*>(dialog));
        Fill(dialog, choice);
        *done = true;
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Save), Qt::LeftButton);
    };
}

// The page labels of a structured file, in order.
QStringList Labels(const QByteArray& text) {
    // Read with the program's own scanner. It is given a view of the bytes, not a copy, so `text`
    // has to stay alive during the scan.
    QStringList labels;
    for (const dsc::TPage& page : dsc::Scan(std::string_view(text.data(), text.size())).pages)
        labels << QString::fromStdString(page.label);
    return labels;
}

} // namespace

// The documents are written once and shared by all tests, while the main window, the dialog watch
// and the output folder are new for each data row. A test queues its answers with Expect before
// StartSave, and relies on StartSave returning only after the dialog has closed; its handlers can
// therefore use the test's locals by reference.
class TestSave : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void savesTheDocument_data();
    void savesTheDocument();
    void fileWithoutMarksGoesWhole_data();
    void fileWithoutMarksGoesWhole();
    void proposesTheNameWithTheNewExtension();
    void pageShownAsPng();
    void asPdfByTheInterpreter_data();
    void asPdfByTheInterpreter();
    void aPageSetThatIsNoneKeepsTheDialog();
    void replacingAsksFirst();
    void aFailedWriteLeavesNothing_data();
    void aFailedWriteLeavesNothing();

  private:
    // Reaches through FMain, so it is valid only between init and cleanup.
    TGhostScript& Gs() { return *FMain->GhostScript; }
    // Waits for the interpreter's run to end, so that the page count and the page images are there
    // when the test goes on.
    void Open(const QString& path) {
        FMain->OpenFile(Local(path));
        QVERIFY(WaitForRunEnd(*FMain));
    }
    // Moves the interpreter directly, without the viewer's controls, so the page label has to be
    // refreshed by hand.
    void GoTo(int page) {
        Gs().GotoPage(page);
        F_View->UpdatePageLabel();
    }
    // Starts Save As as the user does: "key" Ctrl+S in `window`, or "button".
    void StartSave(const QString& how, QWidget* window) {
        if (how == "button") {
            QTest::mouseClick(FMain->B_SaveAs, Qt::LeftButton);
            return;
        }
        // Triggers the menu's action without opening the menu; `window` plays no part here or for
        // the button.
        if (how == "menu") {
            F_View->PageMenu->SaveAs->trigger();
            return;
        }
        // Any other value of `how`, such as "viewer" or "main", means the shortcut. Qt matches a
        // window's shortcuts only while that window is active.
        QApplication::setActiveWindow(window);
        QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    }
    // The names in the output folder.
    QStringList Written() const { return QDir(FOut->path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir FDir;
    QString FMarked, FPlain, FPacked;
    // Kept in memory as the bytes that a save of all pages must give, for the plain file and the
    // compressed one alike.
    std::string FMarkedText;
    std::unique_ptr<QTemporaryDir> FOut; // where the test saves, new for each
    // Owned by the test: made in init, deleted and set to null in cleanup.
    TF_Main* FMain = nullptr;
    DialogWatch* FWatch = nullptr;
};

void TestSave::initTestCase() {
    QuietPlatformWarnings();
    // As the program does: a write past the file size limit fails instead of ending it.
    IgnoreFileSizeSignal();
    QVERIFY(FDir.isValid());
    // Five marked pages. The page sets and messages below rest on this number, for example "4-9"
    // being refused at page 6.
    FMarkedText = DvipsStyle(5);
    FMarked = FDir.filePath("marked.ps");
    WriteFile(FMarked, FMarkedText);
    FPlain = FDir.filePath("plain.ps");
    // Three pages without structure comments, so they cannot be cut apart.
    WriteFile(FPlain, PostScript(ThreePages()));
    FPacked = FDir.filePath("packed.ps.gz");
    // The same text as the marked file, so both share one expected result.
    WriteFile(FPacked, Gzip(FMarkedText));
}

void TestSave::init() {
    // Replacing the pointer also deletes the previous test's folder with what was saved in it.
    FOut = std::make_unique<QTemporaryDir>();
    QVERIFY(FOut->isValid());
    FMain = new TF_Main;
    FMain->show();
    FWatch = new DialogWatch;
}

void TestSave::cleanup() {
    // An answer still queued means that a dialog the test counted on never opened.
    QVERIFY2(FWatch->AllHandled(), "a dialog did not come");
    // Catches a dialog that no Expect call was made for, even when the test's own checks passed.
    QCOMPARE(FWatch->Unexpected(), QStringList());
    delete FWatch;
    delete FMain;
    FMain = nullptr;
}

void TestSave::savesTheDocument_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("pages");
    QTest::addColumn<QStringList>("labels"); // of the file written; none: the whole file
    const QStringList whole;
    QTest::newRow("all pages, Ctrl+S in the viewer") << "marked"
                                                     << "viewer"
                                                     << "all" << whole;
    QTest::newRow("the page shown, Ctrl+S in the main window") << "marked"
                                                               << "main"
                                                               << "current" << QStringList{"3"};
    // The pages come out in document order, not in the order typed: "5, 1-2" gives 1, 2, 5.
    QTest::newRow("a page set, the button") << "marked"
                                            << "button"
                                            << "5, 1-2" << QStringList{"1", "2", "5"};
    QTest::newRow("the page shown, the page menu") << "marked"
                                                   << "menu"
                                                   << "current" << QStringList{"3"};
    QTest::newRow("a compressed file, all pages unpacked") << "packed"
                                                           << "viewer"
                                                           << "all" << whole;
    QTest::newRow("a compressed file, pages cut from the unpacked file")
        << "packed"
        << "viewer"
        << "2-3" << QStringList{"2", "3"};
}

void TestSave::savesTheDocument() {
    QFETCH(QString, document);
    QFETCH(QString, how);
    QFETCH(QString, pages);
    QFETCH(QStringList, labels);
    Open(document == "packed" ? FPacked : FMarked);
    // Makes page 3 the current one before the dialog opens; the rows with "current" expect the
    // label 3 for this reason.
    GoTo(3);
    bool done = false;
    const QString name = FOut->filePath("saved.ps");
    FWatch->Expect(Save({name, pages}, &done));
    StartSave(how, how == "main" ? static_cast<QWidget*>(FMain) : F_View);
    QVERIFY(done);
    // The listing includes hidden files, so a temporary file left beside the result would fail
    // this too.
    QCOMPARE(Written(), QStringList{"saved.ps"});
    const QByteArray saved = Read(name);
    // No labels stands for the whole document, which must match byte for byte. For the compressed
    // file that means the unpacked text.
    if (labels.isEmpty()) {
        QVERIFY(saved == QByteArray::fromStdString(FMarkedText));
        return;
    }
    QCOMPARE(Labels(saved), labels);
    const dsc::TStructure structure = dsc::Scan(std::string_view(saved.data(), saved.size()));
    // A cut file must itself be well structured: the scanner finds no problem, and the page count
    // it declares is that of the pages kept, 3 for "5, 1-2".
    QCOMPARE(structure.problem, std::string());
    QCOMPARE(structure.declaredPages, int(labels.size()));
}

void TestSave::fileWithoutMarksGoesWhole_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no structure comments")
        << "plain"
        << "Only all pages: the file has no structure comments that mark its pages.";
    QTest::newRow("a page section that draws two pages")
        << "misleading"
        << "Only all pages: the file draws 6 pages where its structure comments mark 5.";
}

// Only all pages, the reason beside the choices, and the file as it is.
void TestSave::fileWithoutMarksGoesWhole() {
    QFETCH(QString, document);
    QFETCH(QString, reason);
    const QString file = document == "plain" ? FPlain : FDir.filePath("misleading.ps");
    // One more showpage just ahead of the mark of page 3 makes the section of page 2 draw twice:
    // five marks, but six pages drawn.
    if (document != "plain")
        WriteFile(file, Replaced(FMarkedText, "eop\n%%Page: 3 3", "eop showpage\n%%Page: 3 3"));
    Open(file);
    bool done = false;
    const QString name = FOut->filePath("plain.ps");
    FWatch->Expect([&](QWidget* dialog) {
        QVERIFY(Child<QRadioButton>(dialog, "R_All")->isChecked());
        QVERIFY(!Child<QRadioButton>(dialog, "R_Current")->isEnabled());
        QVERIFY(!Child<QRadioButton>(dialog, "R_Range")->isEnabled());
        QVERIFY(!Child<QLineEdit>(dialog, "E_Pages")->isEnabled());
        auto* said = Child<QLabel>(dialog, "L_Reason");
        QVERIFY(said->isVisible());
        QCOMPARE(said->text(), reason);
        // The checks run first, then the usual handler is called on the same dialog to type the
        // name and save.
        Save({name}, &done)(dialog);
    });
    StartSave("viewer", F_View);
    QVERIFY(done);
    QVERIFY(Read(name) == Read(file));
}

void TestSave::proposesTheNameWithTheNewExtension() {
    Open(FPacked);
    GoTo(2);
    QString first, picture, pdf, back;
    FWatch->Expect([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        // The dialog starts in the folder of the document.
        QCOMPARE(dialog->directory().absolutePath(), QDir(FDir.path()).absolutePath());
        auto* name = Child<QLineEdit>(dialog, "fileNameEdit");
        first = name->text();
        auto* kinds = Child<QComboBox>(dialog, "fileTypeCombo");
        QCOMPARE(kinds->itemText(0), QString("PostScript (*.ps)"));
        // The page comes from GoTo(2) above; the resolution is the one in force when a test sets
        // none.
        QCOMPARE(kinds->itemText(1), QString("PNG picture of page 2 at 75 dpi (*.png)"));
        QCOMPARE(kinds->itemText(2), QString("PDF, written by the interpreter (*.pdf)"));
        QApplication::setActiveWindow(dialog);
        kinds->setFocus();
        QTest::keyClick(kinds, Qt::Key_Down);
        picture = name->text();
        // A picture holds just the page shown, so there is no page set to choose.
        QVERIFY(!Child<QWidget>(dialog, "GB_Pages")->isEnabled());
        QTest::keyClick(kinds, Qt::Key_Down);
        pdf = name->text();
        QVERIFY(Child<QWidget>(dialog, "GB_Pages")->isEnabled());
        // Two steps up pass the picture and return to PostScript, where the first name must come
        // back.
        QTest::keyClick(kinds, Qt::Key_Up);
        QTest::keyClick(kinds, Qt::Key_Up);
        back = name->text();
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Cancel), Qt::LeftButton);
    });
    StartSave("main", FMain);
    // The document is packed.ps.gz, but what is saved is unpacked, so the name loses ".gz" and
    // does not become "packed.ps.ps".
    QCOMPARE(first, QString("packed.ps"));
    QCOMPARE(picture, QString("packed.png"));
    QCOMPARE(pdf, QString("packed.pdf"));
    QCOMPARE(back, QString("packed.ps"));
    QCOMPARE(Written(), QStringList());
}

// The page shown, pixel for pixel, at the resolution shown.
void TestSave::pageShownAsPng() {
    // Set before the file is opened, so the run already draws at this resolution.
    Gs().SetResolution(150);
    Open(FMarked);
    GoTo(4);
    bool done = false;
    // Typed without an extension; the file must still come out as page.png.
    const QString name = FOut->filePath("page");
    FWatch->Expect(Save({name, "all", true}, &done));
    StartSave("viewer", F_View);
    QVERIFY(done);
    QCOMPARE(Written(), QStringList{"page.png"});
    QImage saved;
    QVERIFY(saved.load(FOut->filePath("page.png"), "png"));
    QVERIFY(!saved.hasAlphaChannel());
    // PNG stores pixels per metre as a whole number: 150 / 0.0254 = 5905.5, rounded to 5906.
    QCOMPARE(saved.dotsPerMeterX(), 5906); // 150 dpi
    QCOMPARE(saved.dotsPerMeterY(), 5906);
    const QImage page = Gs().GetPage(4)->Image();
    QCOMPARE(saved.size(), page.size());
    // Both are brought to one format, so that only the colours are compared and not how each image
    // stores them.
    QVERIFY(saved.convertToFormat(QImage::Format_RGB32) ==
            page.convertToFormat(QImage::Format_RGB32));
}

void TestSave::asPdfByTheInterpreter_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("pages");
    QTest::addColumn<QList<int>>("drawn"); // the original's pages the PDF draws
    QTest::newRow("all pages") << "marked"
                               << "all" << QList<int>{1, 2, 3, 4, 5};
    // Document order again: "4, 1-2" draws 1, 2, 4.
    QTest::newRow("a page set") << "marked"
                                << "4, 1-2" << QList<int>{1, 2, 4};
    QTest::newRow("a compressed file, the page shown") << "packed"
                                                       << "current" << QList<int>{3};
    QTest::newRow("no structure comments") << "plain"
                                           << "all" << QList<int>{1, 2, 3};
}

// The PDF draws the pages asked for pixel for pixel as the original does at the same
// resolution, and the writer's folder is gone.
void TestSave::asPdfByTheInterpreter() {
    QFETCH(QString, document);
    QFETCH(QString, pages);
    QFETCH(QList<int>, drawn);
    const QString file = document == "marked" ? FMarked : document == "packed" ? FPacked : FPlain;
    Gs().SetResolution(50);
    Open(file);
    const int count = Gs().PageCount();
    // The images are taken now because opening the PDF later replaces the document.
    std::vector<QImage> original;
    for (int n = 1; n <= count; ++n)
        original.push_back(Gs().GetPage(n)->Image().convertToFormat(QImage::Format_RGB32));
    // Page 3 is the one "current" refers to; min keeps the number within a shorter document.
    GoTo(std::min(3, count));
    // Taken after the document was opened, so files that belong to viewing it are in both lists
    // and only what the save leaves behind can differ.
    const std::set<std::string> before = ProcessTempEntries();
    const QStringList folders = PrivateFolders();
    bool done = false;
    const QString name = FOut->filePath("saved");
    FWatch->Expect(Save({name, pages, false, true}, &done));
    StartSave("viewer", F_View);
    QVERIFY(done);
    QCOMPARE(Written(), QStringList{"saved.pdf"});
    QVERIFY(Read(FOut->filePath("saved.pdf")).startsWith("%PDF-"));
    QCOMPARE(ProcessTempEntries(), before);
    QCOMPARE(PrivateFolders(), folders);
    // The PDF is opened by the same viewer, still at 50 dpi, so its pages can be compared with the
    // originals pixel by pixel.
    Open(FOut->filePath("saved.pdf"));
    QCOMPARE(Gs().PageCount(), int(drawn.size()));
    // Page i + 1 of the PDF is held against the original it was made from: for {1, 2, 4} the third
    // page is compared with original[3], which is page 4.
    for (int i = 0; i < int(drawn.size()); ++i)
        QVERIFY2(Gs().GetPage(i + 1)->Image().convertToFormat(QImage::Format_RGB32) ==
                     original[std::size_t(drawn[i] - 1)],
                 qPrintable(QString("page %1").arg(drawn[i])));
}

// The dialog says what is wrong with the pages and stays open for another try.
void TestSave::aPageSetThatIsNoneKeepsTheDialog() {
    Open(FMarked);
    QString backwards, pastTheEnd;
    bool stayed = false;
    FWatch->Expect([&](QWidget* dialog) {
        Fill(dialog, {FOut->filePath("cut.ps"), "7-3"});
        // Set up before the press, which does not return until the box has been answered.
        OnNextBox(&backwards);
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Save), Qt::LeftButton);
        // The same dialog is filled again. Pages 4 and 5 exist, so the message has to name 6, the
        // first page missing, not 9.
        Fill(dialog, {FOut->filePath("cut.ps"), "4-9"});
        OnNextBox(&pastTheEnd);
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Save), Qt::LeftButton);
        // Noted after both refusals and before Cancel, which closes the dialog in any case.
        stayed = dialog->isVisible();
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Cancel), Qt::LeftButton);
    });
    StartSave("viewer", F_View);
    QCOMPARE(backwards, QString("The range 7-3 runs backwards."));
    QCOMPARE(pastTheEnd, QString("Page 6 is past the end: the document has 5 pages."));
    QVERIFY(stayed);
    QCOMPARE(Written(), QStringList());
}

// No: the file stays as it was and the dialog open; yes: it is replaced.
void TestSave::replacingAsksFirst() {
    Open(FMarked);
    const QString name = FOut->filePath("taken.ps");
    // Content unlike the document's, so that a file left alone and a file replaced can be told
    // apart.
    WriteFile(name, QByteArray("kept"));
    QString asked;
    FWatch->Expect([&](QWidget* dialog) {
        Fill(dialog, {name});
        OnNextBox(&asked, QMessageBox::No);
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Save), Qt::LeftButton);
        QVERIFY(dialog->isVisible());
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Cancel), Qt::LeftButton);
    });
    StartSave("viewer", F_View);
    // Only part of the text is checked, as the question names the file too.
    QVERIFY2(asked.contains("already exists"), qPrintable(asked));
    QCOMPARE(Read(name), QByteArray("kept"));

    // A second save over the same file, this time answered with Yes.
    FWatch->Expect([&](QWidget* dialog) {
        Fill(dialog, {name});
        OnNextBox(&asked, QMessageBox::Yes);
        QTest::mouseClick(Button(dialog, QDialogButtonBox::Save), Qt::LeftButton);
    });
    StartSave("viewer", F_View);
    QVERIFY(Read(name) == QByteArray::fromStdString(FMarkedText));
    QCOMPARE(Written(), QStringList{"taken.ps"});
}

void TestSave::aFailedWriteLeavesNothing_data() {
    QTest::addColumn<bool>("picture");
    QTest::addColumn<bool>("pdf");
    QTest::addColumn<QString>("pages");
    QTest::newRow("the whole document") << false << false << "all";
    QTest::newRow("pages cut out") << false << false << "2-4";
    // The page set has no effect on a picture.
    QTest::newRow("the page as PNG") << true << false << "all";
    QTest::newRow("pages as a PDF") << false << true << "2-4";
}

// A write past the file size limit: the error says so, and the folder holds no file, no
// partial one and no temporary one.
void TestSave::aFailedWriteLeavesNothing() {
    QFETCH(bool, picture);
    QFETCH(bool, pdf);
    QFETCH(QString, pages);
    // Every kind of output has to exceed the 1000 bytes allowed below, or the write would succeed
    // and no error would come.
    Gs().SetResolution(150);
    Open(FMarked);
    GoTo(2);
    // The extension is given, so the path in the error text can be compared as it is.
    const QString name = FOut->filePath(picture ? "page.png" : pdf ? "saved.pdf" : "saved.ps");
    const std::set<std::string> before = ProcessTempEntries();
    const QStringList folders = PrivateFolders();
    bool done = false;
    BoxSeen error;
    // Two dialogs are expected in this order: the file dialog, then the error box that follows the
    // failed write.
    FWatch->Expect(Save({name, pages, picture, pdf}, &done));
    FWatch->Expect(ReadMessageBox(&error));
    {
        // The limit starts after the document is opened, so that only the save meets it, and its
        // object goes out of scope before the checks.
        const TFileSizeLimit limit(1000);
        QVERIFY(limit.Set());
        StartSave("viewer", F_View);
    }
    QVERIFY(done);
    QVERIFY(error.Seen);
    QCOMPARE(error.Icon, QMessageBox::Critical);
    // The PDF writer's own files in the private folder meet the limit first.
    if (pdf)
        QVERIFY2(error.Text.contains("could not write") || error.Text.contains("File too large"),
                 qPrintable(error.Text));
    else
        QCOMPARE(error.Text, "The file " + name + " could not be written: File too large.");
    // This looks through everything below the folder, so a leftover in a subfolder is found as
    // well.
    QCOMPARE(EntriesBelow(FOut->path()), QStringList());
    QCOMPARE(ProcessTempEntries(), before);
    QCOMPARE(PrivateFolders(), folders);
}

PSV_APP_TEST_MAIN(TestSave)
#include "tst_save.moc"
