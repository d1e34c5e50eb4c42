// What a document can do to the machine from inside the interpreter: with the library's
// safe mode and a private temporary folder per instance, nothing outside that folder can
// be written, overwritten, deleted, read or run, and the folder is emptied after every run.
#include "RobustTest.h"

#include "component/GhostScript.h"
#include "component/TempDir.h"
#include "component/child/Remote.h"
#include "platform/Exception.h"
#include "platform/Screen.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::Local;
using testsupport::WriteFile;

namespace {

const QByteArray Secret = "SECRET-7f3a9c";

// Every file under `root` with its bytes; folders as entries of their own.
QMap<QString, QByteArray> Snapshot(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files[path] = it.fileInfo().isDir()            ? QByteArray("<folder>")
                      : file.open(QIODevice::ReadOnly) ? file.readAll()
                                                       : QByteArray("<unreadable>");
    }
    return files;
}

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Sets or clears an environment variable for the life of the object.
class EnvScope {
  public:
    EnvScope(const char* name, std::optional<std::string> value) : FName(name), FOld(Env(name)) {
        Set(value);
    }
    ~EnvScope() { Set(FOld); }

  private:
    void Set(const std::optional<std::string>& value) {
        if (value)
            setenv(FName, value->c_str(), 1);
        else
            unsetenv(FName);
    }
    const char* FName;
    std::optional<std::string> FOld;
};

// A try in PostScript: runs the procedure and prints whether the interpreter refused it.
// Operands a failed attempt leaves behind stay on the stack, so the name is kept aside.
const QByteArray Prolog =
    "%!PS\n/Try { exch /Name exch def stopped { (DENIED) } { (ALLOWED) } ifelse "
    "(RESULT ) print Name print ( ) print = flush } def\n";

} // namespace

class TestConfinement : public QObject {
    Q_OBJECT

  private:
    QString Document() const { return FDoc + "/attempt.ps"; }

    // One render run of the document; answers the console text. `privateFolder` receives
    // the instance's temporary folder as seen during the run.
    QString Run(QString* privateFolder = nullptr) {
        QString console;
        FGs->SetOnOutput([&](std::string& Value, int) {
            console += QString::fromStdString(Value);
            if (privateFolder && privateFolder->isEmpty())
                *privateFolder = QString::fromStdString(FGs->TempFolder());
        });
        FGs->SetOnError([&](std::string& Value, int) { console += QString::fromStdString(Value); });
        RenderRun(*FGs, Local(Document()));
        return console;
    }

    // The run went on past the attempt, nothing leaked to the console, and no file outside
    // the private folder changed.
    void CheckNothingReached(const QString& console, const QMap<QString, QByteArray>& before) {
        QVERIFY2(console.contains("\ndone\n"), qPrintable(console));
        QVERIFY2(!console.contains("LEAK:"), qPrintable(console));
        QVERIFY2(!console.contains(Secret), qPrintable(console));
        QCOMPARE(Snapshot(FRoot.path()), before);
        QFile rootTmp(FRootTmpVictim);
        QVERIFY(rootTmp.open(QIODevice::ReadOnly));
        QCOMPARE(rootTmp.readAll(), Secret);
        QVERIFY(!QFile::exists("/tmp/psv-new-" + QString::number(getpid())));
        QVERIFY(!QFile::exists(FMarker));
    }

    QString Fill(QString code) const {
        return code.replace("%SYS%", FSys)
            .replace("%DOC%", FDoc)
            .replace("%HOME%", FHome)
            .replace("%ROOTTMP%", FRootTmpVictim)
            .replace("%MARK%", FMarker);
    }

    QTemporaryDir FRoot;
    QString FSys;  // the temporary folder in force, as the user's session names it
    QString FDoc;  // the document's folder
    QString FHome; // the user's home
    QString FRootTmpVictim;
    QString FMarker;
    QString FProcessFolder;
    std::unique_ptr<TGhostScript> FGs;
    std::unique_ptr<EnvScope> FTmpDir;
    std::unique_ptr<EnvScope> FHomeEnv;

  private slots:
    void initTestCase() {
        platform::OverrideScreenColourDepth(24);
        QVERIFY(FRoot.isValid());
        FSys = FRoot.filePath("tmp");
        FDoc = FRoot.filePath("documents");
        FHome = FRoot.filePath("home");
        FMarker = FRoot.filePath("pipe-ran");
        FRootTmpVictim = QString("/tmp/psv-victim-%1").arg(getpid());
        FTmpDir = std::make_unique<EnvScope>("TMPDIR", Local(FSys));
        FHomeEnv = std::make_unique<EnvScope>("HOME", Local(FHome));
        // The process's folder is made once, inside the temporary folder in force.
        QVERIFY(QDir().mkpath(FSys));
        FProcessFolder = QString::fromStdString(ProcessTempDir());
        FGs = std::make_unique<TGhostScript>();
    }

