#include "TCommandRun.h"
#include "TDeviceItem.h"
#include "TRunScenario.h"
#include "TSimulatorProcess.h"
#include "TWindowFixture.h"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <csignal>

namespace {

using S = TRunScenario;

using TResult = TCommandRun::TResult;

TResult runCommand(const QString& AHome, const QStringList& AArguments, int ATimeoutMs = 60000,
                   int ADivisor = TWindowFixture::timeDivisor)
{
    QProcess process;
    TCommandRun::prepare(process, AHome, ADivisor);
    process.start(QStringLiteral(ZLM_UPGRADE_BINARY), AArguments);
    process.closeWriteChannel();
    TResult result;
    if (!process.waitForFinished(ATimeoutMs)) {
        process.kill();
        process.waitForFinished();
        qWarning("zlm-upgrade did not end within %d ms", ATimeoutMs);
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QByteArray readFile(const QString& APath)
{
    QFile file(APath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QSet<QString> addressesWith(const QHash<QString, QJsonObject>& ARows, const QString& AKey, const QString& AValue)
{
    QSet<QString> found;
    for (auto it = ARows.begin(); it != ARows.end(); ++it) {
        if (it.value().value(AKey).toString() == AValue)
            found.insert(it.key());
    }
    return found;
}

int uploadsReceived(const TSimulatorProcess& ASimulator, const QString& AAddress)
{
    const QJsonObject device = ASimulator.device(AAddress);
    return device.isEmpty() ? -1 : int(device.value(QStringLiteral("uploads")).toArray().size());
}

const QString brisca = QStringLiteral("Brisca model 2");

// A connection failure names how long it took, which differs from run to run.
QString withoutTimes(QString AText)
{
    static const QRegularExpression times(QStringLiteral("after \\d+ ms"));
    return AText.replace(times, QStringLiteral("after N ms"));
}

} // namespace

class TestUpgradeCommand : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void badInputIsRefusedWithItsReason_data();
    void badInputIsRefusedWithItsReason();
    void sameOutcomeAsTheWindow();
    void dryRunSendsNothingAndSelectsWhatARunTakes();
    void terminalAsksBeforeSending();
    void checkDevicesShowsWhatStartTakes();
    void searchTakesTheDevicesThatAnswer();
    void downloadSendsTheStoragesLatest();
    void setupRunSendsTheConfiguration();
    void thousandDevicesWithoutADisplay();
    void interruptEndsTheRunWithAFullReport_data();
    void interruptEndsTheRunWithAFullReport();
    void credentialsStayOutOfEveryOutput();
    void csvReportReadsBackWithAStandardReader();

private:
    QString file(const QString& AName, const QByteArray& AContent);

    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/zlm-upgrade-test-XXXXXX")};
    QString m_home;
    QString m_image;
};

QString TestUpgradeCommand::file(const QString& AName, const QByteArray& AContent)
{
    const QString path = m_dir.filePath(AName);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(AContent) != AContent.size())
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

void TestUpgradeCommand::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_home = m_dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(m_home));
    m_image = file(QStringLiteral("brisca_3.1.0.zlm"), S::image("3.1.0", 64 * 1024));
}

void TestUpgradeCommand::badInputIsRefusedWithItsReason_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString list = file(QStringLiteral("two.txt"), "127.0.0.2\n127.0.0.3\n");
    const QString setup = file(QStringLiteral("setup.xml"), "<setup/>");
    const QString missing = m_dir.filePath(QStringLiteral("missing.zlm"));
    const QStringList run{QStringLiteral("--family"), brisca, QStringLiteral("--yes")};
    const QStringList firmware{QStringLiteral("--firmware"), m_image, QStringLiteral("--version"),
                               QStringLiteral("3.1.0")};
    const QStringList fromList{QStringLiteral("--list"), list};

