#include "TDeviceItem.h"
#include "TDeviceTreeWidget.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TRunJournal.h"
#include "TRunScenario.h"
#include "TSimulatorProcess.h"
#include "TWindowFixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

namespace {

using S = TRunScenario;

const int runTimeoutMs = 30000;

int uploadsOf(const TSimulatorProcess& ASimulator, const QString& AAddress)
{
    return int(ASimulator.device(AAddress).value(QStringLiteral("uploads")).toArray().size());
}

QString journalFolder(const TWindowFixture& AFixture)
{
    return TRunJournal::directory(AFixture.globalData()->dataDir());
}

QStringList journalLines(const QString& APath)
{
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray line(const QJsonObject& AObject)
{
    return QJsonDocument(AObject).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject statusLine(const QString& ARun, const QString& ADevice, const QString& AState, const QString& AProcessState,
                       const QString& AVersion)
{
    return {{QStringLiteral("event"), QStringLiteral("status")},
            {QStringLiteral("run"), ARun},
            {QStringLiteral("time"), QStringLiteral("2026-12-01T01:00:00.000Z")},
            {QStringLiteral("device"), ADevice},
            {QStringLiteral("state"), AState},
            {QStringLiteral("process"), QStringLiteral("Upload Firmware (2/4)")},
            {QStringLiteral("processState"), AProcessState},
            {QStringLiteral("version"), AVersion}};
}

QJsonObject uploadLine(const QString& ARun, const QString& ADevice)
{
    return {{QStringLiteral("event"), QStringLiteral("upload")},
            {QStringLiteral("run"), ARun},
            {QStringLiteral("time"), QStringLiteral("2026-12-01T01:00:00.000Z")},
            {QStringLiteral("device"), ADevice},
            {QStringLiteral("state"), QStringLiteral("uploading")},
            {QStringLiteral("version"), QStringLiteral("1.0.0")}};
}

} // namespace

class TestWindowRollout : public QObject
{
    Q_OBJECT

private slots:
    void startTakesCanaryAndFailureLimit_data();
    void startTakesCanaryAndFailureLimit();
    void resumeGoesOnWhereTheJournalLeftOff();
    void resumeOfferCanBeDiscarded();
    void closingMidRunEndsItsJournal();
};

void TestWindowRollout::startTakesCanaryAndFailureLimit_data()
{
    QTest::addColumn<int>("canary");
    QTest::addColumn<int>("haltAfter");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<int>("uploaded");   // the first devices of the list that get an upload
    QTest::addColumn<QString>("reason"); // of the rows not started
    QTest::addColumn<QString>("note");   // appended to the summary

    // The third canary device was still waiting for its turn: it is not started either.
    QTest::newRow("canary fails") << 3 << 0 << QStringList{QStringLiteral("127.0.0.61")} << 2
                                  << QStringLiteral("Not started - canary failed")
                                  << QStringLiteral("; canary failed, 6 device(s) not started");
    QTest::newRow("canary passes") << 3 << 0 << QStringList{} << 8 << QString() << QString();
    QTest::newRow("failure limit") << 0 << 2 << QStringList{QStringLiteral("127.0.0.60"), QStringLiteral("127.0.0.61")}
                                   << 2 << QStringLiteral("Not started - stopped after 2 failure(s)")
                                   << QStringLiteral("; stopped after 2 failure(s), 6 device(s) not started");
    QTest::newRow("limit not reached") << 0 << 2 << QStringList{QStringLiteral("127.0.0.63")} << 8 << QString()
                                       << QString();
}

// The run's own limits: the devices after the canary, or after too many failures, are sent
// nothing and stay ticked with the reason; the journal holds the whole run.
void TestWindowRollout::startTakesCanaryAndFailureLimit()
{
    QFETCH(int, canary);
    QFETCH(int, haltAfter);
    QFETCH(QStringList, failing);
    QFETCH(int, uploaded);
    QFETCH(QString, reason);
    QFETCH(QString, note);

    QJsonArray devices;
    QByteArray list;
    for (int i = 0; i < 8; ++i) {
        const QString address = QStringLiteral("127.0.0.6%1").arg(i);
        QJsonObject extra;
        if (failing.contains(address))
            extra.insert(QStringLiteral("fault"), QStringLiteral("upload-500"));
        devices.append(S::device(address, QStringLiteral("KESTRION"), extra));
        list += address.toLatin1() + '\n';
    }
    TSimulatorProcess simulator(S::scenario(devices));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList(list));
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 64 * 1024));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, path, QStringLiteral("2.0.0"));
    // One upload at a time: a failure limit must also keep out the devices waiting for theirs.
    fixture.child<QSpinBox>("UploadsAtOnceSpinBox")->setValue(1);
    fixture.child<QSpinBox>("CanarySpinBox")->setValue(canary);
    fixture.child<QSpinBox>("HaltAfterSpinBox")->setValue(haltAfter);
    fixture.child<QPushButton>("StartPushButton")->click();
    QCOMPARE(fixture.statusText(), QStringLiteral("Processing 8 device(s)..."));

    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(8, int(failing.size())) + note, runTimeoutMs);
    for (int i = 0; i < 8; ++i) {
        const QString address = QStringLiteral("127.0.0.6%1").arg(i);
        const TDeviceItem* row = fixture.row(address);
        QCOMPARE(uploadsOf(simulator, address), i < uploaded ? 1 : 0);
        if (i < uploaded) {
            QCOMPARE(row->ctx->status(),
                     failing.contains(address) ? TDeviceItemCtx::stUploadFailed : TDeviceItemCtx::stVerified);
            continue;
        }
        QCOMPARE(row->ctx->status(), TDeviceItemCtx::stFound);
        QCOMPARE(row->text(6), reason);
        QCOMPARE(row->checkState(0), Qt::Checked);
        QVERIFY(row->ctx->runRecord().notStarted);
    }

    // One journal, owner only, whole: every device's last line is its final state, then the end.
    const QStringList journals = TRunJournal::journals(journalFolder(fixture));
    QCOMPARE(journals.size(), 1);
    QCOMPARE(QFile(journals.first()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
    const std::optional<TRunJournal::TContent> content = TRunJournal::read(journals.first());
    QVERIFY(content);
    QVERIFY(content->ended);
    QCOMPARE(content->header.face, QStringLiteral("window"));
    QCOMPARE(content->header.canary, canary);
    QCOMPARE(content->header.haltAfter, haltAfter);
    QCOMPARE(content->header.devices.size(), 8);
    QCOMPARE(content->header.listFile, QFileInfo(fixture.globalData()->listFilename()).absoluteFilePath());
    QHash<QString, QString> last;
    int uploadLines = 0;
    for (const TRunJournal::TEntry& entry : content->entries) {
        if (entry.event == QLatin1String("status"))
            last.insert(entry.device, entry.state);
        uploadLines += entry.event == QLatin1String("upload");
    }
    QCOMPARE(uploadLines, uploaded);
    for (int i = 0; i < 8; ++i)
        QCOMPARE(last.value(QStringLiteral("127.0.0.6%1:80").arg(i)),
                 i >= uploaded                                            ? QStringLiteral("found")
                 : failing.contains(QStringLiteral("127.0.0.6%1").arg(i)) ? QStringLiteral("uploadFailed")
                                                                          : QStringLiteral("verified"));

    // The row's history shows the same entries, oldest first.
    fixture.window()->showHistory(fixture.row(QStringLiteral("127.0.0.60"))->ctx);
    auto* dialog = fixture.window()->findChild<QDialog*>(QStringLiteral("HistoryDialog"));
    QVERIFY(dialog);
    auto* history = dialog->findChild<QTreeWidget*>(QStringLiteral("HistoryTree"));
    QVERIFY(history->topLevelItemCount() >= 2);
    QCOMPARE(history->topLevelItem(0)->text(3), QStringLiteral("uploading"));
    QCOMPARE(history->topLevelItem(history->topLevelItemCount() - 1)->text(3),
             failing.contains(QStringLiteral("127.0.0.60")) ? QStringLiteral("uploadFailed")
                                                            : QStringLiteral("verified"));
    dialog->close();
}

// A journal cut off by a crash (its last line torn): devices that ended keep that, a device that
// took the image before the crash is verified without a second upload, the rest are upgraded.
void TestWindowRollout::resumeGoesOnWhereTheJournalLeftOff()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.70"), QStringLiteral("KESTRION"),
                  {{QStringLiteral("version"), QStringLiteral("2.0.0")}}),
        S::device(QStringLiteral("127.0.0.71"), QStringLiteral("KESTRION"),
                  {{QStringLiteral("version"), QStringLiteral("2.0.0")}}),
        S::device(QStringLiteral("127.0.0.72"), QStringLiteral("KESTRION")),
        S::device(
            QStringLiteral("127.0.0.73"), QStringLiteral("KESTRION"),
            {{QStringLiteral("user"), QStringLiteral("tech")}, {QStringLiteral("password"), QStringLiteral("s3cret")}}),
        S::device(QStringLiteral("127.0.0.74"), QStringLiteral("KESTRION")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    const QByteArray image = S::image("2.0.0", 64 * 1024);
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), image);
    const QString list =
        fixture.writeFile(QStringLiteral("devices.txt"), "127.0.0.70\nhttp://tech:s3cret@127.0.0.73\n");

    TRunJournal::THeader header;
    header.face = QStringLiteral("window");
    header.file = path;
    header.sha256 = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    header.version = QStringLiteral("2.0.0");
    S::chooseFamily(fixture, "Kestrion model 3");
    header.uploadUrl = fixture.globalData()->upgradePostUrl();
    header.family = fixture.globalData()->currentFilter();
    header.listFile = list;
    for (int i = 0; i < 5; ++i)
        header.devices << QStringLiteral("127.0.0.7%1:80").arg(i);
    QString journalPath;
    {
        TRunJournal journal;
        QString error;
        QVERIFY2(journal.create(journalFolder(fixture), header, &error), qPrintable(error));
        journalPath = journal.path();
    }
    const QString run = TRunJournal::read(journalPath)->header.runId;
    QFile file(journalPath);
    QVERIFY(file.open(QIODevice::Append));
    file.write(line(uploadLine(run, QStringLiteral("127.0.0.70:80"))));
    file.write(line(statusLine(run, QStringLiteral("127.0.0.70:80"), QStringLiteral("verified"),
                               QStringLiteral("Successful"), QStringLiteral("2.0.0"))));
    // Flashing when the program went: the device has the image now.
    file.write(line(uploadLine(run, QStringLiteral("127.0.0.71:80"))));
    file.write(line(statusLine(run, QStringLiteral("127.0.0.71:80"), QStringLiteral("flashing"),
                               QStringLiteral("Flashing..."), QStringLiteral("1.0.0"))));
    // Its upload went out but never arrived whole.
    file.write(line(uploadLine(run, QStringLiteral("127.0.0.72:80"))));
    // 127.0.0.73 was still waiting for its turn.
    file.write(line(statusLine(run, QStringLiteral("127.0.0.73:80"), QStringLiteral("uploading"),
                               QStringLiteral("Waiting for a free upload slot..."), QStringLiteral("1.0.0"))));
    file.write(line(statusLine(run, QStringLiteral("127.0.0.74:80"), QStringLiteral("uploadFailed"),
                               QStringLiteral("Failed - Internal Server Error"), QStringLiteral("1.0.0"))));
    file.write("{\"event\":\"status\",\"run\":\"" + run.toLatin1() + "\",\"device\":\"127.0.0.7");
    file.close();

    QCOMPARE(TRunJournal::unfinished(journalFolder(fixture)), journalPath);
    QVERIFY(fixture.window()->resumeRun(journalPath));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(5, 1), runTimeoutMs);
    const QList<int> uploads{0, 0, 1, 1, 0};
    const QList<TDeviceItemCtx::TStatus> statuses{TDeviceItemCtx::stVerified, TDeviceItemCtx::stVerified,
                                                  TDeviceItemCtx::stVerified, TDeviceItemCtx::stVerified,
                                                  TDeviceItemCtx::stUploadFailed};
    for (int i = 0; i < 5; ++i) {
        const QString address = QStringLiteral("127.0.0.7%1").arg(i);
        QCOMPARE(uploadsOf(simulator, address), uploads.at(i));
        QCOMPARE(fixture.row(address)->ctx->status(), statuses.at(i));
    }
    QCOMPARE(fixture.row(QStringLiteral("127.0.0.74"))->text(6), QStringLiteral("Failed - Internal Server Error"));
    // The credentials came from the run's list file.
    const QJsonObject upload =
        simulator.device(QStringLiteral("127.0.0.73")).value(QStringLiteral("uploads")).toArray().at(0).toObject();
    QCOMPARE(upload.value(QStringLiteral("authorization")).toString(),
             QStringLiteral("Basic ") + QString::fromLatin1(QByteArrayLiteral("tech:s3cret").toBase64()));

    // The same journal goes on, and ends: nothing is left to resume, and nothing secret is in it.
    QCOMPARE(TRunJournal::journals(journalFolder(fixture)).size(), 1);
    const std::optional<TRunJournal::TContent> content = TRunJournal::read(journalPath);
    QVERIFY(content && content->ended);
    QVERIFY(TRunJournal::unfinished(journalFolder(fixture)).isEmpty());
    QFile written(journalPath);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray all = written.readAll();
    QVERIFY(all.contains("\"event\":\"resume\""));
    QVERIFY(!all.contains("s3cret") && !all.contains("tech"));

    // A changed image: the resume is refused, and says why.
    TRunJournal::THeader second = header;
    {
        TRunJournal journal;
        QVERIFY(journal.create(journalFolder(fixture), second));
        journalPath = journal.path();
    }
    fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.1", 64 * 1024));
    QVERIFY(!fixture.window()->resumeRun(journalPath));
    QVERIFY2(fixture.messageBoxes().last().startsWith(QStringLiteral("Resume Run|") + path +
                                                      QStringLiteral(" has changed since the run")),
             qPrintable(fixture.messageBoxes().last()));
}