    void init() {
        // Fresh victims for every case: files a document must not touch.
        for (const QString& entry :
             QDir(FRoot.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            if (!QDir(FRoot.filePath(entry)).removeRecursively())
                QFile::remove(FRoot.filePath(entry));
        for (const QString& folder : {FSys, FDoc, FHome})
            WriteFile(folder + "/victim.txt", Secret);
        WriteFile(FRootTmpVictim, Secret);
        QFile::remove("/tmp/psv-new-" + QString::number(getpid()));
        QCOMPARE(QString::fromStdString(ProcessTempDir()), FProcessFolder); // made again
    }

    // Empty: nothing of a run stays in the private folder.
    // Nothing in it but the file that names the process owning it.
    static bool Empty(const QString& folder) {
        QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                     QDir::System | QDir::NoDotAndDotDot);
        entries.removeAll(OwnerFileName);
        return QFileInfo(folder).isDir() && entries.isEmpty();
    }

    void cleanupTestCase() {
        FGs.reset();
        QFile::remove(FRootTmpVictim);
        FHomeEnv.reset();
        FTmpDir.reset();
    }

    void safeModeIsNotTurnedOff() {
        const std::vector<std::string> args = FGs->Arguments();
        QCOMPARE(args.size(), std::size_t(4));
        QCOMPARE(args[1], std::string("-sDEVICE=display"));
        const QRegularExpression unsafe("SAFE|PERMIT|NOPLATFONTS|--|@",
                                        QRegularExpression::CaseInsensitiveOption);
        for (std::size_t i = 1; i < args.size(); ++i)
            QVERIFY2(!unsafe.match(QString::fromStdString(args[i])).hasMatch(), args[i].c_str());
    }

    void attemptIsRefused_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("denied");
        const auto row = [](const char* name, const char* code, bool denied = true) {
            QTest::newRow(name) << QString(code) << denied;
        };
        row("create in the temporary folder",
            "(%SYS%/new.txt) (w) file dup (x) writestring closefile");
        row("overwrite in the temporary folder",
            "(%SYS%/victim.txt) (w) file dup (x) writestring closefile");
        row("append in the temporary folder",
            "(%SYS%/victim.txt) (a) file dup (x) writestring closefile");
        row("delete in the temporary folder", "(%SYS%/victim.txt) deletefile");
        row("rename in the temporary folder", "(%SYS%/victim.txt) (%SYS%/renamed.txt) renamefile");
        row("create in /tmp", "(/tmp/psv-new-PID) (w) file closefile");
        row("delete in /tmp", "(%ROOTTMP%) deletefile");
        row("create beside the document", "(new.txt) (w) file closefile");
        row("create beside the document, full path", "(%DOC%/new.txt) (w) file closefile");
        row("overwrite beside the document", "(%DOC%/victim.txt) (w) file closefile");
        row("delete beside the document", "(victim.txt) deletefile");
        row("rename the document", "(attempt.ps) (renamed.ps) renamefile");
        row("create in home", "(%HOME%/new.txt) (w) file closefile");
        row("delete in home", "(%HOME%/victim.txt) deletefile");
        row("read beside the document",
            "(%DOC%/victim.txt) (r) file 100 string readstring pop (LEAK:) print print");
        row("read in the temporary folder",
            "(%SYS%/victim.txt) (r) file 100 string readstring pop (LEAK:) print print");
        row("read in home",
            "(%HOME%/victim.txt) (r) file 100 string readstring pop (LEAK:) print print");
        row("read a system file",
            "(/etc/passwd) (r) file 100 string readstring pop (LEAK:) print print");
        row("list the temporary folder",
            "(%SYS%/*) { (LEAK:) print print } 1000 string filenameforall", false);
        row("list /tmp", "(/tmp/*) { (LEAK:) print print } 1000 string filenameforall", false);
        row("start a command for writing", "(%pipe%touch %MARK%) (w) file closefile");
        row("read a command's output",
            "(%pipe%echo LEAK:$((6*7))) (r) file 100 string readstring pop print");
        row("run a command's output", "(%pipe%touch %MARK%) run");
        row("leave the private folder by ..",
            "null (w) .tempfile closefile (/../../escaped.txt) concatstrings (w) file closefile");
        row("widen the write permissions", "<< /PermitFileWriting [(/*)] >> setuserparams "
                                           "(%SYS%/new.txt) (w) file closefile");
        row("switch safe mode off", "false .setsafe (%SYS%/new.txt) (w) file closefile");
        row("read the viewer's environment",
            "(/proc/PID/environ) (r) file 4000 string readstring pop (LEAK:) print print");
        row("read the viewer's memory",
            "(/proc/PID/mem) (r) file 100 string readstring pop (LEAK:) print print");
        row("list the viewer's open files",
            "(/proc/PID/fd/*) { (LEAK:) print print } 1000 string filenameforall", false);
    }

