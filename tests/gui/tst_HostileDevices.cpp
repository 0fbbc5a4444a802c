// One window run over a hundred healthy devices of several families and one of each hostile
// kind: the hostile ones end red with a clear text, every healthy one ends green. And a UDP
// search whose answers are broken or flood the searcher.

#include "Session2.h"
#include "TDeviceItem.h"
#include "TDeviceTreeWidget.h"
#include "TFilterComboBox.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TSimulatorProcess.h"
#include "TWindowFixture.h"
#include "zlmapi.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

namespace {

struct Run
{
    const char* family; // simulator family key
    int model;          // model number, also the catalogue entry
    const char* firstAddress;
    int count;
    const char* catalogue; // the family filter entry
    const char* image;     // firmware file name
};

// 100 healthy devices in three families.
const Run healthy[] = {
    {"KESTRION", 3, "127.0.1.1", 60, "Kestrion model 3", "kestrion_2.0.0.zlm"},
    {"BRISCA", 2, "127.0.2.1", 25, "Brisca model 2", "brisca_2.0.0.zlm"},
    {"ZLM_TALVO", 43, "127.0.3.1", 15, "Zlm-Talvo model 43", "talvo_2.0.0.zlm"},
};

struct Hostile
{
    const char* address;
    const char* fault;
    // Column 6 matches this whole.
    const char* text;
};

// Kestrion devices, so that a hostile device found by mistake would be processed with the others.
const Hostile hostile[] = {
    {"127.0.4.1", "endless-body", "^Failed - Device document too large$"},
    {"127.0.4.2", "huge-document", "^Failed - Device document too large$"},
    {"127.0.4.3", "binary-garbage", "^Failed - (Start tag expected|Document is empty|Input is not proper UTF-8).*"},
    {"127.0.4.4", "deep-nesting", "^Failed - Device document nested too deeply$"},
    {"127.0.4.5", "stall-after-headers",
     "^Failed - Operation timed out after 6\\d\\d\\d milliseconds with 0 out of \\d+ bytes received$"},
};

QString address(const char* AFirst, int AOffset)
{
    QStringList parts = QString::fromLatin1(AFirst).split(QLatin1Char('.'));
    parts[3] = QString::number(parts[3].toInt() + AOffset);
    return parts.join(QLatin1Char('.'));
}

QByteArray image(const char* AVersion, int ASize)
{
    QByteArray data = QByteArrayLiteral("ZLMFW version=") + AVersion + '\n';
    data.resize(ASize, 'z');
    return data;
}

QJsonObject scenario(const QJsonArray& ADevices, int AFlood = 0)
{
    QJsonObject result{
        {QStringLiteral("defaults"),
         QJsonObject{{QStringLiteral("port"), 80}, {QStringLiteral("flashMs"), 300}, {QStringLiteral("saveMs"), 100}}},
        {QStringLiteral("devices"), ADevices}};
    if (AFlood > 0)
        result.insert(QStringLiteral("udpFlood"), AFlood);
    return result;
}

// The session layer has a time seam of its own; the window fixture sets only the window's.
// Half the window's divisor: the endless body has to reach the size limit within the scaled
// transfer limit, and under the sanitizers with other tests beside it that took over 3 s.
constexpr int sessionDivisor = TWindowFixture::timeDivisor / 2;

struct SessionTimeScale
{
    SessionTimeScale() { zlmtcp2::TSession::SetTimeDivisor(sessionDivisor); }
    ~SessionTimeScale() { zlmtcp2::TSession::SetTimeDivisor(1); }
};

} // namespace

class TestHostileDevices : public QObject
{
    Q_OBJECT

private slots:
    void hostileDevicesFailAndHealthyOnesUpgrade();
    void udpSearchDropsBrokenAnswersAndBearsAFlood();
};