    QTest::newRow("no devices") << run + firmware
                                << QStringLiteral("no devices: give --list FILE, --search or --device ADDRESS");
    QTest::newRow("missing list")
        << QStringList{QStringLiteral("--list"), m_dir.filePath(QStringLiteral("none.txt"))} + run + firmware
        << QStringLiteral("the device list %1 does not exist").arg(m_dir.filePath(QStringLiteral("none.txt")));
    QTest::newRow("unreadable list") << QStringList{QStringLiteral("--list"), m_dir.path()} + run + firmware
                                     << QStringLiteral("the device list %1 cannot be read").arg(m_dir.path());
    QTest::newRow("missing firmware") << fromList + run +
                                             QStringList{QStringLiteral("--firmware"), missing,
                                                         QStringLiteral("--version"), QStringLiteral("3.1.0")}
                                      << QStringLiteral("the firmware image %1 does not exist").arg(missing);
    QTest::newRow("version missing") << fromList + run + QStringList{QStringLiteral("--firmware"), m_image}
                                     << QStringLiteral("--version is required with --firmware");
    QTest::newRow("unknown family")
        << fromList + firmware +
               QStringList{QStringLiteral("--family"), QStringLiteral("Nosuch"), QStringLiteral("--yes")}
        << QStringLiteral("unknown family Nosuch; the catalogue has: Kestrion model 3, Brisca model 2");
    QTest::newRow("no family") << fromList + firmware << QStringLiteral("--family is required");
    QTest::newRow("nothing to send") << fromList + run << QStringLiteral("nothing to send");
    QTest::newRow("two things to send") << fromList + run + firmware + QStringList{QStringLiteral("--setup"), setup}
                                        << QStringLiteral("give only one of --firmware, --setup and --download");
    QTest::newRow("image as setup") << fromList + run + QStringList{QStringLiteral("--setup"), m_image}
                                    << QStringLiteral("is not a configuration file (.xml)");
    QTest::newRow("uploads at once 0") << fromList + run + firmware +
                                              QStringList{QStringLiteral("--uploads-at-once"), QStringLiteral("0")}
                                       << QStringLiteral("--uploads-at-once takes a number from 1 to 256, not 0");
    QTest::newRow("report of another kind")
        << fromList + run + firmware + QStringList{QStringLiteral("--report"), m_dir.filePath(QStringLiteral("r.txt"))}
        << QStringLiteral("must end in .csv or .json");
    QTest::newRow("credentials on the command line")
        << run + firmware + QStringList{QStringLiteral("--device"), QStringLiteral("http://op:Secret1@127.0.0.2")}
        << QStringLiteral("--device takes no credentials");
    QTest::newRow("unknown option") << fromList + run + firmware + QStringList{QStringLiteral("--frobnicate")}
                                    << QStringLiteral("Unknown option 'frobnicate'");
}

// Each is refused before anything is read or sent, with the problem named.
void TestUpgradeCommand::badInputIsRefusedWithItsReason()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const TResult result = runCommand(m_home, arguments, 20000);
    QVERIFY2(result.code == 2, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(QString::fromUtf8(result.err).contains(message), qPrintable(TCommandRun::describe(result)));
    QVERIFY2(result.err.startsWith("zlm-upgrade: "), qPrintable(TCommandRun::describe(result)));
    QVERIFY2(result.out.isEmpty(), qPrintable(TCommandRun::describe(result)));
    // Not even a refusal repeats a password it was given.
    QVERIFY(!result.err.contains("Secret1"));
}