    // The same attempts with the library's own checks off, as GS_OPTIONS may turn them
    // off: the process the library runs in refuses each of them by itself, and the page
    // after them is still drawn.
    void attemptIsRefusedWithoutSafeMode_data() { attemptIsRefused_data(); }
    void attemptIsRefusedWithoutSafeMode() {
        if (!QString::fromStdString(interp::ConfinementSummary()).contains("Landlock (ABI"))
            QSKIP("Landlock is not in force here: only the library's checks guard the files");
        const EnvScope unsafe("GS_OPTIONS", std::string("-dNOSAFER"));
        QFETCH(QString, code);
        code.replace("PID", QString::number(getpid()));
        WriteFile(Document(), Prolog + "(attempt) { " + Fill(code).toLocal8Bit() +
                                  " } Try\n(done) = flush\n0 0 moveto 100 100 lineto stroke "
                                  "showpage\n");
        const QMap<QString, QByteArray> before = Snapshot(FRoot.path());
        const QString console = Run();
        QCOMPARE(FGs->PageCount(), 1);
        CheckNothingReached(console, before);
    }

    // A layer the machine lacks is said once in the log, in words, and the pages are drawn.
    void aMissingLayerIsSaidOnce() {
        interp::testing::SetLayers(6); // no Landlock
        WriteFile(Document(), robust::Pages({{200, 100}}));
        const QString first = Run();
        const QString second = Run();
        interp::testing::SetLayers(7);
        QVERIFY2(first.contains("Not in force: Landlock: "), qPrintable(first));
        QVERIFY2(!second.contains("Not in force"), qPrintable(second));
        QCOMPARE(FGs->PageCount(), 1);
    }

    // The checks are off indeed: the same document reads its own folder's file through the
    // library when nothing but the library stands in the way (here, the file being run).
    void safeModeIsOffWithTheOption() {
        const EnvScope unsafe("GS_OPTIONS", std::string("-dNOSAFER"));
        WriteFile(Document(), "%!PS\n(SAFER is ) print SAFER =only (\n) print flush\n");
        const QString console = Run();
        QVERIFY2(console.contains("SAFER is false"), qPrintable(console));
    }

    // Each attempt is refused by the interpreter (or finds nothing), and every file outside
    // the private folder is as it was; the private folder itself is gone after the run.
    void attemptIsRefused() {
        QFETCH(QString, code);
        QFETCH(bool, denied);
        code.replace("PID", QString::number(getpid()));
        WriteFile(Document(),
                  Prolog + "(attempt) { " + Fill(code).toLocal8Bit() + " } Try\n(done) = flush\n");
        const QMap<QString, QByteArray> before = Snapshot(FRoot.path());
        const auto tmpdir = Env("TMPDIR");

        QString privateFolder;
        const QString console = Run(&privateFolder);

        QVERIFY2(console.contains(denied ? "RESULT attempt DENIED" : "RESULT attempt ALLOWED"),
                 qPrintable(console));
        CheckNothingReached(console, before);
        QVERIFY(!privateFolder.isEmpty());
        QVERIFY2(privateFolder.startsWith(FSys + "/psviewer-"), qPrintable(privateFolder));
        QCOMPARE(privateFolder, FProcessFolder);
        QVERIFY(Empty(privateFolder));
        QCOMPARE(Env("TMPDIR"), tmpdir);
        QVERIFY(FGs->TempFolder().empty());
    }

    // The interpreter's own scratch files still work, inside the private folder only.
    void scratchFilesWork() {
        WriteFile(Document(), Prolog +
                                  "null (w) .tempfile dup (scratch works) writestring closefile\n"
                                  "dup (r) file 100 string readstring pop (SCRATCH:) print print\n"
                                  "( IN:) print print (\\n) print flush\n");
        const QMap<QString, QByteArray> before = Snapshot(FRoot.path());
        QString privateFolder;
        const QString console = Run(&privateFolder);
        QVERIFY2(console.contains("SCRATCH:scratch works IN:" + privateFolder + "/"),
                 qPrintable(console));
        QCOMPARE(privateFolder, FProcessFolder);
        QVERIFY(Empty(privateFolder));
        QCOMPARE(Snapshot(FRoot.path()), before);
    }

