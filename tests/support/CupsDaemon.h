#pragma once
// A print service (CUPS) of the test's own: cupsd in the foreground with a private
// configuration, spool, cache and log folder and a socket of its own, its queues printing
// through a small backend that writes each job whole into a file. Point libcups at it with
// CUPS_SERVER=Socket(). It is stopped when this goes.
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace testsupport {

struct TestPrinter {
    QString Name;
    QString Info;
    bool Default = false;
    bool Accepting = true; // false: the service refuses its jobs
    bool Fails = false;    // true: its backend fails every job, which the service aborts
};

class CupsDaemon {
  public:
    // Starts the service with these queues, listening on `socket` (none: one in a folder of
    // its own); Failure() says when it could not.
    explicit CupsDaemon(const QList<TestPrinter>& printers, const QString& socket = {});
    ~CupsDaemon();
    CupsDaemon(const CupsDaemon&) = delete;
    CupsDaemon& operator=(const CupsDaemon&) = delete;

    // Why the service did not start; empty when it runs.
    const QString& Failure() const { return FFailure; }
    // The socket it listens on, for CUPS_SERVER.
    QString Socket() const;
    // A name for a socket of this process's own, short enough for one.
    static QString FreshSocketName();
    // Job `id`'s bytes once the backend has written them all; waits for them while
    // processing the window messages, at most `timeoutMs`.
    std::optional<QByteArray> WaitForJob(int id, int timeoutMs = 60000) const;
    // The copies the service asked the backend for in job `id`; 0 when it is not there.
    int Copies(int id) const;
    // The numbers of the jobs written so far.
    QList<int> Jobs() const;

  private:
    QString Path(const QString& name) const { return FDir.filePath(name); }
    void Start(const QList<TestPrinter>& printers);

    QTemporaryDir FDir;
    std::unique_ptr<QProcess> FDaemon;
    QString FSocket;
    QString FFailure;
};

} // namespace testsupport
