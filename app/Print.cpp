/*
 * Asks for printer, copies and pages in a modal dialog, writes the chosen pages to an unlinked
 * temporary file and sends that file as a print job. Print does this up to the finished file and
 * stops early when no file is open, the printer list has an error or the dialog is cancelled.
 * TPrintJob then takes over the file and lives on after Print returns: it submits, waits on the
 * clock, asks for the state and repeats. The calls to the service run on a worker thread, one at a
 * time, and their answers come back through Qt's event loop.
 */
#include "Print.h"

#include "Main.h"
#include "PageMenu.h"
#include "PagesBox.h"
#include "View.h"
#include "component/DocumentPages.h"
#include "component/TempDir.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/Exception.h"
#include "print/PrintService.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;

// How often the job's state is asked while it is not done.
constexpr platform::TClock::TDuration PollEvery = 1000ms;

// Printer, Copies and Pages are read after exec has returned Accepted; until then FChosen is
// empty, which would read as all pages.
class TPrintDialog : public QDialog {
  public:
    TPrintDialog(QWidget* parent, const print::TPrinters& printers, const TPageChoice& choice,
                 int current, int count)
        : QDialog(parent), FCount(count) {
        setObjectName("PD");
        setWindowTitle("Print");
        FPrinter = new QComboBox(this);
        FPrinter->setObjectName("CB_Printer");
        for (const print::TPrinter& printer : printers.List) {
            const QString name = QString::fromStdString(printer.Name);
            const QString info = QString::fromStdString(printer.Info);
            // The label may carry the description, as in "lp1 (Office)", so the bare name goes
            // along as item data, and Printer() reads that.
            FPrinter->addItem(info.isEmpty() || info == name ? name : name + " (" + info + ")",
                              name);
        }
        // A negative Default selects the first printer in the list.
        FPrinter->setCurrentIndex(std::max(printers.Default, 0));
        FCopies = new QSpinBox(this);
        FCopies->setObjectName("SE_Copies");
        FCopies->setRange(1, 999);
        FPages = new TPagesBox(this, choice, current);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->setObjectName("buttonBox");
        QPushButton* print = buttons->button(QDialogButtonBox::Ok);
        print->setText("Print");
        print->setDefault(true);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

        auto* form = new QFormLayout;
        form->addRow("Printer:", FPrinter);
        form->addRow("Copies:", FCopies);
        auto* column = new QVBoxLayout(this);
        column->addLayout(form);
        column->addWidget(FPages);
        column->addWidget(buttons);
        FPrinter->setFocus();
    }

    std::string Printer() const { return FPrinter->currentData().toString().toStdString(); }
    int Copies() const { return FCopies->value(); }
    // The pages asked for; none for all of them.
    const std::optional<dsc::TPageSet>& Pages() const { return FChosen; }

    // A page text that does not parse against FCount pages leaves the dialog open for correction,
    // with FChosen unchanged.
    void accept() override {
        const dsc::TPageSetText read = FPages->Chosen(FCount);
        if (!read.error.empty()) {
            QMessageBox::warning(this, windowTitle(), QString::fromStdString(read.error));
            return;
        }
        FChosen = read.set;
        QDialog::accept();
    }

  private:
    int FCount;
    QComboBox* FPrinter;
    QSpinBox* FCopies;
    TPagesBox* FPages;
    std::optional<dsc::TPageSet> FChosen;
};

// A file of the private folder that is gone from it at once: a run's end empties the
// folder, and nothing is left behind whatever happens to the job.
class TJobFile {
  public:
    TJobFile() {
        std::string name = ProcessTempDir() + "/print-XXXXXX";
        // mkostemp writes the real name over the X's in `name`, which the unlink below needs. The
        // descriptor is then the only way to the data, and O_CLOEXEC keeps it out of programs the
        // process starts.
        FFd = ::mkostemp(name.data(), O_CLOEXEC);
        if (FFd < 0)
            throw platform::Exception("The print job could not be written in " + ProcessTempDir() +
                                      ": " + std::strerror(errno) + ".");
        ::unlink(name.c_str());
    }
    ~TJobFile() {
        if (FFd >= 0)
            ::close(FFd);
    }
    // The source is left with -1, so its destructor does not close the descriptor the new object
    // now owns.
    TJobFile(TJobFile&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    TJobFile& operator=(TJobFile&&) = delete;
    int Fd() const { return FFd; }

  private:
    int FFd = -1;
};

// The words follow the job's name and a colon in Polled. Unknown leaves the switch for the last
// line, as would a value outside the enumeration.
QString StateText(print::TJobState state) {
    switch (state) {
    case print::TJobState::Pending:
        return "waiting";
    case print::TJobState::Held:
        return "held";
    case print::TJobState::Processing:
        return "printing";
    case print::TJobState::Stopped:
        return "stopped";
    case print::TJobState::Canceled:
        return "cancelled";
    case print::TJobState::Aborted:
        return "aborted";
    case print::TJobState::Completed:
        return "printed";
    case print::TJobState::Unknown:
        break;
    }
    return "its state is not known";
}

// One job: sent to the service, then its state asked until it is done, each on a thread
// of its own, each answer shown in the viewer's status line on the window thread.
class TPrintJob : public QObject {
  public:
    TPrintJob(QObject* owner, TF_View& view, platform::TClock& clock, print::TJobRequest request,
              TJobFile file)
        : QObject(owner), FView(&view), FClock(clock), FRequest(std::move(request)),
          FFile(std::move(file)) {
        Show("Printing on " + Name() + ": sending the job.");
        // The worker gets its own copy of the request but only the number of the descriptor, so
        // FFile must stay open until the thread has ended.
        OffThread([request = FRequest, fd = FFile.Fd()] { return print::SubmitFile(request, fd); },
                  [this](const print::TSubmitted& sent) { Submitted(sent); });
    }
    // Waits for a call still under way, which can hold up the window thread. The members go after
    // this body, so FFile closes only once the worker is done with it; destroying a joinable
    // std::thread would end the program.
    ~TPrintJob() override {
        if (FThread.joinable())
            FThread.join();
    }

