#include "SaveAs.h"

#include "Main.h"
#include "PageMenu.h"
#include "PagesBox.h"
#include "View.h"
#include "component/DocumentPages.h"
#include "component/PdfWrite.h"
#include "component/TempDir.h"
#include "platform/Dialogs.h"
#include "platform/Exception.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QImageWriter>
#include <QLineEdit>
#include <QMessageBox>
#include <QSaveFile>
#include <QShortcut>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>

namespace {

QString Extension(TDocumentKind kind) {
    return kind == TDocumentKind::Pdf ? "pdf" : kind == TDocumentKind::Eps ? "eps" : "ps";
}

QString KindFilter(TDocumentKind kind) {
    return kind == TDocumentKind::Pdf   ? "PDF (*.pdf)"
           : kind == TDocumentKind::Eps ? "EPS figure (*.eps)"
                                        : "PostScript (*.ps)";
}

std::string CannotWrite(const QString& name, const QString& why) {
    return "The file " + QFile::encodeName(name).toStdString() +
           " could not be written: " + why.toStdString() + ".";
}

// Writes through `write`, straight into the descriptor, into a temporary file beside
// `name`, which becomes `name` once it is whole; a write that fails throws, and the
// temporary file goes with `out`.
void WriteWhole(const QString& name, const std::function<void(QSaveFile& out)>& write) {
    QSaveFile out(name);
    if (!out.open(QIODevice::WriteOnly))
        throw platform::Exception(CannotWrite(name, out.errorString()));
    write(out);
    if (!out.commit())
        throw platform::Exception(CannotWrite(name, out.errorString()));
}

// The file picker with the pages to save under it; the page set is checked before it
// closes.
class TSaveDialog : public QFileDialog {
  public:
    TSaveDialog(QWidget* parent, const TPreparedDocument& document, const TPageChoice& choice,
                int currentPage, bool pictureToo, int dpi)
        : QFileDialog(parent), FKind(document.Facts().Kind), FCurrent(currentPage),
          FCount(int(document.Facts().Structure.pages.size())) {
        setObjectName("SD");
        setWindowTitle("Save As");
        setOption(QFileDialog::DontUseNativeDialog);
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        FKindFilter = KindFilter(FKind);
        QStringList filters{FKindFilter};
        if (pictureToo) {
            FPictureFilter = "PNG picture of page " + QString::number(currentPage) + " at " +
                             QString::number(dpi) + " dpi (*.png)";
            filters << FPictureFilter;
        }
        // A document of another kind can also go as a PDF, by the library's own writer.
        if (FKind != TDocumentKind::Pdf) {
            FPdfFilter = "PDF, written by the interpreter (*.pdf)";
            filters << FPdfFilter;
        }
        setNameFilters(filters);
        AddPagesBox(choice);
        // The document's name, without a compression suffix, in its own folder.
        const QFileInfo file(QFile::decodeName(QByteArray::fromStdString(document.File())));
        const QString plain = QFile::decodeName(
            QByteArray::fromStdString(WithoutCompressionSuffix(file.fileName().toStdString())));
        FBaseName = QFileInfo(plain).completeBaseName();
        setDirectory(file.absolutePath());
        connect(this, &QFileDialog::filterSelected, this,
                [this](const QString& filter) { FilterChosen(filter); });
        selectNameFilter(FKindFilter);
        FilterChosen(FKindFilter);
    }

    bool Picture() const { return !FPictureFilter.isEmpty() && FPicture; }
    bool AsPdf() const { return FAsPdf; }
    // The pages asked for; none for all of them.
    const std::optional<dsc::TPageSet>& Pages() const { return FPages; }

    void accept() override {
        FPages.reset();
        if (!Picture()) {
            const dsc::TPageSetText read = FBox->Chosen(FCount);
            if (!read.error.empty()) {
                QMessageBox::warning(this, windowTitle(), QString::fromStdString(read.error));
                return;
            }
            FPages = read.set;
        }
        QFileDialog::accept();
    }

  private:
    void AddPagesBox(const TPageChoice& choice) {
        FBox = new TPagesBox(this, choice, FCurrent);
        // Qt's own dialog lays itself out in a grid: the box goes under it, across.
        if (auto* grid = qobject_cast<QGridLayout*>(layout()))
            grid->addWidget(FBox, grid->rowCount(), 0, 1, grid->columnCount());
    }