// "Discard" keeps the journal for the history but does not offer it again; "Later" does.
void TestWindowRollout::resumeOfferCanBeDiscarded()
{
    TWindowFixture fixture;
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 1024));
    TRunJournal::THeader header;
    header.file = path;
    header.version = QStringLiteral("2.0.0");
    header.family = 3;
    header.devices << QStringLiteral("127.0.0.80:80");
    {
        TRunJournal journal;
        QVERIFY(journal.create(journalFolder(fixture), header));
    }
    fixture.answerBoxesWith(QMessageBox::No);
    fixture.window()->offerResume();
    QCOMPARE(fixture.messageBoxes().size(), 1);
    QVERIFY2(fixture.messageBoxes().first().startsWith(QStringLiteral("Resume Run|The run ")),
             qPrintable(fixture.messageBoxes().first()));
    QVERIFY(!TRunJournal::unfinished(journalFolder(fixture)).isEmpty());
    QCOMPARE(fixture.tree()->topLevelItemCount(), 0);

    fixture.answerBoxesWith(QMessageBox::Discard);
    fixture.window()->offerResume();
    QCOMPARE(fixture.messageBoxes().size(), 2);
    QVERIFY(TRunJournal::unfinished(journalFolder(fixture)).isEmpty());
    QCOMPARE(TRunJournal::journals(journalFolder(fixture)).size(), 1);
    fixture.window()->offerResume();
    QCOMPARE(fixture.messageBoxes().size(), 2);
}