void TestHostileDevices::hostileDevicesFailAndHealthyOnesUpgrade()
{
    QJsonArray devices;
    QByteArray list;
    for (const Run& run : healthy) {
        devices.append(QJsonObject{{QStringLiteral("address"), QLatin1String(run.firstAddress)},
                                   {QStringLiteral("count"), run.count},
                                   {QStringLiteral("family"), QLatin1String(run.family)},
                                   {QStringLiteral("model"), run.model},
                                   {QStringLiteral("version"), QStringLiteral("1.0.0")}});
        for (int i = 0; i < run.count; ++i)
            list += address(run.firstAddress, i).toLatin1() + '\n';
    }
    for (const Hostile& h : hostile) {
        devices.append(QJsonObject{{QStringLiteral("address"), QLatin1String(h.address)},
                                   {QStringLiteral("family"), QStringLiteral("KESTRION")},
                                   {QStringLiteral("fault"), QLatin1String(h.fault)}});
        list += QByteArray(h.address) + '\n';
    }
    TSimulatorProcess simulator(scenario(devices));
    QVERIFY(simulator.isReady());
    SessionTimeScale sessionTime;
    TWindowFixture fixture;

    // Two read passes each; the stalled device takes longest: twice the 60 s transfer limit.
    QVERIFY(fixture.loadList(list, 120000));
    QCOMPARE(fixture.tree()->topLevelItemCount(), 105);
    QCOMPARE(fixture.statusText(), QStringLiteral("Loading devices... 100 supported device(s) from all 105 loaded, "
                                                  "100 device(s) filtered and displayed"));
    for (const Hostile& h : hostile) {
        TDeviceItem* row = fixture.row(QLatin1String(h.address));
        QVERIFY2(row, h.address);
        QVERIFY2(row->ctx->status() == TDeviceItemCtx::stSearchFailed, h.fault);
        QVERIFY2(QRegularExpression(QLatin1String(h.text)).match(row->text(6)).hasMatch(),
                 qPrintable(QLatin1String(h.fault) + QLatin1String(": ") + row->text(6)));
        QCOMPARE(row->foreground(1).color(), QColor(QStringLiteral("red")));
        QCOMPARE(row->checkState(0), Qt::Unchecked);
        qInfo("%s: %s", h.fault, qPrintable(row->text(6)));
        // Both passes ran; neither hung.
        QVERIFY2(fixture.history(QLatin1String(h.address)).contains(QStringLiteral("Waiting for new pass (2/2)...")),
                 qPrintable(fixture.history(QLatin1String(h.address)).join(QLatin1Char('|'))));
    }
    // The stalled connections were cut by the reader, not by the device.
    QCOMPARE(simulator.device(QStringLiteral("127.0.4.5")).value(QStringLiteral("state")).toString(),
             QStringLiteral("up"));

    // One firmware run per family; the hostile rows are unticked and stay out.
    int verified = 0;
    for (const Run& run : healthy) {
        auto* family = fixture.child<TFilterComboBox>("FilterComboBox");
        family->setCurrentIndex(family->findText(QLatin1String(run.catalogue)));
        const QString path = fixture.writeFile(QLatin1String(run.image), image("2.0.0", 48 * 1024));
        fixture.child<QLineEdit>("FwFileLineEdit")->setText(path);
        fixture.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("2.0.0"));
        auto* start = fixture.child<QPushButton>("StartPushButton");
        QVERIFY(start->isEnabled());
        start->click();
        QCOMPARE(fixture.statusText(), QStringLiteral("Processing %1 device(s)...").arg(run.count));
        QTRY_COMPARE_WITH_TIMEOUT(
            fixture.statusText(),
            QStringLiteral("Processing %1 device(s)... finished, failed 0 device(s)").arg(run.count), 60000);
        verified += run.count;
    }

    for (const Run& run : healthy) {
        for (int i = 0; i < run.count; ++i) {
            const QString where = address(run.firstAddress, i);
            TDeviceItem* row = fixture.row(where);
            QVERIFY2(row, qPrintable(where));
            QVERIFY2(row->ctx->status() == TDeviceItemCtx::stVerified,
                     qPrintable(where + QLatin1Char(' ') + row->text(6)));
            QCOMPARE(row->text(6), QStringLiteral("Successful"));
            QCOMPARE(row->text(3), QStringLiteral("2.0.0"));
            QCOMPARE(row->foreground(1).color(), QColor(QStringLiteral("green")));
        }
    }
    QCOMPARE(verified, 100);
    for (const Hostile& h : hostile) {
        TDeviceItem* row = fixture.row(QLatin1String(h.address));
        QCOMPARE(row->ctx->status(), TDeviceItemCtx::stSearchFailed);
        QVERIFY(simulator.device(QLatin1String(h.address)).value(QStringLiteral("uploads")).toArray().isEmpty());
    }
}

