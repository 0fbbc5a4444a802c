#include "TDeviceItem.h"
#include "TDeviceTreeWidget.h"
#include "TFilterComboBox.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TRunScenario.h"
#include "TSimulatorProcess.h"
#include "TWindowFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>

namespace {

using S = TRunScenario;

const int runTimeoutMs = 30000;

// AddressSanitizer holds freed memory back (256 MB by default) before reusing it.
#if defined(__SANITIZE_ADDRESS__)
const qint64 asanQuarantineMb = 256;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const qint64 asanQuarantineMb = 256;
#else
const qint64 asanQuarantineMb = 0;
#endif
#else
const qint64 asanQuarantineMb = 0;
#endif

// VmHWM of this process: the most memory it has held at any time.
qint64 peakResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

} // namespace

class TestUpgradeRun : public QObject
{
    Q_OBJECT

private slots:
    void firmwareRunUpgradesEveryTickedDevice();
    void mixedRunReportsEachFailure();
    void setupRunUploadsTextXml();
    void nothingTickedDoesNothing();
    void untickedRunningRowIsNotWaitedFor();
    void unreadableFileFailsAtOnce();
    void storageDownloadSetsVersionAndFile();
    void storageFailuresShowErrorAndClear();
};

void TestUpgradeRun::firmwareRunUpgradesEveryTickedDevice()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.50"), QStringLiteral("KESTRION")),
        S::device(
            QStringLiteral("127.0.0.51"), QStringLiteral("KESTRION"),
            {{QStringLiteral("user"), QStringLiteral("tech")}, {QStringLiteral("password"), QStringLiteral("s3cret")}}),
        S::device(QStringLiteral("127.0.0.52"), QStringLiteral("KESTRION")),
        S::device(QStringLiteral("127.0.0.53"), QStringLiteral("KESTRION")),
        S::device(QStringLiteral("127.0.0.54"), QStringLiteral("KESTRION"), {{QStringLiteral("port"), 81}}),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.50\nhttp://tech:s3cret@127.0.0.51\n127.0.0.52\n127.0.0.53\n127.0.0.54:81\n"));
    const QByteArray firmware = S::image("2.0.0", 300 * 1024 + 17);
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), firmware);
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, path, QStringLiteral("2.0.0"));
    auto* start = fixture.child<QPushButton>("StartPushButton");
    QVERIFY(start->isEnabled());
    start->click();
    QCOMPARE(fixture.statusText(), QStringLiteral("Processing 5 device(s)..."));
    QVERIFY(!start->isEnabled());
    QVERIFY(fixture.globalData()->processRunning());

    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(5, 0), runTimeoutMs);
    QVERIFY(start->isEnabled());
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex());
    for (int i = 0; i < 5; ++i) {
        const QString address = QStringLiteral("127.0.0.5%1").arg(i);
        TDeviceItem* row = fixture.row(address);
        QCOMPARE(row->ctx->status(), TDeviceItemCtx::stVerified);
        QCOMPARE(row->text(5), QStringLiteral("Verification (4/4)"));
        QCOMPARE(row->text(6), QStringLiteral("Successful"));
        QCOMPARE(row->text(3), QStringLiteral("2.0.0"));
        QCOMPARE(row->foreground(1).color(), QColor(QStringLiteral("green")));
        QCOMPARE(row->checkState(0), Qt::Unchecked);
        const QStringList history = fixture.history(address);
        for (const char* text : {"Connecting...", "Successful", "Flashing...", "Checking values.xml..."})
            QVERIFY2(history.contains(QLatin1String(text)), qPrintable(history.join(QLatin1Char('|'))));

        const QJsonArray uploads = simulator.device(address).value(QStringLiteral("uploads")).toArray();
        QCOMPARE(uploads.size(), 1);
        const QJsonObject upload = uploads.at(0).toObject();
        QCOMPARE(upload.value(QStringLiteral("kind")).toString(), QStringLiteral("firmware"));
        QCOMPARE(upload.value(QStringLiteral("path")).toString(), QStringLiteral("/upgrade.cgi"));
        QVERIFY(
            upload.value(QStringLiteral("contentType")).toString().startsWith(QLatin1String("multipart/form-data")));
        QCOMPARE(upload.value(QStringLiteral("parts")).toInt(), 1);
        QCOMPARE(upload.value(QStringLiteral("fieldName")).toString(), QStringLiteral("filename"));
        QCOMPARE(upload.value(QStringLiteral("fileName")).toString(), QStringLiteral("kestrion_2.0.0.zlm"));
        QCOMPARE(upload.value(QStringLiteral("partContentType")).toString(),
                 QStringLiteral("application/octet-stream"));
        QCOMPARE(upload.value(QStringLiteral("bytes")).toInt(), firmware.size());
        QCOMPARE(upload.value(QStringLiteral("sha256")).toString(), sha);
        const QJsonValue authorization = upload.value(QStringLiteral("authorization"));
        if (i == 1)
            QCOMPARE(authorization.toString(),
                     QStringLiteral("Basic ") + QString::fromLatin1(QByteArrayLiteral("tech:s3cret").toBase64()));
        else
            QVERIFY(authorization.isNull());
    }
    // Pressing Start again does nothing to verified devices: they are no longer ticked.
    start->click();
    QCOMPARE(fixture.statusText(), S::finished(5, 0));
}