  private:
    QString Name() const { return QString::fromStdString(FRequest.Printer); }

    void Show(const QString& text) {
        if (FView)
            FView->ShowStatus(text);
    }

    // Runs `work` on a thread of its own and hands its answer to `then` on this one.
    template <typename TWork, typename TThen> void OffThread(TWork work, TThen then) {
        // The earlier worker has to be joined before FThread is assigned again, or std::thread
        // terminates the program. The wait is short here: the next call starts only after the
        // earlier answer was handled, and posting that answer was the worker's last step.
        if (FThread.joinable())
            FThread.join();
        // The worker uses `this` just as the address for the queued call and leaves the members
        // alone. Qt drops a queued call whose receiver is destroyed first, so `then` does not run
        // on a dead job.
        FThread = std::thread([this, work = std::move(work), then = std::move(then)] {
            auto answer = work();
            QMetaObject::invokeMethod(
                this, [then, answer = std::move(answer)] { then(answer); }, Qt::QueuedConnection);
        });
    }

    void Submitted(const print::TSubmitted& sent) {
        if (sent.Id <= 0) {
            Show(QString::fromStdString(sent.Error));
            // Deletion waits for the event loop because this runs inside a call made on the job
            // itself.
            deleteLater();
            return;
        }
        FId = sent.Id;
        Show(JobName() + ": sent.");
        PollLater();
    }

    // Each answer sets the next alarm, so a slow service delays the following question rather than
    // piling up threads: an answer that takes 3 s is followed by a question about 1 s later.
    void PollLater() {
        FAlarm = FClock.After(PollEvery, [this] {
            OffThread(
                [printer = FRequest.Printer, id = FId] { return print::JobStatus(printer, id); },
                [this](const print::TJobStatus& status) { Polled(status); });
        });
    }

    // Job 7 on lp1, stopped with the message "no paper", shows as "Print job 7 on lp1: stopped (no
    // paper)."; a completed job shows no message. An unknown state ends the polling just as a
    // final one does.
    void Polled(const print::TJobStatus& status) {
        QString text = JobName() + ": " + StateText(status.State);
        if (!status.Message.empty() && status.State != print::TJobState::Completed)
            text += " (" + QString::fromStdString(status.Message) + ")";
        Show(text + ".");
        if (print::IsFinal(status.State) || status.State == print::TJobState::Unknown) {
            deleteLater();
            return;
        }
        PollLater();
    }

    QString JobName() const { return "Print job " + QString::number(FId) + " on " + Name(); }

    // Becomes null when the view is destroyed; the job then goes on without showing anything.
    QPointer<TF_View> FView;
    platform::TClock& FClock;
    print::TJobRequest FRequest;
    TJobFile FFile;
    int FId = 0;
    std::thread FThread;
    std::unique_ptr<platform::TClock::TAlarm> FAlarm;
};

} // namespace

void Print(TF_Main& mainWindow, QWidget* parent, platform::TClock& clock) {
    // The work runs inside RunGuarded because creating the job file can throw.
    platform::RunGuarded([&mainWindow, parent, &clock] {
        if (mainWindow.PsFile().empty()) {
            platform::ShowMessageBox("There is nothing to print: no file is open.");
            return;
        }
        const print::TPrinters printers = print::ListPrinters();
        if (!printers.Error.empty()) {
            platform::ShowMessageBox(printers.Error);
            return;
        }
        const TPreparedDocument document(mainWindow.PsFile(), ProcessTempDir());
        const TDocumentFacts& facts = document.Facts();
        TPrintDialog dialog(parent, printers, ChoiceAfterRun(document, mainWindow),
                            mainWindow.GhostScript->CurrentPage, int(facts.Structure.pages.size()));
        if (dialog.exec() != QDialog::Accepted)
            return;
        TJobFile file;
        // The pages are all written before the job exists, so the worker never sends a
        // half-written file, and `document` may go away when this function returns.
        WriteDocumentPages(document, dialog.Pages(), file.Fd(), "for the print job");
        const QString title =
            QFileInfo(QFile::decodeName(QByteArray::fromStdString(document.File()))).fileName();
        print::TJobRequest request{dialog.Printer(), title.toStdString(),
                                   facts.Kind == TDocumentKind::Pdf ? "application/pdf"
                                                                    : "application/postscript",
                                   dialog.Copies()};
        // The main window owns the job, which otherwise deletes itself when it is done or refused.
        // F_View must exist here, whichever window is the dialog's parent.
        new TPrintJob(&mainWindow, *F_View, clock, std::move(request), std::move(file));
    });
}

void InstallPrint(TF_Main& mainWindow, TF_View& view, platform::TClock& clock) {
    auto* keys = new QShortcut(QKeySequence::Print, &mainWindow);
    QObject::connect(keys, &QShortcut::activated, &mainWindow,
                     [&mainWindow, &clock] { Print(mainWindow, &mainWindow, clock); });
    // With `view` as the context object, the connection ends when the view is destroyed, before
    // the captured reference could be used.
    QObject::connect(view.PageMenu->Print, &QAction::triggered, &view,
                     [&mainWindow, &view, &clock] { Print(mainWindow, &view, clock); });
}
