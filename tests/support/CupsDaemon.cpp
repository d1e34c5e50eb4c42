/*
 * Runs a private cupsd for a test and hands back what its queues print. Start lays out a folder
 * tree, writes the backend script and three configuration files into it, launches the daemon and
 * waits until its socket accepts a connection. From then on the file system is the only channel
 * for results: the backend drops job and copies files into the jobs folder, and WaitForJob, Copies
 * and Jobs read them there. When starting fails, FFailure holds the reason and FDaemon stays
 * empty, which the destructor relies on.
 */
#include "CupsDaemon.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Writes each job whole under a name of its own: the test sees a job only once it is all
// there. A backend of mode 0700 runs as the service's own user, root included.
const char* const Backend = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct psvjob "Unknown" "Test jobs"'; exit 0; fi
dir=${DEVICE_URI#psvjob:}
if [ "$dir" = fail ]; then echo 'ERROR: the test printer fails every job' >&2; exit 1; fi
if [ -n "$6" ]; then cat "$6"; else cat; fi >"$dir/job-$1.part" || exit 1
echo "$4" >"$dir/copies-$1"
mv "$dir/job-$1.part" "$dir/job-$1"
)";

// A short write counts as failure. The mode is set last, once the content has been handed over.
bool WriteText(const QString& path, const QByteArray& text,
               QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() &&
           file.setPermissions(mode);
}

