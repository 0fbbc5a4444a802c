#include "TDeviceItem.h"
#include "TDeviceItemCtx.h"
#include "TDeviceTreeWidget.h"
#include "TSimulatorProcess.h"
#include "TWindowFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

// The list file zlm-devsim writes (--list-file) is the one the demo hands to the program.
class TestSimulatorListFile : public QObject
{
    Q_OBJECT

private slots:
    void listLoadsEveryDeviceWithPortAndCredentials();
};

void TestSimulatorListFile::listLoadsEveryDeviceWithPortAndCredentials()
{
    struct Expected
    {
        QString address;
        QString name;
        QString user;
        QString password;
    };
    // Credentials with the characters that would move the host or end the URL if written raw;
    // a name with line breaks, which must not turn into a list line of its own.
    const QList<Expected> expected = {
        {QStringLiteral("127.0.0.10"), QString(), QString(), QString()},
        {QStringLiteral("127.0.0.11"), QStringLiteral("Cold store"), QStringLiteral("ad:m@in"),
         QStringLiteral("p#ss %/\u00fc?")},
        {QStringLiteral("127.0.0.12"), QStringLiteral("Pump pit"), QString(), QStringLiteral("only")},
    };
    const QJsonArray devices = {
        QJsonObject{{QStringLiteral("address"), expected[0].address},
                    {QStringLiteral("family"), QStringLiteral("KESTRION")},
                    {QStringLiteral("name"), QStringLiteral("Hall east\n127.0.0.99\n")}},
        QJsonObject{{QStringLiteral("address"), expected[1].address},
                    {QStringLiteral("family"), QStringLiteral("BRISCA")},
                    {QStringLiteral("name"), expected[1].name},
                    {QStringLiteral("user"), expected[1].user},
                    {QStringLiteral("password"), expected[1].password}},
        QJsonObject{{QStringLiteral("address"), expected[2].address},
                    {QStringLiteral("model"), 43},
                    {QStringLiteral("name"), expected[2].name},
                    {QStringLiteral("password"), expected[2].password}},
    };
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zlm-list-XXXXXX"));
    const QString listPath = dir.filePath(QStringLiteral("devices.txt"));
    // Port 0: the system picks the ports, so only the written list knows them.
    TSimulatorProcess simulator(QJsonObject{{QStringLiteral("defaults"), QJsonObject{{QStringLiteral("port"), 0}}},
                                            {QStringLiteral("devices"), devices}},
                                {QStringLiteral("--list-file"), listPath});
    QVERIFY(simulator.isReady());
    QFile list(listPath);
    QVERIFY(list.open(QIODevice::ReadOnly));

    TWindowFixture fixture;
    QVERIFY(fixture.loadList(list.readAll()));
    QCOMPARE(fixture.tree()->topLevelItemCount(), expected.size());
    for (const Expected& device : expected) {
        TDeviceItem* row = fixture.row(device.address);
        QVERIFY2(row, qPrintable(device.address));
        const int port = simulator.device(device.address).value(QStringLiteral("port")).toInt();
        QVERIFY(port > 0);
        QCOMPARE(row->text(2), device.address + QLatin1Char(':') + QString::number(port));
        QCOMPARE(row->ctx->userName, device.user);
        QCOMPARE(row->ctx->password, device.password);
        QTRY_COMPARE_WITH_TIMEOUT(row->ctx->status(), TDeviceItemCtx::stFound, 15000);
        if (!device.name.isEmpty())
            QCOMPARE(row->text(1), device.name);
    }
}

QTEST_MAIN(TestSimulatorListFile)
#include "tst_SimulatorListFile.moc"