    // The name typed so far takes the extension of the kind chosen.
    void FilterChosen(const QString& filter) {
        FPicture = filter == FPictureFilter;
        FAsPdf = !FPdfFilter.isEmpty() && filter == FPdfFilter;
        const QString extension = FPicture ? "png" : FAsPdf ? "pdf" : Extension(FKind);
        setDefaultSuffix(extension);
        FBox->setEnabled(!FPicture);
        const auto* name = findChild<QLineEdit*>("fileNameEdit");
        const QString typed = name && !name->text().isEmpty()
                                  ? QFileInfo(name->text()).completeBaseName()
                                  : FBaseName;
        selectFile(typed + "." + extension);
    }

    TDocumentKind FKind;
    int FCurrent;
    int FCount;
    QString FKindFilter, FPictureFilter, FPdfFilter, FBaseName;
    bool FPicture = false;
    bool FAsPdf = false;
    std::optional<dsc::TPageSet> FPages;
    TPagesBox* FBox = nullptr;
};

void WritePicture(const QString& name, const platform::TBitmap& page, int dpi) {
    QImage image = page.Image().convertToFormat(QImage::Format_RGB888);
    const int perMetre = int(std::lround(dpi / 0.0254));
    image.setDotsPerMeterX(perMetre);
    image.setDotsPerMeterY(perMetre);
    // Coded in memory first: Qt's buffered writes lose a write cut short by a full disk.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        throw platform::Exception(CannotWrite(name, writer.errorString()));
    WriteWhole(name, [&](QSaveFile& out) {
        WriteBytes(out.handle(), std::string_view(png.constData(), std::size_t(png.size())),
                   QFile::encodeName(name).toStdString());
    });
}

void WriteDocument(const QString& name, const TPreparedDocument& document,
                   const std::optional<dsc::TPageSet>& pages) {
    WriteWhole(name, [&](QSaveFile& out) {
        WriteDocumentPages(document, pages, out.handle(), QFile::encodeName(name).toStdString());
    });
}

// The library's PDF writer writes into a private folder in a confined process; the PDF is
// then copied beside `name` and renamed into place.
void WritePdfFile(const QString& name, const TPreparedDocument& document,
                  const std::optional<dsc::TPageSet>& pages) {
    const TPdfOutput pdf =
        WritePdf(document, pages, std::filesystem::path(ProcessTempDir()).parent_path().string());
    const TPreparedDocument written(pdf.Path(), ProcessTempDir());
    WriteDocument(name, written, std::nullopt);
}

} // namespace

void SaveAs(TF_Main& mainWindow, QWidget* parent) {
    platform::RunGuarded([&mainWindow, parent] {
        if (mainWindow.PsFile().empty()) {
            platform::ShowMessageBox("There is nothing to save: no file is open.");
            return;
        }
        const TPreparedDocument document(mainWindow.PsFile(), ProcessTempDir());
        const TGhostScript& gs = *mainWindow.GhostScript;
        // The page shown now, whatever the run does while the dialog is open.
        const int current = gs.CurrentPage;
        const std::optional<platform::TBitmap> page =
            current > 0 ? gs.GetPage(current) : std::nullopt;
        const int dpi = gs.Resolution();
        TSaveDialog dialog(parent, document, ChoiceAfterRun(document, mainWindow), current,
                           page.has_value(), dpi);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        const QString name = dialog.selectedFiles().constFirst();
        if (dialog.Picture())
            WritePicture(name, *page, dpi);
        else if (dialog.AsPdf())
            WritePdfFile(name, document, dialog.Pages());
        else
            WriteDocument(name, document, dialog.Pages());
    });
}

// In the viewer the key is the page menu's entry's.
void InstallSaveAs(TF_Main& mainWindow, TF_View& view) {
    auto* save = new QShortcut(QKeySequence::Save, &mainWindow);
    QObject::connect(save, &QShortcut::activated, &mainWindow,
                     [&mainWindow] { SaveAs(mainWindow, &mainWindow); });
    QObject::connect(view.PageMenu->SaveAs, &QAction::triggered, &view,
                     [&mainWindow, &view] { SaveAs(mainWindow, &view); });
}