void TestUpgradeRun::mixedRunReportsEachFailure()
{
    const auto fault = [](const char* AName) { return QJsonObject{{QStringLiteral("fault"), QLatin1String(AName)}}; };
    TSimulatorProcess simulator(S::scenario({
        S::device(
            QStringLiteral("127.0.0.60"), QStringLiteral("BRISCA"),
            {{QStringLiteral("user"), QStringLiteral("admin")}, {QStringLiteral("password"), QStringLiteral("x")}}),
        S::device(QStringLiteral("127.0.0.61"), QStringLiteral("BRISCA"), fault("upload-500")),
        S::device(QStringLiteral("127.0.0.62"), QStringLiteral("BRISCA"), fault("upload-drop")),
        S::device(QStringLiteral("127.0.0.63"), QStringLiteral("BRISCA"), fault("upload-no-reply")),
        S::device(QStringLiteral("127.0.0.64"), QStringLiteral("BRISCA"), fault("wrong-version")),
        S::device(QStringLiteral("127.0.0.65"), QStringLiteral("BRISCA"), fault("never-returns")),
        S::device(QStringLiteral("127.0.0.66"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.0.67"), QStringLiteral("BRISCA"), fault("upload-endless-reply")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList(
        "127.0.0.60\n127.0.0.61\n127.0.0.62\n127.0.0.63\n127.0.0.64\n127.0.0.65\n127.0.0.66\n127.0.0.67\n"));
    const qint64 peakBefore = peakResidentKb();
    const QString path = fixture.writeFile(QStringLiteral("brisca_3.1.0.zlm"), S::image("3.1.0", 64 * 1024));
    S::chooseFamily(fixture, "Brisca model 2");
    S::chooseFirmware(fixture, path, QStringLiteral("3.1.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    QCOMPARE(fixture.statusText(), QStringLiteral("Processing 8 device(s)..."));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(8, 7), runTimeoutMs);

    struct Expected
    {
        const char* address;
        TDeviceItemCtx::TStatus status;
        const char* text; // column 6 starts with this
        Qt::CheckState mark;
    };
    const Expected table[] = {
        {"127.0.0.60", TDeviceItemCtx::stUploadFailed, "Failed - ", Qt::Checked},
        {"127.0.0.61", TDeviceItemCtx::stUploadFailed, "Failed - ", Qt::Checked},
        {"127.0.0.62", TDeviceItemCtx::stUploadFailed, "Failed - ", Qt::Checked},
        {"127.0.0.63", TDeviceItemCtx::stUploadFailed, "Failed - Operation canceled", Qt::Checked},
        {"127.0.0.64", TDeviceItemCtx::stVerifyFailed, "Failed - bad firmware version", Qt::Checked},
        {"127.0.0.65", TDeviceItemCtx::stVerifyFailed, "Failed - ", Qt::Checked},
        {"127.0.0.66", TDeviceItemCtx::stVerified, "Successful", Qt::Unchecked},
        {"127.0.0.67", TDeviceItemCtx::stUploadFailed, "Failed - Operation canceled", Qt::Checked},
    };
    for (const Expected& e : table) {
        TDeviceItem* row = fixture.row(QLatin1String(e.address));
        QVERIFY2(row->ctx->status() == e.status,
                 qPrintable(QStringLiteral("%1: status %2, %3 | %4")
                                .arg(QLatin1String(e.address))
                                .arg(int(row->ctx->status()))
                                .arg(row->text(6), fixture.history(QLatin1String(e.address)).join(QLatin1Char('|')))));
        QVERIFY2(row->text(6).startsWith(QLatin1String(e.text)), qPrintable(row->text(6)));
        QCOMPARE(row->checkState(0), e.mark);
        const QColor colour =
            e.status == TDeviceItemCtx::stVerified ? QColor(QStringLiteral("green")) : QColor(QStringLiteral("red"));
        QCOMPARE(row->foreground(1).color(), colour);
    }
    // 401 and 500 carry the HTTP layer's own wording; the watchdog fired once.
    QVERIFY(fixture.row(QStringLiteral("127.0.0.60"))->text(6).size() > 9);
    QVERIFY(fixture.row(QStringLiteral("127.0.0.61"))->text(6).size() > 9);
    const QStringList held = fixture.history(QStringLiteral("127.0.0.63"));
    // The whole multipart body was out when the watchdog started.
    QVERIFY2(held.indexOf(
                 QRegularExpression(QStringLiteral("^64\\.\\d kB \\(waiting 30s for finish HTTP session\\)$"))) >= 0,
             qPrintable(held.join(QLatin1Char('|'))));
    // The device that never came back was read in ten passes.
    const QStringList neverBack = fixture.history(QStringLiteral("127.0.0.65"));
    QVERIFY2(neverBack.contains(QStringLiteral("Waiting for new pass (10/10)...")),
             qPrintable(neverBack.join(QLatin1Char('|'))));
    QVERIFY(!neverBack.contains(QStringLiteral("Waiting for new pass (11/10)...")));
    // The endless answer to an upload streamed until the watchdog without piling up.
    QVERIFY2(peakResidentKb() - peakBefore < (256 + asanQuarantineMb) * 1024,
             qPrintable(QStringLiteral("peak grew by %1 kB").arg(peakResidentKb() - peakBefore)));
}

void TestUpgradeRun::setupRunUploadsTextXml()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.70"), QStringLiteral("ZLM_TALVO"),
                  {{QStringLiteral("model"), 43},
                   {QStringLiteral("port"), 8081},
                   {QStringLiteral("version"), QStringLiteral("4.2.1")}}),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.70:8081\n"));
    const QByteArray setup =
        QByteArrayLiteral("<?xml version=\"1.0\"?>\n<root><Agent><DeviceName>Renamed</DeviceName></Agent></root>\n");
    const QString path = fixture.writeFile(QStringLiteral("SETUP.XML"), setup);
    S::chooseFamily(fixture, "Zlm-Talvo model 43");
    S::chooseFirmware(fixture, path, QStringLiteral("4.2.1"));
    QVERIFY(fixture.globalData()->firmwareIsSetup());
    fixture.child<QPushButton>("StartPushButton")->click();
    TDeviceItem* row = fixture.row(QStringLiteral("127.0.0.70"));
    QCOMPARE(row->text(5), QStringLiteral("Upload Setup (2/4)"));
    QTRY_COMPARE_WITH_TIMEOUT(row->text(5), QStringLiteral("Save Setup (3/4)"), runTimeoutMs);
    QCOMPARE(row->text(6), QStringLiteral("Saving..."));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(1, 0), runTimeoutMs);
    QCOMPARE(row->text(6),
             QStringLiteral("Successful (warning: only FW version can be verified, not all configuration)"));
    const QJsonArray uploads =
        simulator.device(QStringLiteral("127.0.0.70")).value(QStringLiteral("uploads")).toArray();
    QCOMPARE(uploads.size(), 1);
    const QJsonObject upload = uploads.at(0).toObject();
    // Sent to the device's own web port, not port 80.
    QCOMPARE(upload.value(QStringLiteral("kind")).toString(), QStringLiteral("setup"));
    QCOMPARE(upload.value(QStringLiteral("path")).toString(), QStringLiteral("/setup.xml"));
    QCOMPARE(upload.value(QStringLiteral("contentType")).toString(), QStringLiteral("text/xml"));
    QCOMPARE(upload.value(QStringLiteral("bytes")).toInt(), setup.size());
}

void TestUpgradeRun::nothingTickedDoesNothing()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.0.80"), QStringLiteral("KESTRION"))}));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.80\n"));
    const QString before = fixture.statusText();
    fixture.row(QStringLiteral("127.0.0.80"))->setCheckState(0, Qt::Unchecked);
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, fixture.writeFile(QStringLiteral("fw.zlm"), S::image("2.0.0", 100)),
                      QStringLiteral("2.0.0"));
    const QString filtered = fixture.statusText();
    fixture.child<QPushButton>("StartPushButton")->click();
    QCOMPARE(fixture.statusText(), filtered);
    QVERIFY(!fixture.globalData()->processRunning());
    QCOMPARE(fixture.row(QStringLiteral("127.0.0.80"))->ctx->status(), TDeviceItemCtx::stFound);
    QVERIFY(simulator.device(QStringLiteral("127.0.0.80")).value(QStringLiteral("uploads")).toArray().isEmpty());
    Q_UNUSED(before);
}

