#include "TDeviceItemCtx.h"
#include "TGlobalData.h"
#include "TRunPlan.h"
#include "TRunTally.h"
#include "TTimeScale.h"
#include "TUploadScheduler.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <event2/event.h>

#include <memory>
#include <vector>

namespace {

// A row as a command line keeps it: no widget anywhere.
class TFakeRow : public TDeviceRow
{
public:
    QString step;
    QString state;
    TColour colour = TColour::Normal;
    Qt::CheckState mark = Qt::Checked;

    void setProcessStep(const QString& AText) override { step = AText; }
    void setProcessState(const QString& AText) override { state = AText; }
    void setColour(TColour AColour) override { colour = AColour; }
    void setMark(Qt::CheckState AMark) override { mark = AMark; }
    void setRowHidden(bool) override {}
    void applyVersionFilter() override {}
    void removeLater() override {}
    QTreeWidgetItem* treeItem() override { return nullptr; }
};

struct TDevice
{
    TFakeRow row;
    std::unique_ptr<TDeviceItemCtx> ctx;
};

} // namespace

// The run engine driven without the window: its queue, its run lock and its refusals.
class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void uploadsWaitTheirTurnAndEndWithTheRun();
    void firmwareRunWithoutVersionFailsAtOnce();
    void runTally_data();
    void runTally();
    void runPlan_data();
    void runPlan();

private:
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/zlm-engine-XXXXXX")};
    std::unique_ptr<TGlobalData> m_globalData;
};

void TestEngine::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/config")));
    // The controllers' clients need the SDK set up; nothing here reads a device.
    static event_base* base = event_base_new();
    zlmapi::TIoXml2::Init(base, nullptr);
    m_globalData = std::make_unique<TGlobalData>();
}