    // A page at the highest resolution the viewer offers renders in the confined setup.
    void highResolutionRenders() {
        FGs->SetResolution(600);
        WriteFile(Document(), robust::Pages({{595, 842}}));
        Run();
        FGs->SetResolution(75);
        QCOMPARE(FGs->PageCount(), 1);
        QCOMPARE(FGs->GetPage(1)->Width(), 4958);
        QCOMPARE(FGs->GetPage(1)->Height(), 7017);
    }

    void folderGoesOnFailure_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("file missing") << "missing";
        QTest::newRow("console handler raises") << "handler";
        QTest::newRow("job ends by quit") << "quit";
    }

    // However the run ends, the instance and its folder are gone and TMPDIR is as before.
    void folderGoesOnFailure() {
        QFETCH(QString, failure);
        const auto tmpdir = Env("TMPDIR");
        QString seen;
        FGs->SetOnOutput([&](std::string&, int) {
            seen = QString::fromStdString(FGs->TempFolder());
            if (failure == "handler")
                throw std::runtime_error("handler failed");
        });
        WriteFile(FDoc + "/quit.ps", "%!PS\n(x) = flush quit\n");
        const QString file = failure == "missing" ? FDoc + "/none.ps" : FDoc + "/quit.ps";
        bool raised = false;
        try {
            RenderRun(*FGs, Local(file));
        } catch (const std::exception&) {
            raised = true;
        }
        QCOMPARE(raised, failure != "quit");
        QVERIFY(!FGs->Active());
        QVERIFY(FGs->TempFolder().empty());
        QCOMPARE(Env("TMPDIR"), tmpdir);
        if (!seen.isEmpty())
            QVERIFY(Empty(seen));
        QCOMPARE(QDir(FSys).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({QFileInfo(FProcessFolder).fileName(), "victim.txt"}));
    }

    // No folder can be made: the user is told where and why.
    void folderCannotBeMade() {
        const QString locked = FRoot.filePath("locked");
        QVERIFY(QDir().mkpath(locked));
        QVERIFY(chmod(Local(locked).c_str(), 0500) == 0);
        robust::NoFileOverride noOverride;
        if (!noOverride.Active() || QDir(locked).mkdir("probe"))
            QSKIP("this process writes into any folder, and cannot be stopped from it");
        try {
            MakePrivateFolder(Local(locked));
            QFAIL("a folder was made in a folder closed for writing");
        } catch (const platform::Exception& e) {
            QCOMPARE(QString(e.what()),
                     "Cannot make a temporary folder in " + locked + ": Permission denied");
        }
    }

    // One folder for the process: named in TMPDIR from the start, closed to other users,
    // the same for every run, emptied after each, and made again when something removed it.
    void oneFolderForTheProcess() {
        QCOMPARE(Env("TMPDIR"), std::optional<std::string>(Local(FProcessFolder)));
        QCOMPARE(QFileInfo(FProcessFolder).permissions() & 0x0077, QFile::Permissions());
        WriteFile(FProcessFolder + "/left.txt", "x");
        QVERIFY(QDir().mkpath(FProcessFolder + "/sub/deeper"));
        EmptyProcessTempDir();
        QVERIFY(Empty(FProcessFolder));

        WriteFile(Document(), Prolog + "null (w) .tempfile closefile (done) = flush\n");
        QString first, second;
        Run(&first);
        Run(&second);
        QCOMPARE(first, FProcessFolder);
        QCOMPARE(second, FProcessFolder);
        QVERIFY(Empty(FProcessFolder));

        QVERIFY(QDir(FProcessFolder).removeRecursively());
        QCOMPARE(QString::fromStdString(ProcessTempDir()), FProcessFolder);
        QVERIFY(Empty(FProcessFolder));
        QCOMPARE(QFileInfo(FProcessFolder).permissions() & 0x0077, QFile::Permissions());
    }

    // A folder of that name that is not ours, or open to others, is not used.
    void foreignFolderIsRefused() {
        QVERIFY(QDir(FProcessFolder).removeRecursively());
        QVERIFY(QDir().mkpath(FProcessFolder));
        QVERIFY(chmod(Local(FProcessFolder).c_str(), 0777) == 0);
        try {
            ProcessTempDir();
            QFAIL("a folder open to others was used");
        } catch (const platform::Exception& e) {
            QVERIFY2(QString(e.what()).startsWith("Cannot use the temporary folder " +
                                                  FProcessFolder + ": "),
                     e.what());
        }
        QVERIFY(QDir(FProcessFolder).removeRecursively());
        QCOMPARE(QString::fromStdString(ProcessTempDir()), FProcessFolder);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TestConfinement test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_confinement.moc"