// Healthy, with credentials, wrong version, upload 500, refused: the window and the command end
// each device with the same status and texts.
void TestUpgradeCommand::sameOutcomeAsTheWindow()
{
    const QJsonObject credentials{{QStringLiteral("user"), QStringLiteral("admin")},
                                  {QStringLiteral("password"), QStringLiteral("pw")}};
    const auto fault = [](const char* AName) { return QJsonObject{{QStringLiteral("fault"), QLatin1String(AName)}}; };
    const QJsonObject scenario = S::scenario({
        S::device(QStringLiteral("127.0.0.70"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.0.71"), QStringLiteral("BRISCA"), credentials),
        S::device(QStringLiteral("127.0.0.72"), QStringLiteral("BRISCA"), fault("wrong-version")),
        S::device(QStringLiteral("127.0.0.73"), QStringLiteral("BRISCA"), fault("upload-500")),
        S::device(QStringLiteral("127.0.0.74"), QStringLiteral("BRISCA"), fault("refuse")),
    });
    const QByteArray list = "127.0.0.70\nhttp://admin:pw@127.0.0.71\n127.0.0.72\n127.0.0.73\n127.0.0.74\n";
    const QStringList addresses{QStringLiteral("127.0.0.70"), QStringLiteral("127.0.0.71"),
                                QStringLiteral("127.0.0.72"), QStringLiteral("127.0.0.73"),
                                QStringLiteral("127.0.0.74")};

    struct Outcome
    {
        bool success = false;
        QString process;
        QString state;
    };
    QHash<QString, Outcome> window;
    {
        TSimulatorProcess simulator(scenario);
        QVERIFY(simulator.isReady());
        TWindowFixture fixture;
        QVERIFY(fixture.loadList(list));
        S::chooseFamily(fixture, "Brisca model 2");
        S::chooseFirmware(fixture, m_image, QStringLiteral("3.1.0"));
        fixture.child<QPushButton>("StartPushButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(4, 2), 30000);
        for (const QString& address : addresses) {
            const TDeviceItem* row = fixture.row(address);
            QVERIFY(row);
            window.insert(address, {row->ctx->status() == TDeviceItemCtx::stVerified, row->text(5), row->text(6)});
        }
    }

    TSimulatorProcess simulator(scenario);
    QVERIFY(simulator.isReady());
    const QString report = m_dir.filePath(QStringLiteral("same.json"));
    const TResult result = runCommand(m_home, {QStringLiteral("--list"), file(QStringLiteral("same.txt"), list),
                                               QStringLiteral("--family"), brisca, QStringLiteral("--firmware"),
                                               m_image, QStringLiteral("--version"), QStringLiteral("3.1.0"),
                                               QStringLiteral("--yes"), QStringLiteral("--report"), report});
    QVERIFY2(result.code == 1, qPrintable(TCommandRun::describe(result)));
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(rows.size(), addresses.size());
    for (const QString& address : addresses) {
        const QJsonObject row = rows.value(address);
        const Outcome expected = window.value(address);
        const QString command =
            QStringLiteral("%1 | %2 | %3")
                .arg(row.value(QStringLiteral("status")).toString(), row.value(QStringLiteral("process")).toString(),
                     row.value(QStringLiteral("processState")).toString());
        const QString seen = QStringLiteral("%1: window %2 | %3 | %4, command %5")
                                 .arg(address, expected.success ? QStringLiteral("success") : QStringLiteral("-"),
                                      expected.process, expected.state, command);
        QVERIFY2((row.value(QStringLiteral("status")).toString() == QLatin1String("success")) == expected.success,
                 qPrintable(seen));
        QVERIFY2(row.value(QStringLiteral("process")).toString() == expected.process, qPrintable(seen));
        QVERIFY2(withoutTimes(row.value(QStringLiteral("processState")).toString()) == withoutTimes(expected.state),
                 qPrintable(seen));
    }
    QVERIFY(window.value(QStringLiteral("127.0.0.70")).success);
    QVERIFY(window.value(QStringLiteral("127.0.0.71")).success);
    QCOMPARE(window.value(QStringLiteral("127.0.0.72")).state, QStringLiteral("Failed - bad firmware version"));
    // Each device that settled in the run got its line, with the same texts.
    for (const QString& address : addresses.mid(0, 4)) {
        const Outcome expected = window.value(address);
        const QString line = QStringLiteral("%1:80  %2  %3  %4\n")
                                 .arg(address, expected.success ? QStringLiteral("success") : QStringLiteral("failed"),
                                      expected.process, expected.state);
        QVERIFY2(QString::fromUtf8(result.out).contains(line), qPrintable(line + TCommandRun::describe(result)));
    }
    QVERIFY2(result.out.contains("Processing 4 device(s)... finished, failed 2 device(s)"),
             qPrintable(TCommandRun::describe(result)));
}

// The check reads every device, names what a run would do and sends nothing; the run that follows
// with the same options uploads to exactly the devices the check named.
void TestUpgradeCommand::dryRunSendsNothingAndSelectsWhatARunTakes()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.80"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.0.81"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.0.82"), QStringLiteral("BRISCA"),
                  {{QStringLiteral("version"), QStringLiteral("3.1.0")}}),
        S::device(QStringLiteral("127.0.0.83"), QStringLiteral("KESTRION")),
        S::device(QStringLiteral("127.0.0.85"), QStringLiteral("BRISCA")),
    }));
    QVERIFY(simulator.isReady());
    const QStringList all{QStringLiteral("127.0.0.80"), QStringLiteral("127.0.0.81"), QStringLiteral("127.0.0.82"),
                          QStringLiteral("127.0.0.83"), QStringLiteral("127.0.0.84"), QStringLiteral("127.0.0.85")};
    const QString list = file(QStringLiteral("dry.txt"), all.join(QLatin1Char('\n')).toUtf8() + '\n');
    const QStringList options{QStringLiteral("--list"),       list,
                              QStringLiteral("--family"),     brisca,
                              QStringLiteral("--older-than"), QStringLiteral("3.1.0"),
                              QStringLiteral("--device"),     QStringLiteral("127.0.0.80"),
                              QStringLiteral("--device"),     QStringLiteral("127.0.0.81:80"),
                              QStringLiteral("--device"),     QStringLiteral("127.0.0.82"),
                              QStringLiteral("--device"),     QStringLiteral("127.0.0.83"),
                              QStringLiteral("--device"),     QStringLiteral("127.0.0.84"),
                              QStringLiteral("--firmware"),   m_image,
                              QStringLiteral("--version"),    QStringLiteral("3.1.0")};
    const QString checkReport = m_dir.filePath(QStringLiteral("check.json"));
    const TResult check =
        runCommand(m_home, options + QStringList{QStringLiteral("--dry-run"), QStringLiteral("--report"), checkReport});
    QVERIFY2(check.code == 0, qPrintable(TCommandRun::describe(check)));
    const QString expectedLines[] = {
        QStringLiteral("127.0.0.80:80  would upload\n"),
        QStringLiteral("127.0.0.81:80  would upload\n"),
        QStringLiteral("127.0.0.82:80  skipped: version not older\n"),
        QStringLiteral("127.0.0.83:80  skipped: family\n"),
        QStringLiteral("127.0.0.84:80  skipped: unreadable\n"),
        QStringLiteral("127.0.0.85:80  skipped: not named\n"),
    };
    for (const QString& line : expectedLines)
        QVERIFY2(QString::fromUtf8(check.out).contains(line), qPrintable(line + TCommandRun::describe(check)));
    const QHash<QString, QJsonObject> checked = TCommandRun::reportRows(checkReport);
    QCOMPARE(checked.size(), all.size());
    const QSet<QString> wouldUpload =
        addressesWith(checked, QStringLiteral("processState"), QStringLiteral("would upload"));
    QCOMPARE(wouldUpload, (QSet<QString>{QStringLiteral("127.0.0.80"), QStringLiteral("127.0.0.81")}));
    for (const QString& address : all)
        QCOMPARE(addressesWith(checked, QStringLiteral("status"), QStringLiteral("not started")).contains(address),
                 true);

    // Not on a terminal and not told --yes: refused before anything is sent.
    const TResult unasked = runCommand(m_home, options);
    QVERIFY2(unasked.code == 2, qPrintable(TCommandRun::describe(unasked)));
    QVERIFY2(unasked.err.contains("not on a terminal: add --yes"), qPrintable(TCommandRun::describe(unasked)));
    for (const QString& address : all) {
        if (address != QLatin1String("127.0.0.84"))
            QCOMPARE(uploadsReceived(simulator, address), 0);
    }

    const QString runReport = m_dir.filePath(QStringLiteral("run.json"));
    const TResult run =
        runCommand(m_home, options + QStringList{QStringLiteral("--yes"), QStringLiteral("--report"), runReport});
    QVERIFY2(run.code == 0, qPrintable(TCommandRun::describe(run)));
    const QHash<QString, QJsonObject> ran = TCommandRun::reportRows(runReport);
    QCOMPARE(addressesWith(ran, QStringLiteral("status"), QStringLiteral("success")), wouldUpload);
    for (const QString& address : all) {
        if (address != QLatin1String("127.0.0.84"))
            QCOMPARE(uploadsReceived(simulator, address), wouldUpload.contains(address) ? 1 : 0);
    }
}