// Probes by connecting and hanging up at once. A socket file alone would prove nothing, since it
// can outlast the process that made it.
bool Answers(const QString& socketPath) {
    const QByteArray name = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A name that just fills the array is refused as well, which leaves a zero byte at the end of
    // the cleared address.
    if (std::size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The system folders are a second try, as an ordinary user's search path often leaves them out.
QString Executable(const QString& name) {
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"}) : found;
}

} // namespace

// FDir is declared before FSocket and so is built first; the default socket name depends on that
// order.
CupsDaemon::CupsDaemon(const QList<TestPrinter>& printers, const QString& socket)
    // Short: a socket's name has room for some hundred bytes only.
    : FDir("/tmp/psvcups-XXXXXX"), FSocket(socket.isEmpty() ? FDir.filePath("sock") : socket) {
    Start(printers);
}

void CupsDaemon::Start(const QList<TestPrinter>& printers) {
    const QString cupsd = Executable("cupsd");
    // Where Debian keeps the helper the service starts backends through.
    const QString exec = "/usr/lib/cups/daemon/cups-exec";
    if (cupsd.isEmpty() || !QFile::exists(exec)) {
        FFailure = "the CUPS daemon is not installed (Debian's cups-daemon)";
        return;
    }
    if (!FDir.isValid()) {
        FFailure = "no folder for the print service";
        return;
    }
    QDir root(FDir.path());
    for (const char* folder : {"conf", "bin/backend", "bin/daemon", "bin/filter", "spool", "cache",
                               "state", "log", "jobs"})
        root.mkpath(folder);
    // ServerBin points into the private tree, so the helper has to be there beside the backend.
    QFile::copy(exec, Path("bin/daemon/cups-exec"));
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    WriteText(Path("bin/backend/psvjob"), Backend, owner);

    QByteArray files;
    const auto set = [&files](const char* key, const QString& value) {
        files += QByteArray(key) + ' ' + QFile::encodeName(value) + '\n';
    };
    set("ServerRoot", Path("conf"));
    set("ServerBin", Path("bin"));
    set("RequestRoot", Path("spool"));
    set("TempDir", Path("spool"));
    set("CacheDir", Path("cache"));
    set("StateDir", Path("state"));
    set("Printcap", Path("state/printcap"));
    set("ErrorLog", Path("log/error_log"));
    set("AccessLog", Path("log/access_log"));
    set("PageLog", Path("log/page_log"));
    const QByteArray daemon = "Listen " + QFile::encodeName(Socket()) +
                              "\nBrowsing No\nWebInterface No\nLogLevel info\n"
                              "<Location />\nOrder allow,deny\nAllow all\n</Location>\n";
    QByteArray queues;
    for (const TestPrinter& printer : printers) {
        const QByteArray tag = printer.Default ? "DefaultPrinter" : "Printer";
        // The device address carries the backend's target: "psvjob:" and the jobs folder, or
        // "psvjob:fail", on which the script exits with 1. With abort-job such a job is dropped
        // and the queue goes on to the next one.
        queues += "<" + tag + " " + printer.Name.toUtf8() + ">\nInfo " + printer.Info.toUtf8() +
                  "\nDeviceURI psvjob:" +
                  (printer.Fails ? QByteArray("fail") : QFile::encodeName(Path("jobs"))) +
                  "\nState Idle\nAccepting " + (printer.Accepting ? "Yes" : "No") +
                  "\nErrorPolicy abort-job\nShared No\n</" + tag + ">\n";
    }
    WriteText(Path("conf/cups-files.conf"), files);
    WriteText(Path("conf/cupsd.conf"), daemon);
    WriteText(Path("conf/printers.conf"), queues);

    FDaemon = std::make_unique<QProcess>();
    // Puts error output into the same stream, so that the readAll below picks up both for the
    // failure message.
    FDaemon->setProcessChannelMode(QProcess::MergedChannels);
    // A test that crashes takes its service with it.
    FDaemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    FDaemon->start(cupsd,
                   {"-f", "-c", Path("conf/cupsd.conf"), "-s", Path("conf/cups-files.conf")});
    const QDeadlineTimer deadline(30000);
    while (!Answers(Socket())) {
        // Gives up early if the process has ended, otherwise after 30 seconds.
        if (FDaemon->state() == QProcess::NotRunning || deadline.hasExpired()) {
            FDaemon->waitForFinished(100);
            QFile log(Path("log/error_log"));
            log.open(QIODevice::ReadOnly);
            FFailure = "cupsd did not start: " + QString::fromLocal8Bit(FDaemon->readAll()) +
                       QString::fromLocal8Bit(log.readAll().right(2000));
            // Destroying the QProcess also kills a daemon that is still running but never
            // answered. The log was read before this.
            FDaemon.reset();
            return;
        }
        // Serves as the pause between probes, and is cut short if the daemon exits.
        FDaemon->waitForFinished(20);
    }
}

CupsDaemon::~CupsDaemon() {
    if (!FDaemon)
        return;
    FDaemon->terminate();
    // Up to 30 seconds for an orderly end before it is killed; the second wait collects the killed
    // process.
    if (!FDaemon->waitForFinished(30000)) {
        FDaemon->kill();
        FDaemon->waitForFinished();
    }
}

QString CupsDaemon::Socket() const {
    return FSocket;
}

QString CupsDaemon::FreshSocketName() {
    return "/tmp/psvcups-" + QString::number(::getpid()) + ".sock";
}

// The name appears through a rename after the last byte is written, so existence alone means the
// job is complete. The copies file is written before that rename, so Copies can be called as soon
// as this returns a job.
std::optional<QByteArray> CupsDaemon::WaitForJob(int id, int timeoutMs) const {
    const QString name = Path("jobs/job-" + QString::number(id));
    const QDeadlineTimer deadline(timeoutMs);
    while (!QFile::exists(name)) {
        if (deadline.hasExpired())
            return std::nullopt;
        // Keeps the test's own event loop turning, since the code that prints may need it to get
        // the job out.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

int CupsDaemon::Copies(int id) const {
    QFile file(Path("jobs/copies-" + QString::number(id)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

QList<int> CupsDaemon::Jobs() const {
    QList<int> jobs;
    // The pattern also matches unfinished files: "job-7.part" leaves "7.part", which is no number
    // and is skipped.
    for (const QString& name : QDir(Path("jobs")).entryList({"job-*"}, QDir::Files)) {
        bool number = false;
        const int id = name.mid(4).toInt(&number);
        if (number)
            jobs << id;
    }
    // Sorted as numbers, since by name job 10 would come before job 9.
    std::sort(jobs.begin(), jobs.end());
    return jobs;
}

} // namespace testsupport
