#include "TFirmwareStorage.h"

#include <QTest>

class TestFirmwareScriptReply : public QObject
{
    Q_OBJECT

private slots:
    void match_data();
    void match();
};

void TestFirmwareScriptReply::match_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("url");

    QTest::newRow("plain") << "finishLatestFWDetection(\"1.2.3\", \"http://fw.invalid/k_1.2.3.zlm\");" << true
                           << "1.2.3"
                           << "http://fw.invalid/k_1.2.3.zlm";
    QTest::newRow("no space, text after") << "finishLatestFWDetection(\"4.0\",\"u\")\nmore" << true << "4.0"
                                          << "u";
    QTest::newRow("line break before the URL") << "finishLatestFWDetection(\"4.0\",\n\t\"u\")" << true << "4.0"
                                               << "u";
    QTest::newRow("URL runs to the last quote and parenthesis")
        << "finishLatestFWDetection(\"2\", \"a\")\"b\")c" << true << "2"
        << "a\")\"b";
    QTest::newRow("leading space") << " finishLatestFWDetection(\"1.0\", \"u\")" << false << ""
                                   << "";
    QTest::newRow("leading byte-order mark")
        << QString(QChar(0xFEFF)) + QStringLiteral("finishLatestFWDetection(\"1.0\", \"u\")") << false << ""
        << "";
    QTest::newRow("empty version") << "finishLatestFWDetection(\"\", \"u\")" << false << ""
                                   << "";
    QTest::newRow("empty URL") << "finishLatestFWDetection(\"1.0\", \"\")" << false << ""
                               << "";
    QTest::newRow("letter in version") << "finishLatestFWDetection(\"1.0b\", \"u\")" << false << ""
                                       << "";
    QTest::newRow("case differs") << "FinishLatestFWDetection(\"1.0\", \"u\")" << false << ""
                                  << "";
    QTest::newRow("no closing parenthesis") << "finishLatestFWDetection(\"1.0\", \"u\"" << false << ""
                                            << "";
}

void TestFirmwareScriptReply::match()
{
    QFETCH(QString, body);
    QFETCH(bool, matches);
    const std::optional<TFirmwareStorage::TLatestFirmware> latest = TFirmwareStorage::matchScriptReply(body);
    QCOMPARE(latest.has_value(), matches);
    if (!matches)
        return;
    QTEST(latest->version, "version");
    QTEST(latest->url, "url");
}

QTEST_APPLESS_MAIN(TestFirmwareScriptReply)
#include "tst_FirmwareScriptReply.moc"