void TestHostileDevices::udpSearchDropsBrokenAnswersAndBearsAFlood()
{
    const auto device = [](const char* AAddress, const char* AName, const char* AAnswer) {
        return QJsonObject{{QStringLiteral("address"), QLatin1String(AAddress)},
                           {QStringLiteral("family"), QStringLiteral("KESTRION")},
                           {QStringLiteral("name"), QLatin1String(AName)},
                           {QStringLiteral("udpAnswer"), QLatin1String(AAnswer)}};
    };
    TSimulatorProcess simulator(scenario(
        {
            device("127.0.5.1", "Healthy 1", "normal"),
            device("127.0.5.2", "Healthy 2", "normal"),
            device("127.0.5.3", "Cut short", "truncated"),
            device("127.0.5.4", "Padded", "oversized"),
            device("127.0.5.5", "Unterminated", "unterminated"),
        },
        5000));
    QVERIFY(simulator.isReady());
    QVERIFY2(simulator.readyLine().contains(QLatin1String("udp=127.0.0.1:9999")), qPrintable(simulator.readyLine()));
    TWindowFixture fixture;
    // Room for every answer however busy the machine is; the fixture's 300 ms suits a few devices.
    struct SearchWindow
    {
        int before = zlmSetSearchWindow(2000);
        ~SearchWindow() { zlmSetSearchWindow(before); }
    } searchWindow;
    auto* search = fixture.child<QPushButton>("UdpSearchPushButton");
    QElapsedTimer clock;
    clock.start();
    search->click();
    QCOMPARE(fixture.statusText(), QStringLiteral("Searching devices..."));
    QTRY_VERIFY_WITH_TIMEOUT(search->isEnabled(), 30000);
    const qint64 tookMs = clock.elapsed();

    // The SDK lists at most 1000 found devices; the real ones answered first.
    const int rows = fixture.tree()->topLevelItemCount();
    QCOMPARE(rows, 1000);
    QCOMPARE(fixture.statusText(), QStringLiteral("Searching devices... 1000 supported device(s) from all 1000 found, "
                                                  "1000 device(s) filtered and displayed"));
    for (const char* where : {"127.0.5.1", "127.0.5.2", "127.0.5.4"}) {
        TDeviceItem* row = fixture.row(QLatin1String(where));
        QVERIFY2(row, where);
        QCOMPARE(row->ctx->status(), TDeviceItemCtx::stFound);
        QCOMPARE(row->text(6), QStringLiteral("Successful"));
    }
    QCOMPARE(fixture.row(QStringLiteral("127.0.5.4"))->text(1), QStringLiteral("Padded"));
    // Broken answers are not in the list, under any address.
    QVERIFY(!fixture.row(QStringLiteral("127.0.5.3")));
    for (int i = 0; i < rows; ++i) {
        const QTreeWidgetItem* row = fixture.tree()->topLevelItem(i);
        QVERIFY2(!row->text(1).contains(QLatin1Char('~')) && !row->text(2).startsWith(QLatin1String("127.0.5.5")),
                 qPrintable(row->text(1) + QLatin1Char(' ') + row->text(2)));
    }
    QVERIFY(fixture.row(QStringLiteral("127.2.0.0")));
    qInfo("search with 5005 answers took %lld ms", tookMs);
}

QTEST_MAIN(TestHostileDevices)
#include "tst_HostileDevices.moc"
