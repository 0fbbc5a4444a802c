#include "TFirmwareStorage.h"

#include <QTest>

class TestFirmwareScriptReply : public QObject
{
    Q_OBJECT

private slots:
    void match_data();
    void match();
    void bytesBeforeTheCall_data();
    void bytesBeforeTheCall();
};

void TestFirmwareScriptReply::match_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("url");

    QTest::newRow("plain") << QByteArray("finishLatestFWDetection(\"1.2.3\", \"http://fw.invalid/k_1.2.3.zlm\");")
                           << true << "1.2.3"
                           << "http://fw.invalid/k_1.2.3.zlm";
    QTest::newRow("no space, text after") << QByteArray("finishLatestFWDetection(\"4.0\",\"u\")\nmore") << true << "4.0"
                                          << "u";
    QTest::newRow("line break before the URL")
        << QByteArray("finishLatestFWDetection(\"4.0\",\n\t\"u\")") << true << "4.0"
        << "u";
    QTest::newRow("URL runs to the last quote and parenthesis")
        << QByteArray("finishLatestFWDetection(\"2\", \"a\")\"b\")c") << true << "2"
        << "a\")\"b";
    // The captures are read as UTF-8, not byte by byte.
    QTest::newRow("URL in UTF-8") << QByteArray("finishLatestFWDetection(\"1.0\", \"http://h/gr\xc3\xbc\xc3\x9f.zlm\")")
                                  << true << "1.0" << QStringLiteral("http://h/gr\u00fc\u00df.zlm");
    QTest::newRow("leading space") << QByteArray(" finishLatestFWDetection(\"1.0\", \"u\")") << false << ""
                                   << "";
    QTest::newRow("empty version") << QByteArray("finishLatestFWDetection(\"\", \"u\")") << false << ""
                                   << "";
    QTest::newRow("empty URL") << QByteArray("finishLatestFWDetection(\"1.0\", \"\")") << false << ""
                               << "";
    QTest::newRow("letter in version") << QByteArray("finishLatestFWDetection(\"1.0b\", \"u\")") << false << ""
                                       << "";
    QTest::newRow("case differs") << QByteArray("FinishLatestFWDetection(\"1.0\", \"u\")") << false << ""
                                  << "";
    QTest::newRow("no closing parenthesis") << QByteArray("finishLatestFWDetection(\"1.0\", \"u\"") << false << ""
                                            << "";
}

void TestFirmwareScriptReply::match()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, matches);
    const std::optional<TFirmwareStorage::TLatestFirmware> latest = TFirmwareStorage::matchScriptReply(body);
    QCOMPARE(latest.has_value(), matches);
    if (!matches)
        return;
    QTEST(latest->version, "version");
    QTEST(latest->url, "url");
}

// Whatever stands before the call, even bytes that decoding would drop or that look like
// nothing on screen, makes the reply something else than the storage's script.
void TestFirmwareScriptReply::bytesBeforeTheCall_data()
{
    QTest::addColumn<QByteArray>("prefix");

    QTest::newRow("UTF-8 byte-order mark") << QByteArray("\xef\xbb\xbf");
    QTest::newRow("two byte-order marks") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf");
    QTest::newRow("UTF-16 byte-order mark") << QByteArray("\xff\xfe");
    QTest::newRow("byte-order mark cut short") << QByteArray("\xef\xbb");
    QTest::newRow("zero-width space") << QByteArray("\xe2\x80\x8b");
    QTest::newRow("no-break space") << QByteArray("\xc2\xa0");
    QTest::newRow("NUL") << QByteArray(1, '\0');
    QTest::newRow("line break") << QByteArray("\r\n");
    QTest::newRow("stray continuation byte") << QByteArray("\x80");
}

void TestFirmwareScriptReply::bytesBeforeTheCall()
{
    QFETCH(QByteArray, prefix);
    const QByteArray call("finishLatestFWDetection(\"1.0\", \"http://h/k_1.0.zlm\")");
    QVERIFY(TFirmwareStorage::matchScriptReply(call).has_value());
    QVERIFY(!TFirmwareStorage::matchScriptReply(prefix + call).has_value());
}

QTEST_APPLESS_MAIN(TestFirmwareScriptReply)
#include "tst_FirmwareScriptReply.moc"
