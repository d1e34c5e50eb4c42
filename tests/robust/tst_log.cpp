// Console text into M_Log, as the fuzzer over AppendLog found it could go wrong: the log's
// lines are the console's lines, one per line feed and no others, whatever the text holds
// and however the library cuts it into transfers; bytes that are not UTF-8 are the Latin-1
// characters they are, and a run's text ends with the run.
#include "app/Log.h"
#include "app/Main.h"
#include "app/Pane.h"
#include "support/Windows.h"

#include "support/Files.h"

#include <QTemporaryDir>

#include <memory>

using Transfers = QList<QByteArray>;

class TestLog : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TF_Main> FMain;

  private slots:
    void initTestCase() {
        testsupport::QuietPlatformWarnings();
        FMain = std::make_unique<TF_Main>();
    }
    void cleanupTestCase() { FMain.reset(); }

    void linesAsSent_data() {
        QTest::addColumn<Transfers>("transfers");
        QTest::addColumn<QStringList>("lines");
        const QString replacement(QChar::ReplacementCharacter);
        QTest::newRow("two-byte character cut between transfers")
            << Transfers{"D\xd2", "\xac"
                                  "B\n"}
            << QStringList{QString::fromUtf8("D\xd2\xac"
                                             "B"),
                           ""};
        QTest::newRow("four-byte character cut in three")
            << Transfers{"a\xf0\x9f", "\x98",
                         "\x80"
                         "b"}
            << QStringList{QString::fromUtf8("a\xf0\x9f\x98\x80"
                                             "b")};
        // A lead byte whose character never comes is the Latin-1 letter it is.
        QTest::newRow("unfinished character, then a line feed")
            << Transfers{"x\xce", "\n", "y"} << QStringList{"x\u00ce", "y"};
        QTest::newRow("Latin-1") << Transfers{"caf\xe9\n"} << QStringList{"caf\u00e9", ""};
        QTest::newRow("Latin-1 letter cut from the next transfer")
            << Transfers{"caf\xe9", " au lait"} << QStringList{"caf\u00e9 au lait"};
        QTest::newRow("UTF-8 and Latin-1 in one line")
            << Transfers{"caf\xc3\xa9 na\xefve"} << QStringList{"caf\u00e9 na\u00efve"};
        QTest::newRow("UTF-8 three-byte character")
            << Transfers{"5 \xe2\x82\xac"} << QStringList{"5 \u20ac"};
        QTest::newRow("overlong encoding") << Transfers{"\xc0\xaf"} << QStringList{"\u00c0\u00af"};
        QTest::newRow("encoded surrogate")
            << Transfers{"\xed\xa0\x80"} << QStringList{"\u00ed\u00a0\u0080"};
        QTest::newRow("past U+10FFFF")
            << Transfers{"\xf4\x90\x80\x80"} << QStringList{"\u00f4\u0090\u0080\u0080"};
        QTest::newRow("lone continuation byte")
            << Transfers{"a\x80\xbf"} << QStringList{"a\u0080\u00bf"};
        QTest::newRow("replacement character as sent")
            << Transfers{"\xef\xbf", "\xbd"} << QStringList{replacement};
        QTest::newRow("carriage return stays in its line")
            << Transfers{"a\rb\n"} << QStringList{"a\u240Db", ""};
        QTest::newRow("carriage return and line feed")
            << Transfers{"a\r\nb"} << QStringList{"a\u240D", "b"};
        QTest::newRow("paragraph separator") << Transfers{"a\xe2\x80\xa9"
                                                          "b"}
                                             << QStringList{"a" + replacement + "b"};
        QTest::newRow("line separator") << Transfers{"a\xe2\x80\xa8"
                                                     "b"}
                                        << QStringList{"a" + replacement + "b"};
        QTest::newRow("the text control's frame marks")
            << Transfers{"\xef\xb7\x90x\xef\xb7\x91"}
            << QStringList{replacement + "x" + replacement};
        QTest::newRow("zero byte")
            << Transfers{QByteArray("a\0b\n", 4)} << QStringList{QString("a") + QChar(0) + "b", ""};
        QTest::newRow("markup") << Transfers{"<b>x</b>&amp;\n"} << QStringList{"<b>x</b>&amp;", ""};
    }

    void linesAsSent() {
        QFETCH(Transfers, transfers);
        QFETCH(QStringList, lines);
        FMain->M_Log->Clear();
        for (const QByteArray& transfer : transfers)
            AppendLog(transfer.toStdString());
        QCOMPARE(testsupport::Lines(FMain->M_Log), lines);
    }

    // The end of a run shows what its text left unfinished; only transfers of one run
    // complete each other's characters.
    void runEnd_data() {
        QTest::addColumn<Transfers>("firstRun");
        QTest::addColumn<Transfers>("secondRun");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("cut character at the end of the run")
            << Transfers{"ab\xe2\x82"}
            << Transfers{"\xac"
                         "cd"}
            << QStringList{"ab\u00e2\u0082\u00accd"};
        QTest::newRow("Latin-1 letter at the end of the run")
            << Transfers{"caf\xe9"} << Transfers{"\n"} << QStringList{"caf\u00e9", ""};
        QTest::newRow("whole character at the end of the run")
            << Transfers{"\xe2\x82", "\xac"} << Transfers{"x"} << QStringList{"\u20acx"};
        QTest::newRow("nothing left over")
            << Transfers{"ab\n"} << Transfers{"cd"} << QStringList{"ab", "cd"};
    }

    void runEnd() {
        QFETCH(Transfers, firstRun);
        QFETCH(Transfers, secondRun);
        QFETCH(QStringList, lines);
        FMain->M_Log->Clear();
        for (const QByteArray& transfer : firstRun)
            AppendLog(transfer.toStdString());
        EndLogRun();
        for (const QByteArray& transfer : secondRun)
            AppendLog(transfer.toStdString());
        EndLogRun();
        QCOMPARE(testsupport::Lines(FMain->M_Log), lines);
    }

    // A document's own print, through the real interpreter: Latin-1 text as written, and a
    // character the document leaves unfinished at its end stays in this run's text.
    void documentText() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath("print.ps");
        testsupport::WriteFile(file, "%!PS\n(caf\\351\\n) print (end:\\342\\202) print flush\n");
        FMain->M_Log->Clear();
        FMain->OpenFile(testsupport::Local(file));
        testsupport::WaitForRunEnd(*FMain);
        const QStringList lines = testsupport::Lines(FMain->M_Log);
        QVERIFY2(lines.contains("caf\u00e9"), qPrintable(lines.join('|')));
        QCOMPARE(lines.last(), QString("end:\u00e2\u0082"));
    }
};

PSV_APP_TEST_MAIN(TestLog)

#include "tst_log.moc"