// Closing the window mid-run ends every row there and then: the run is over, not one to resume.
void TestWindowRollout::closingMidRunEndsItsJournal()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.90"), QStringLiteral("KESTRION"), {{QStringLiteral("flashMs"), 20000}}),
        S::device(QStringLiteral("127.0.0.91"), QStringLiteral("KESTRION")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.90\n127.0.0.91\n"));
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 64 * 1024));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, path, QStringLiteral("2.0.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(uploadsOf(simulator, QStringLiteral("127.0.0.90")) == 1 &&
                                 fixture.row(QStringLiteral("127.0.0.91"))->ctx->status() == TDeviceItemCtx::stVerified,
                             runTimeoutMs);
    fixture.answerBoxesWith(QMessageBox::Yes);
    fixture.window()->close();
    const QStringList journals = TRunJournal::journals(journalFolder(fixture));
    QCOMPARE(journals.size(), 1);
    const std::optional<TRunJournal::TContent> content = TRunJournal::read(journals.first());
    QVERIFY(content && content->ended);
    QVERIFY(journalLines(journals.first()).last().contains(QLatin1String("\"failed\":1")));
    QVERIFY(TRunJournal::unfinished(journalFolder(fixture)).isEmpty());
}

QTEST_MAIN(TestWindowRollout)
#include "tst_WindowRollout.moc"