void TestUpgradeRun::untickedRunningRowIsNotWaitedFor()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.90"), QStringLiteral("KESTRION")),
        S::device(QStringLiteral("127.0.0.91"), QStringLiteral("KESTRION"),
                  {{QStringLiteral("fault"), QStringLiteral("never-returns")}}),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.90\n127.0.0.91\n"));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 1000)),
                      QStringLiteral("2.0.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    TDeviceItem* stuck = fixture.row(QStringLiteral("127.0.0.91"));
    QTRY_COMPARE_WITH_TIMEOUT(stuck->ctx->status(), TDeviceItemCtx::stVerifying, runTimeoutMs);
    stuck->setCheckState(0, Qt::Unchecked);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(2, 0), runTimeoutMs);
    QCOMPARE(stuck->ctx->status(), TDeviceItemCtx::stVerifying);
    QVERIFY(!fixture.globalData()->processRunning());
}

void TestUpgradeRun::unreadableFileFailsAtOnce()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.0.95"), QStringLiteral("KESTRION"))}));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.95\n"));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, fixture.home() + QStringLiteral("/missing.zlm"), QStringLiteral("2.0.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    TDeviceItem* row = fixture.row(QStringLiteral("127.0.0.95"));
    QCOMPARE(row->ctx->status(), TDeviceItemCtx::stUploadFailed);
    QVERIFY2(row->text(6).startsWith(QLatin1String("Failed - Cannot open ")), qPrintable(row->text(6)));
    QCOMPARE(fixture.statusText(), S::finished(1, 1));

    // A name that would break the part header is refused, and nothing reaches the device.
    const QString quoted = fixture.writeFile(QStringLiteral("fw\"2.zlm"), S::image("2.0.0", 100));
    S::chooseFirmware(fixture, quoted, QStringLiteral("2.0.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    QCOMPARE(row->ctx->status(), TDeviceItemCtx::stUploadFailed);
    QVERIFY2(row->text(6).startsWith(QLatin1String("Failed - File name cannot be sent")), qPrintable(row->text(6)));
    QTest::qWait(200);
    QVERIFY(simulator.device(QStringLiteral("127.0.0.95")).value(QStringLiteral("uploads")).toArray().isEmpty());
}

void TestUpgradeRun::storageDownloadSetsVersionAndFile()
{
    TSimulatorProcess simulator(S::scenario({}, {{QStringLiteral("listen"), QStringLiteral("127.0.0.1:8090")},
                                                 {QStringLiteral("version"), QStringLiteral("2.1.0")},
                                                 {QStringLiteral("imageSize"), 512 * 1024}}));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    fixture.child<QRadioButton>("DownloadFwRadioButton")->click();
    S::chooseFamily(fixture, "Kestrion model 3");
    auto* download = fixture.child<QPushButton>("DownloadFwPushButton");
    auto* start = fixture.child<QPushButton>("StartPushButton");
    QVERIFY(download->isEnabled());
    download->click();
    // Busy while the script runs, and Start stays off until the image is complete.
    QCOMPARE(fixture.window()->cursor().shape(), Qt::WaitCursor);
    QVERIFY(!start->isEnabled());
    QVERIFY(!fixture.window()->firmwareStorage()->fetchLatestFirmware(
        QStringLiteral("http://127.0.0.1:8090/latest/kestrion.js")));
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.window()->firmwareStorage()->isDownloading(), runTimeoutMs);
    QVERIFY(fixture.messageBoxes().isEmpty());
    QCOMPARE(fixture.globalData()->firmwareVersion(), QStringLiteral("2.1.0"));
    QCOMPARE(fixture.child<QLineEdit>("FwVerLineEdit")->text(), QStringLiteral("2.1.0"));
    const QString expected = fixture.globalData()->dataDir() + QDir::separator() + QStringLiteral("kestrion_2.1.0.zlm");
    QCOMPARE(fixture.globalData()->firmwareFilename(), expected);
    QFile file(expected);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.size(), 512 * 1024);
    QVERIFY(file.readLine().startsWith("ZLMFW version=2.1.0"));
    QVERIFY(start->isEnabled());
    QCOMPARE(fixture.window()->cursor().shape(), Qt::ArrowCursor);
}

