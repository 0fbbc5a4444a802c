#include "TDeviceListLine.h"

#include <QTest>

class TestDeviceListLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void formatReadsBack_data();
    void formatReadsBack();
};

void TestDeviceListLine::parse_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("device");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("password");

    QTest::newRow("bare address, port 80") << "192.168.1.10" << true << "192.168.1.10" << 80 << ""
                                           << "";
    QTest::newRow("user, empty password, port")
        << "http://admin:@192.168.1.11:81" << true << "192.168.1.11" << 81 << "admin"
        << "";
    QTest::newRow("upper-case scheme") << "HTTP://user:secret@10.0.0.5" << true << "10.0.0.5" << 80 << "user"
                                       << "secret";
    QTest::newRow("white space around") << " \t10.0.0.6:8080 \r" << true << "10.0.0.6" << 8080 << ""
                                        << "";
    QTest::newRow("percent-encoded credentials") << "a%40b:p%3As%2F@10.0.0.7" << true << "10.0.0.7" << 80 << "a@b"
                                                 << "p:s/";
    QTest::newRow("IPv6 in brackets") << "[::1]:81" << true << "::1" << 81 << ""
                                      << "";
    QTest::newRow("comment") << "# 10.0.0.8" << false << "" << 0 << ""
                             << "";
    QTest::newRow("comment after white space") << "  #10.0.0.8" << false << "" << 0 << ""
                                               << "";
    QTest::newRow("empty") << " \t " << false << "" << 0 << ""
                           << "";
    QTest::newRow("port not a number") << "host:abc" << false << "" << 0 << ""
                                       << "";
    QTest::newRow("port out of range") << "host:65536" << false << "" << 0 << ""
                                       << "";
    QTest::newRow("no host") << "http://user@:81" << false << "" << 0 << ""
                             << "";
}

void TestDeviceListLine::parse()
{
    QFETCH(QString, line);
    QFETCH(bool, device);
    const std::optional<TDeviceListLine::TDevice> parsed = TDeviceListLine::parse(line);
    QCOMPARE(parsed.has_value(), device);
    if (!device)
        return;
    QTEST(parsed->host, "host");
    QTEST(parsed->port, "port");
    QTEST(parsed->userName, "userName");
    QTEST(parsed->password, "password");
}

void TestDeviceListLine::formatReadsBack_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("written");

    QTest::newRow("no credentials, port always written") << "192.168.1.10" << 80 << ""
                                                         << ""
                                                         << "http://192.168.1.10:80";
    QTest::newRow("user with empty password") << "192.168.1.11" << 81 << "admin"
                                              << ""
                                              << "http://admin:@192.168.1.11:81";
    QTest::newRow("password only") << "10.0.0.5" << 80 << ""
                                   << "pw"
                                   << "http://:pw@10.0.0.5:80";
    // Written as they are, these would end the credentials, the host or the line early.
    QTest::newRow("URL characters in credentials") << "10.0.0.5" << 80 << "a@b:c"
                                                   << "p/w#?%"
                                                   << "http://a%40b%3Ac:p%2Fw%23%3F%25@10.0.0.5:80";
    QTest::newRow("line break in password") << "10.0.0.5" << 80 << "u"
                                            << "a\nb"
                                            << "http://u:a%0Ab@10.0.0.5:80";
    // Encoded, U+FFFF would come back as replacement characters.
    QTest::newRow("non-ASCII stays as it is")
        << "10.0.0.5" << 80 << QStringLiteral("J\u00fcrgen") << QStringLiteral("\u043a\u043b\uffff")
        << QStringLiteral("http://J\u00fcrgen:\u043a\u043b\uffff@10.0.0.5:80");
    QTest::newRow("IPv6 host") << "::1" << 81 << ""
                               << ""
                               << "http://[::1]:81";
}

void TestDeviceListLine::formatReadsBack()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, userName);
    QFETCH(QString, password);
    const QString line = TDeviceListLine::format({host, port, userName, password});
    QTEST(line, "written");
    const std::optional<TDeviceListLine::TDevice> again = TDeviceListLine::parse(line);
    QVERIFY(again);
    QCOMPARE(again->host, host);
    QCOMPARE(again->port, port);
    QCOMPARE(again->userName, userName);
    QCOMPARE(again->password, password);
}

QTEST_APPLESS_MAIN(TestDeviceListLine)
#include "tst_DeviceListLine.moc"