// A device that takes the connection and never reads holds the one slot: the others wait in
// order, a busy row is not started again, and ending the run frees everything.
void TestEngine::uploadsWaitTheirTurnAndEndWithTheRun()
{
    QTcpServer device;
    QVERIFY(device.listen(QHostAddress::LocalHost));
    const QString image = m_home.filePath(QStringLiteral("kestrion_2.0.0.zlm"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(64 * 1024, 'x'));
    file.close();

    TUploadScheduler scheduler(1);
    QSignalSpy active(&scheduler, &TUploadScheduler::activeChanged);
    std::vector<std::unique_ptr<TDevice>> devices;
    for (int i = 0; i < 3; ++i) {
        auto entry = std::make_unique<TDevice>();
        entry->ctx = std::make_unique<TDeviceItemCtx>(&entry->row);
        entry->ctx->device->address = "127.0.0.1";
        entry->ctx->device->httpPort = device.serverPort();
        devices.push_back(std::move(entry));
    }
    TDeviceItemCtx::TRunInputs inputs;
    inputs.fileName = image;
    inputs.version = QStringLiteral("2.0.0");
    inputs.uploadUrl = QStringLiteral("http://device.invalid/upgrade.cgi");
    for (auto& entry : devices)
        QVERIFY(entry->ctx->startUpload(inputs));

    QCOMPARE(active.count(), 1);
    QCOMPARE(scheduler.working(), 3);
    QCOMPARE(scheduler.inFlight(), 1);
    QCOMPARE(scheduler.waiting(), 2);
    QCOMPARE(devices[0]->row.step, QStringLiteral("Upload Firmware (2/4)"));
    QCOMPARE(devices[0]->row.state, QStringLiteral("Connecting..."));
    for (int i : {1, 2})
        QCOMPARE(devices[i]->row.state, QStringLiteral("Waiting for a free upload slot..."));
    QTRY_VERIFY(devices[0]->row.state.contains(QLatin1String(" kB")));
    // A row keeps the run it is in.
    QVERIFY(!devices[0]->ctx->startUpload(inputs));
    QVERIFY(!devices[2]->ctx->startUpload(inputs));
    QCOMPARE(scheduler.waiting(), 2);

    scheduler.hold();
    for (auto& entry : devices)
        entry->ctx->abortRun(QStringLiteral("interrupted"));
    QCOMPARE(devices[0]->row.state, QStringLiteral("Failed - Upload aborted: interrupted"));
    for (int i : {1, 2}) {
        QCOMPARE(devices[i]->row.state, QStringLiteral("Failed - Not uploaded: interrupted"));
        QCOMPARE(devices[i]->ctx->status(), TDeviceItemCtx::stUploadFailed);
        QCOMPARE(devices[i]->row.colour, TDeviceRow::TColour::Red);
    }
    QCOMPARE(scheduler.working(), 0);
    QCOMPARE(scheduler.inFlight(), 0);
    QCOMPARE(scheduler.waiting(), 0);
    QCOMPARE(active.count(), 2);
    QCOMPARE(active.at(1).at(0).toBool(), false);
}

void TestEngine::firmwareRunWithoutVersionFailsAtOnce()
{
    TUploadScheduler scheduler(4);
    TFakeRow row;
    TDeviceItemCtx ctx(&row);
    TDeviceItemCtx::TRunInputs inputs;
    inputs.fileName = m_home.filePath(QStringLiteral("kestrion.zlm"));
    inputs.uploadUrl = QStringLiteral("http://device.invalid/upgrade.cgi");
    QVERIFY(ctx.startUpload(inputs));
    QCOMPARE(ctx.status(), TDeviceItemCtx::stUploadFailed);
    QCOMPARE(row.state, QStringLiteral("Failed - No firmware version given to verify against"));
    QCOMPARE(row.colour, TDeviceRow::TColour::Red);
    QCOMPARE(scheduler.working(), 0);
    QCOMPARE(scheduler.inFlight(), 0);
}

void TestEngine::runTally_data()
{
    // Rows as "status mark": + visible and ticked, - visible and unticked, h hidden (and ticked).
    QTest::addColumn<QString>("rows");
    QTest::addColumn<bool>("settled");
    QTest::addColumn<bool>("searchOnly");
    QTest::addColumn<unsigned>("failed");
    QTest::addColumn<unsigned>("hidden");
    QTest::newRow("upload and verification failures count") << "6+ 10+ 9+" << true << false << 2u << 0u;
    QTest::newRow("a ticked row still flashing holds the end") << "9+ 7+" << false << false << 0u << 0u;
    QTest::newRow("an unticked running row does not") << "9+ 8-" << true << false << 0u << 0u;
    QTest::newRow("a hidden running row does not") << "9+ 4h" << true << false << 0u << 1u;
    QTest::newRow("failures of rows left out are not counted") << "6- 10h 9+" << true << false << 0u << 1u;
    QTest::newRow("a failed search is no failure") << "3- 9+" << true << false << 0u << 0u;
    QTest::newRow("search results only") << "2+ 3- 0+ 2h" << true << true << 0u << 1u;
    QTest::newRow("a search still running holds the end") << "2+ 1+" << false << false << 0u << 0u;
}

void TestEngine::runTally()
{
    QFETCH(QString, rows);
    QFETCH(bool, settled);
    QFETCH(bool, searchOnly);
    QFETCH(unsigned, failed);
    QFETCH(unsigned, hidden);
    TRunTally tally;
    for (const QString& entry : rows.split(QLatin1Char(' '))) {
        const auto status = TDeviceItemCtx::TStatus(entry.chopped(1).toInt());
        const QChar mark = entry.back();
        tally.add(status, mark == QLatin1Char('+'), mark == QLatin1Char('h'));
    }
    QCOMPARE(tally.allSettled(), settled);
    QCOMPARE(tally.searchOnly(), searchOnly);
    QCOMPARE(tally.failed(), failed);
    QCOMPARE(tally.hidden(), hidden);
}

void TestEngine::runPlan_data()
{
    using V = TRunPlan::TVerdict;
    using C = TDeviceItemCtx;
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("olderThan");
    QTest::addColumn<bool>("named");
    QTest::addColumn<int>("verdict");
    // The chosen family is always 2.
    QTest::newRow("read, right family") << int(C::stFound) << 2 << "1.0.0"
                                        << "" << true << int(V::WouldUpload);
    QTest::newRow("older than the filter") << int(C::stFound) << 2 << "1.0.0"
                                           << "3.1.0" << true << int(V::WouldUpload);
    QTest::newRow("the filter's own version") << int(C::stFound) << 2 << "3.1.0"
                                              << "3.1.0" << true << int(V::SkippedVersion);
    QTest::newRow("newer than the filter") << int(C::stFound) << 2 << "3.10.0"
                                           << "3.9" << true << int(V::SkippedVersion);
    QTest::newRow("another family") << int(C::stFound) << 3 << "1.0.0"
                                    << "" << true << int(V::SkippedFamily);
    QTest::newRow("not named") << int(C::stFound) << 2 << "1.0.0"
                               << "" << false << int(V::SkippedNotNamed);
    QTest::newRow("model not catalogued") << int(C::stFound) << 0 << "1.0.0"
                                          << "" << true << int(V::UnknownModel);
    QTest::newRow("unreadable") << int(C::stSearchFailed) << 0 << "-"
                                << "" << true << int(V::Unreadable);
    QTest::newRow("still reading") << int(C::stSearching) << 0 << "-"
                                   << "" << true << int(V::StillReading);
    QTest::newRow("in a run") << int(C::stFlashing) << 2 << "1.0.0"
                              << "" << true << int(V::Busy);
    QTest::newRow("failed in an earlier run: taken again") << int(C::stVerifyFailed) << 2 << "1.0.0"
                                                           << "" << true << int(V::WouldUpload);
}

// The command's selection: the same rule for its dry run and its run.
void TestEngine::runPlan()
{
    QFETCH(int, status);
    QFETCH(int, family);
    QFETCH(QString, version);
    QFETCH(QString, olderThan);
    QFETCH(bool, named);
    QFETCH(int, verdict);
    const TRunPlan::TVerdict found =
        TRunPlan::verdict(TDeviceItemCtx::TStatus(status), family, version, {2, olderThan}, true, named);
    QCOMPARE(TRunPlan::text(found), TRunPlan::text(TRunPlan::TVerdict(verdict)));
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_Engine.moc"