// On a terminal the command asks, and a "no" sends nothing; while a run goes on the terminal shows
// a live status line.
void TestUpgradeCommand::terminalAsksBeforeSending()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.0.160"), QStringLiteral("BRISCA"))}));
    QVERIFY(simulator.isReady());
    const QString list = file(QStringLiteral("terminal.txt"), "127.0.0.160\n");
    for (const char* answer : {"n\n", "y\n"}) {
        QProcess process;
        TCommandRun::prepare(process, m_home, TWindowFixture::timeDivisor);
        // script(1) gives the command a terminal of its own.
        process.start(QStringLiteral("script"),
                      {QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"),
                       QStringLiteral("'%1' --list '%2' --family 'Brisca model 2' --firmware '%3' --version 3.1.0")
                           .arg(QStringLiteral(ZLM_UPGRADE_BINARY), list, m_image),
                       QStringLiteral("/dev/null")});
        QVERIFY(process.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += process.readAll()).contains("Send to 1 device(s)? [y/N] "), 20000);
        process.write(answer);
        QVERIFY(process.waitForFinished(30000));
        out += process.readAll();
        const bool yes = answer[0] == 'y';
        QVERIFY2(process.exitCode() == (yes ? 0 : 1), out.constData());
        QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.0.160")), yes ? 1 : 0);
        QVERIFY2(out.contains(yes ? "127.0.0.160:80  success" : "not confirmed; nothing was sent"), out.constData());
        if (yes)
            QVERIFY2(out.contains("\r\033[K[00:00:0") && out.contains(" of 1"), out.constData());
    }
}