void TestUpgradeRun::storageFailuresShowErrorAndClear()
{
    const QString prefix = QStringLiteral("Error|Download javascript from Zelmora firmware storrage failed!\n\n");
    {
        TSimulatorProcess simulator(S::scenario({}, {{QStringLiteral("listen"), QStringLiteral("127.0.0.1:8090")},
                                                     {QStringLiteral("fault"), QStringLiteral("invalid-script")}}));
        QVERIFY(simulator.isReady());
        TWindowFixture fixture;
        fixture.child<QRadioButton>("DownloadFwRadioButton")->click();
        S::chooseFamily(fixture, "Kestrion model 3");
        fixture.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("9.9"));
        fixture.child<QPushButton>("DownloadFwPushButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.messageBoxes().size(), 1, runTimeoutMs);
        QVERIFY2(fixture.messageBoxes().at(0).startsWith(prefix + QStringLiteral("Invalid reply format: ")),
                 qPrintable(fixture.messageBoxes().at(0)));
        // A bad script leaves the fields as they were.
        QCOMPARE(fixture.globalData()->firmwareVersion(), QStringLiteral("9.9"));
        QVERIFY(fixture.child<QPushButton>("DownloadFwPushButton")->isEnabled());
    }
    {
        TSimulatorProcess simulator(S::scenario({}, {{QStringLiteral("listen"), QStringLiteral("127.0.0.1:8090")},
                                                     {QStringLiteral("fault"), QStringLiteral("broken-image")}}));
        QVERIFY(simulator.isReady());
        TWindowFixture fixture;
        fixture.child<QRadioButton>("DownloadFwRadioButton")->click();
        S::chooseFamily(fixture, "Kestrion model 3");
        fixture.child<QPushButton>("DownloadFwPushButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.messageBoxes().size(), 1, runTimeoutMs);
        QVERIFY2(fixture.messageBoxes().at(0).startsWith(prefix), qPrintable(fixture.messageBoxes().at(0)));
        QVERIFY(fixture.globalData()->firmwareFilename().isEmpty());
        QVERIFY(fixture.globalData()->firmwareVersion().isEmpty());
        QVERIFY(!fixture.child<QPushButton>("StartPushButton")->isEnabled());
    }
    {
        TSimulatorProcess simulator(S::scenario({}, {{QStringLiteral("listen"), QStringLiteral("127.0.0.1:8090")}}));
        QVERIFY(simulator.isReady());
        TWindowFixture fixture;
        TFirmwareStorage* storage = fixture.window()->firmwareStorage();
        // A URL naming no file is an error, never a download into the directory path.
        fixture.globalData()->setFirmwareVersion(QStringLiteral("2.0.0"));
        QVERIFY(!storage->downloadFirmware(QStringLiteral("http://127.0.0.1:8090/fw/")));
        QCOMPARE(fixture.messageBoxes().size(), 1);
        QVERIFY(fixture.messageBoxes().at(0).startsWith(prefix));
        QVERIFY(fixture.globalData()->firmwareFilename().isEmpty());
        QVERIFY(fixture.globalData()->firmwareVersion().isEmpty());
        // An output file that cannot be opened is an error too.
        const QString blocker = fixture.writeFile(QStringLiteral("not-a-directory"), "x");
        fixture.globalData()->setDataDir(blocker);
        S::chooseFamily(fixture, "Kestrion model 3");
        fixture.child<QRadioButton>("DownloadFwRadioButton")->click();
        fixture.child<QPushButton>("DownloadFwPushButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.messageBoxes().size(), 2, runTimeoutMs);
        QVERIFY2(fixture.messageBoxes().at(1).startsWith(prefix + QStringLiteral("Cannot write ")),
                 qPrintable(fixture.messageBoxes().at(1)));
        QVERIFY(fixture.globalData()->firmwareFilename().isEmpty());
        QVERIFY(fixture.globalData()->firmwareVersion().isEmpty());
    }
}

QTEST_MAIN(TestUpgradeRun)
#include "tst_UpgradeRun.moc"
