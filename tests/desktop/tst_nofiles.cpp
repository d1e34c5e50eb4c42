// Using the program writes nothing into the user's home: the open dialog's own settings
// (history, last folder, view) go to the program's private folder and vanish with it.
// The test runs with a fresh, empty home of its own, set before the application starts.
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Windows.h"

#include "app/Main.h"
#include "app/PrivateSettings.h"
#include "component/TempDir.h"

#include <QFileDialog>
#include <QTemporaryDir>

#include <memory>
#include <optional>

using namespace testsupport;

namespace {

QTemporaryDir* Home = nullptr;
QString Settings;

// The completion list, when it came up while the name was typed, would take the click on
// Open, as it does for a person; here the name is what counts.
void CloseCompletionList() {
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->hide();
}

} // namespace

class TestNoFiles : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QuietPlatformWarnings(); }

    void dialogLeavesHomeEmpty() {
        QTemporaryDir files;
        QVERIFY(files.isValid());
        const QString file = files.filePath("three.ps");
        WriteFile(file, PostScript(ThreePages()));
        QVERIFY(EntriesBelow(Home->path()).isEmpty());
        {
            auto main = std::make_unique<TF_Main>();
            main->show();
            DialogWatch watch;
            bool typed = false, cancelled = false;
            watch.Expect(PickFile(file, &typed, CloseCompletionList));
            watch.Expect(CancelFileDialog(&cancelled));
            main->Button1Click();
            WaitForRunEnd(*main);
            QVERIFY(typed);
            QVERIFY2(main->Finished(), qPrintable(watch.Unexpected().join("; ")));
            main->Button1Click();
            QVERIFY(cancelled);
            QVERIFY(watch.Unexpected().isEmpty());
        }
        QCoreApplication::processEvents();
        QCOMPARE(EntriesBelow(Home->path()), QStringList());
        // The dialog did keep its state, where it does no harm.
        QVERIFY(!EntriesBelow(Settings).isEmpty());
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home, runtime;
    if (!home.isValid() || !runtime.isValid())
        qFatal("no temporary folder");
    Home = &home;
    qputenv("HOME", QFile::encodeName(home.path()));
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        qunsetenv(name);
    // Where a desktop session has it; Qt would otherwise make one of its own under /tmp.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // As the program starts: its private folder, and Qt's settings in it.
    Settings = QFile::decodeName(QByteArray::fromStdString(ProcessTempDir() + "/settings"));
    KeepSettingsIn(Settings);
    QApplication app(argc, argv);
    TestNoFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_nofiles.moc"