// The window's check: a verdict per row by Start's own rule, nothing sent; Start then takes exactly
// the rows the check said it would.
void TestUpgradeCommand::checkDevicesShowsWhatStartTakes()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.130"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.0.131"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.0.132"), QStringLiteral("BRISCA"),
                  {{QStringLiteral("version"), QStringLiteral("3.1.0")}}),
        S::device(QStringLiteral("127.0.0.133"), QStringLiteral("KESTRION")),
        S::device(QStringLiteral("127.0.0.135"), QStringLiteral("BRISCA")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.130\n127.0.0.131\n127.0.0.132\n127.0.0.133\n127.0.0.134\n127.0.0.135\n"));
    S::chooseFamily(fixture, "Brisca model 2");
    fixture.child<QLineEdit>("FilterLineEdit")->setText(QStringLiteral("3.1.0"));
    fixture.child<QPushButton>("ApplyFilterPushButton")->click();
    S::chooseFirmware(fixture, m_image, QStringLiteral("3.1.0"));
    fixture.row(QStringLiteral("127.0.0.135"))->setCheckState(0, Qt::Unchecked);

    fixture.child<QAction>("actionCheckDevices")->trigger();
    auto* dialog = fixture.child<QDialog>("CheckDevicesDialog");
    QVERIFY(dialog);
    auto* tree = dialog->findChild<QTreeWidget*>(QStringLiteral("CheckDevicesTree"));
    QVERIFY(tree);
    QHash<QString, QString> verdicts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        verdicts.insert(tree->topLevelItem(i)->text(0), tree->topLevelItem(i)->text(4));
    const QHash<QString, QString> expected{
        {QStringLiteral("127.0.0.130:80"), QStringLiteral("would upload")},
        {QStringLiteral("127.0.0.131:80"), QStringLiteral("would upload")},
        {QStringLiteral("127.0.0.132:80"), QStringLiteral("skipped: version not older")},
        {QStringLiteral("127.0.0.133:80"), QStringLiteral("skipped: family")},
        {QStringLiteral("127.0.0.134:80"), QStringLiteral("skipped: unreadable")},
        {QStringLiteral("127.0.0.135:80"), QStringLiteral("skipped: not ticked")},
    };
    QCOMPARE(verdicts, expected);
    QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("CheckDevicesSummary"))
                ->text()
                .startsWith(QLatin1String("2 of 6 device(s) would be upgraded.")));
    for (const char* address : {"127.0.0.130", "127.0.0.131", "127.0.0.132", "127.0.0.133", "127.0.0.135"})
        QCOMPARE(uploadsReceived(simulator, QLatin1String(address)), 0);
    dialog->close();

    fixture.child<QPushButton>("StartPushButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(2, 0), 30000);
    for (const char* address : {"127.0.0.130", "127.0.0.131", "127.0.0.132", "127.0.0.133", "127.0.0.135"}) {
        const bool taken =
            expected.value(QLatin1String(address) + QStringLiteral(":80")) == QLatin1String("would upload");
        QCOMPARE(uploadsReceived(simulator, QLatin1String(address)), taken ? 1 : 0);
    }
}

// Devices found by the UDP search need no read of their own; a listed device joins them once.
void TestUpgradeCommand::searchTakesTheDevicesThatAnswer()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.120"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.0.121"), QStringLiteral("KESTRION")),
        S::device(QStringLiteral("127.0.0.122"), QStringLiteral("BRISCA")),
    }));
    QVERIFY(simulator.isReady());
    const QString report = m_dir.filePath(QStringLiteral("search.json"));
    const TResult result =
        runCommand(m_home, {QStringLiteral("--search"), QStringLiteral("--list"),
                            file(QStringLiteral("search.txt"), "127.0.0.122\n"), QStringLiteral("--family"), brisca,
                            QStringLiteral("--firmware"), m_image, QStringLiteral("--version"), QStringLiteral("3.1.0"),
                            QStringLiteral("--yes"), QStringLiteral("--report"), report});
    QVERIFY2(result.code == 0, qPrintable(TCommandRun::describe(result)));
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(addressesWith(rows, QStringLiteral("status"), QStringLiteral("success")),
             (QSet<QString>{QStringLiteral("127.0.0.120"), QStringLiteral("127.0.0.122")}));
    QCOMPARE(rows.value(QStringLiteral("127.0.0.121")).value(QStringLiteral("processState")).toString(),
             QStringLiteral("skipped: family"));
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.0.122")), 1);
}

