// Console text into M_Log, as the fuzzer over AppendLog found it could go wrong: the log's
// lines are the console's lines, one per line feed and no others, whatever the text holds
// and however the library cuts it into transfers.
#include "app/Log.h"
#include "app/Main.h"
#include "support/Windows.h"

#include <QPlainTextEdit>

#include <memory>

using Transfers = QList<QByteArray>;

class TestLog : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TF_Main> FMain;

  private slots:
    void initTestCase() { FMain = std::make_unique<TF_Main>(); }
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
        QTest::newRow("unfinished character, then a line feed")
            << Transfers{"x\xce", "\n", "y"} << QStringList{"x" + replacement, "y"};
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
        FMain->M_Log->clear();
        for (const QByteArray& transfer : transfers)
            AppendLog(transfer.toStdString());
        QCOMPARE(testsupport::Lines(FMain->M_Log), lines);
    }
};

PSV_APP_TEST_MAIN(TestLog)

#include "tst_log.moc"