// --download fetches the family's latest image and its version, then runs with them; a storage that
// fails stops the command before anything is sent.
void TestUpgradeCommand::downloadSendsTheStoragesLatest()
{
    const QJsonObject storage{{QStringLiteral("listen"), QStringLiteral("127.0.0.1:8090")},
                              {QStringLiteral("version"), QStringLiteral("2.1.0")}};
    const QString list = file(QStringLiteral("download.txt"), "127.0.0.140\n");
    const QStringList options{QStringLiteral("--list"),     list,
                              QStringLiteral("--family"),   brisca,
                              QStringLiteral("--download"), QStringLiteral("--yes")};
    {
        TSimulatorProcess simulator(
            S::scenario({S::device(QStringLiteral("127.0.0.140"), QStringLiteral("BRISCA"))}, storage));
        QVERIFY(simulator.isReady());
        const QString report = m_dir.filePath(QStringLiteral("download.json"));
        const TResult result = runCommand(m_home, options + QStringList{QStringLiteral("--report"), report});
        QVERIFY2(result.code == 0, qPrintable(TCommandRun::describe(result)));
        QVERIFY2(result.out.contains("version 2.1.0"), qPrintable(TCommandRun::describe(result)));
        const QJsonObject row = TCommandRun::reportRows(report).value(QStringLiteral("127.0.0.140"));
        QCOMPARE(row.value(QStringLiteral("versionAfter")).toString(), QStringLiteral("2.1.0"));
        QVERIFY(!row.value(QStringLiteral("imageSha256")).toString().isEmpty());
    }
    QJsonObject broken = storage;
    broken.insert(QStringLiteral("fault"), QStringLiteral("invalid-script"));
    TSimulatorProcess simulator(
        S::scenario({S::device(QStringLiteral("127.0.0.140"), QStringLiteral("BRISCA"))}, broken));
    QVERIFY(simulator.isReady());
    const TResult result = runCommand(m_home, options);
    QVERIFY2(result.code == 2, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(result.err.contains("zlm-upgrade: the firmware could not be downloaded: "),
             qPrintable(TCommandRun::describe(result)));
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.0.140")), 0);
}

void TestUpgradeCommand::setupRunSendsTheConfiguration()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.0.150"), QStringLiteral("BRISCA"))}));
    QVERIFY(simulator.isReady());
    const QString setup =
        file(QStringLiteral("site.xml"), "<?xml version=\"1.0\"?>\n<setup><name>north</name></setup>\n");
    const TResult result = runCommand(
        m_home, {QStringLiteral("--list"), file(QStringLiteral("setup.txt"), "127.0.0.150\n"),
                 QStringLiteral("--family"), brisca, QStringLiteral("--setup"), setup, QStringLiteral("--yes")});
    QVERIFY2(result.code == 0, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(
        QString::fromUtf8(result.out)
            .contains(
                QStringLiteral("Plan: send the configuration %1 to 1 device(s) of family Brisca model 2").arg(setup)),
        qPrintable(TCommandRun::describe(result)));
    QVERIFY2(
        result.out.contains("127.0.0.150:80  success  Verification (4/4)  Successful (warning: only FW version can "
                            "be verified, not all configuration)\n"),
        qPrintable(TCommandRun::describe(result)));
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.0.150")), 1);
}

// 1000 devices, ten of which come back with the wrong version: one report row each, exit 1; then
// a run where none fails (0) and one that selects nothing (3).
void TestUpgradeCommand::thousandDevicesWithoutADisplay()
{
    QJsonArray devices;
    QByteArray list;
    QSet<QString> wrong;
    for (int i = 0; i < 1000; ++i) {
        const QString address = QStringLiteral("127.0.%1.%2").arg(10 + i / 200).arg(1 + i % 200);
        QJsonObject extra;
        if (i % 100 == 42) {
            extra.insert(QStringLiteral("fault"), QStringLiteral("wrong-version"));
            wrong.insert(address);
        }
        devices.append(S::device(address, QStringLiteral("BRISCA"), extra));
        list += address.toUtf8() + '\n';
    }
    TSimulatorProcess simulator(S::scenario(devices));
    QVERIFY(simulator.isReady());
    const QString listFile = file(QStringLiteral("thousand.txt"), list);
    const QStringList options{
        QStringLiteral("--list"),     listFile, QStringLiteral("--family"),  brisca,
        QStringLiteral("--firmware"), m_image,  QStringLiteral("--version"), QStringLiteral("3.1.0"),
        QStringLiteral("--yes")};
    const QString report = m_dir.filePath(QStringLiteral("thousand.json"));
    const TResult run = runCommand(m_home,
                                   options + QStringList{QStringLiteral("--uploads-at-once"), QStringLiteral("64"),
                                                         QStringLiteral("--report"), report},
                                   240000);
    QVERIFY2(run.code == 1, qPrintable(TCommandRun::describe(run).left(4000)));
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(rows.size(), 1000);
    QCOMPARE(addressesWith(rows, QStringLiteral("status"), QStringLiteral("failed")), wrong);
    QCOMPARE(addressesWith(rows, QStringLiteral("status"), QStringLiteral("success")).size(), 990);
    QVERIFY(run.out.contains("Processing 1000 device(s)... finished, failed 10 device(s)"));
    QCOMPARE(run.out.count("  success  Verification (4/4)  Successful\n"), 990);

    const QStringList two{QStringLiteral("--device"), QStringLiteral("127.0.10.1"), QStringLiteral("--device"),
                          QStringLiteral("127.0.14.200")};
    const TResult healthy = runCommand(m_home, options + two, 120000);
    QVERIFY2(healthy.code == 0, qPrintable(TCommandRun::describe(healthy).left(4000)));
    QVERIFY(healthy.out.contains("Processing 2 device(s)... finished, failed 0 device(s)"));

    const TResult none = runCommand(
        m_home, options + two + QStringList{QStringLiteral("--older-than"), QStringLiteral("3.1.0")}, 120000);
    QVERIFY2(none.code == 3, qPrintable(TCommandRun::describe(none).left(4000)));
    QVERIFY2(none.err.contains(
                 "nothing matched the selection (1000 device(s) read, family Brisca model 2, older than 3.1.0)"),
             qPrintable(TCommandRun::describe(none).left(4000)));
}

void TestUpgradeCommand::interruptEndsTheRunWithAFullReport_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// One device flashing, two uploads stuck, twenty waiting: one signal ends the run at once, every
// device in the report with how far it got.
void TestUpgradeCommand::interruptEndsTheRunWithAFullReport()
{
    QFETCH(int, signal);
    const QJsonObject stall{{QStringLiteral("fault"), QStringLiteral("upload-stall")}};
    QJsonArray devices{S::device(QStringLiteral("127.0.0.90"), QStringLiteral("BRISCA")),
                       S::device(QStringLiteral("127.0.0.91"), QStringLiteral("BRISCA"), stall),
                       S::device(QStringLiteral("127.0.0.92"), QStringLiteral("BRISCA"), stall)};
    QByteArray list = "127.0.0.90\n127.0.0.91\n127.0.0.92\n";
    for (int i = 93; i < 113; ++i) {
        devices.append(S::device(QStringLiteral("127.0.0.%1").arg(i), QStringLiteral("BRISCA")));
        list += "127.0.0." + QByteArray::number(i) + '\n';
    }
    TSimulatorProcess simulator(S::scenario(devices));
    QVERIFY(simulator.isReady());
    const QString report = m_dir.filePath(QStringLiteral("interrupted.json"));
    QProcess process;
    // Real waits: the flash lasts 18 s and a stuck upload 30 s, far longer than the test.
    TCommandRun::prepare(process, m_home, 1);
    process.start(QStringLiteral(ZLM_UPGRADE_BINARY),
                  {QStringLiteral("--list"), file(QStringLiteral("interrupted.txt"), list), QStringLiteral("--family"),
                   brisca, QStringLiteral("--firmware"), m_image, QStringLiteral("--version"), QStringLiteral("3.1.0"),
                   QStringLiteral("--yes"), QStringLiteral("--uploads-at-once"), QStringLiteral("2"),
                   QStringLiteral("--report"), report, QStringLiteral("--json-lines")});
    QVERIFY(process.waitForStarted());
    QByteArray out;
    const auto seen = [&process, &out](const QByteArray& AText) {
        out += process.readAllStandardOutput();
        return out.contains(AText);
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        seen("\"device\":\"127.0.0.90:80\",\"event\":\"status\"") && seen("\"status\":\"flashing\"") &&
            simulator.state().value(QStringLiteral("uploads")).toObject().value(QStringLiteral("inFlight")).toInt() ==
                2,
        15000);
    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(process.processId()), signal);
    QVERIFY2(process.waitForFinished(5000), "the command did not end after one signal");
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    out += process.readAllStandardOutput();
    QVERIFY2(
        out.contains(
            "\"event\":\"end\",\"exitCode\":1,\"failed\":23,\"interrupted\":true,\"notStarted\":0,\"processed\":23"),
        out.right(2000).constData());

    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(rows.size(), 23);
    QCOMPARE(rows.value(QStringLiteral("127.0.0.90")).value(QStringLiteral("processState")).toString(),
             QStringLiteral("Failed - Not verified: the run was interrupted"));
    for (const char* stuck : {"127.0.0.91", "127.0.0.92"}) {
        QCOMPARE(rows.value(QLatin1String(stuck)).value(QStringLiteral("processState")).toString(),
                 QStringLiteral("Failed - Upload aborted: the run was interrupted"));
        QCOMPARE(rows.value(QLatin1String(stuck)).value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    }
    for (int i = 93; i < 113; ++i) {
        const QJsonObject row = rows.value(QStringLiteral("127.0.0.%1").arg(i));
        QCOMPARE(row.value(QStringLiteral("status")).toString(), QStringLiteral("not started"));
        QCOMPARE(row.value(QStringLiteral("processState")).toString(),
                 QStringLiteral("Failed - Not uploaded: the run was interrupted"));
        QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.0.%1").arg(i)), 0);
    }
}

// User name and password go to the device and nowhere else: not to a line, a JSON line, a report
// or an error.
void TestUpgradeCommand::credentialsStayOutOfEveryOutput()
{
    const QString user = QStringLiteral("fleet-admin");
    const QString password = QStringLiteral("Pa55,\"w0rd");
    TSimulatorProcess simulator(
        S::scenario({S::device(QStringLiteral("127.0.0.100"), QStringLiteral("BRISCA"),
                               {{QStringLiteral("user"), user}, {QStringLiteral("password"), password}}),
                     S::device(QStringLiteral("127.0.0.101"), QStringLiteral("BRISCA"),
                               {{QStringLiteral("user"), user},
                                {QStringLiteral("password"), password},
                                {QStringLiteral("fault"), QStringLiteral("upload-500")}})}));
    QVERIFY(simulator.isReady());
    const QString list = file(QStringLiteral("secret.txt"), "http://fleet-admin:Pa55%2C%22w0rd@127.0.0.100\n"
                                                            "http://fleet-admin:Pa55%2C%22w0rd@127.0.0.101\n"
                                                            "http://fleet-admin:Pa55%2C%22w0rd@127.0.0.102\n");
    const QStringList base{QStringLiteral("--list"),     list,    QStringLiteral("--family"),  brisca,
                           QStringLiteral("--firmware"), m_image, QStringLiteral("--version"), QStringLiteral("3.1.0"),
                           QStringLiteral("--yes")};
    const QByteArray basic = (user + QLatin1Char(':') + password).toUtf8().toBase64();
    const QStringList variants[] = {
        {QStringLiteral("--json-lines"), QStringLiteral("--report"), m_dir.filePath(QStringLiteral("secret.csv"))},
        {QStringLiteral("--report"), m_dir.filePath(QStringLiteral("secret.json"))},
        {QStringLiteral("--dry-run"), QStringLiteral("--json-lines"), QStringLiteral("--report"),
         m_dir.filePath(QStringLiteral("secret-check.csv"))},
    };
    for (const QStringList& variant : variants) {
        const TResult result = runCommand(m_home, base + variant);
        QVERIFY2(result.code == (variant.contains(QStringLiteral("--dry-run")) ? 0 : 1),
                 qPrintable(TCommandRun::describe(result)));
        const QByteArray everything = result.out + result.err + readFile(variant.last());
        QVERIFY2(!readFile(variant.last()).isEmpty(), qPrintable(variant.last()));
        for (const QByteArray& secret : {user.toUtf8(), QByteArrayLiteral("Pa55"), QByteArrayLiteral("Pa55%2C"), basic})
            QVERIFY2(!everything.contains(secret), qPrintable(TCommandRun::describe(result)));
    }
    // The credentials did reach the device: its upload was accepted.
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.0.100")), 2);
    QVERIFY(TCommandRun::reportRows(m_dir.filePath(QStringLiteral("secret.json")))
                .value(QStringLiteral("127.0.0.100"))
                .value(QStringLiteral("status")) == QStringLiteral("success"));
}

// Commas, quotes and a line break in a device's name survive a standard CSV reader.
void TestUpgradeCommand::csvReportReadsBackWithAStandardReader()
{
    const QString awkward = QStringLiteral("Pump 3, \"north\"\nhall");
    TSimulatorProcess simulator(S::scenario(
        {S::device(QStringLiteral("127.0.0.110"), QStringLiteral("BRISCA"), {{QStringLiteral("name"), awkward}}),
         S::device(QStringLiteral("127.0.0.111"), QStringLiteral("BRISCA"))}));
    QVERIFY(simulator.isReady());
    const QString report = m_dir.filePath(QStringLiteral("awkward.csv"));
    const TResult result = runCommand(
        m_home,
        {QStringLiteral("--list"), file(QStringLiteral("awkward.txt"), "127.0.0.110\n127.0.0.111\n127.0.0.112\n"),
         QStringLiteral("--family"), brisca, QStringLiteral("--firmware"), m_image, QStringLiteral("--version"),
         QStringLiteral("3.1.0"), QStringLiteral("--yes"), QStringLiteral("--report"), report});
    QVERIFY2(result.code == 0, qPrintable(TCommandRun::describe(result)));

    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import csv, json, sys\n"
                                 "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                 "    print(json.dumps(list(csv.DictReader(f))))\n"),
                  report});
    QVERIFY(python.waitForFinished(20000));
    QCOMPARE(python.exitCode(), 0);
    const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    QCOMPARE(rows.size(), 3);
    const QJsonObject first = rows.at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("name")).toString(), awkward);
    QCOMPARE(first.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    QCOMPARE(first.value(QStringLiteral("versionAfter")).toString(), QStringLiteral("3.1.0"));
    QCOMPARE(rows.at(1).toObject().value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.111"));
    const QJsonObject unread = rows.at(2).toObject();
    QCOMPARE(unread.value(QStringLiteral("status")).toString(), QStringLiteral("not started"));
    QVERIFY(unread.value(QStringLiteral("processState")).toString().startsWith(QLatin1String("Failed - ")));
}

QTEST_MAIN(TestUpgradeCommand)
#include "tst_UpgradeCommand.moc"
