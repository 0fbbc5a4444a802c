#include "TCommandRun.h"
#include "TRunScenario.h"
#include "TSimulatorProcess.h"
#include "TWindowFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <functional>
#include <list>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using S = TRunScenario;

const QString brisca = QStringLiteral("Brisca model 2");

using TResult = TCommandRun::TResult;

// The command, started at once; this program's event loop runs while it is waited for, so a
// relay of this program keeps passing its traffic.
class TCommand
{
public:
    TCommand(const QString& AHome, const QStringList& AArguments, int ADivisor = TWindowFixture::timeDivisor)
    {
        TCommandRun::prepare(m_process, AHome, ADivisor);
        m_process.start(QStringLiteral(ZLM_UPGRADE_BINARY), AArguments);
        m_process.closeWriteChannel();
        if (!m_process.waitForStarted(10000))
            qWarning("zlm-upgrade did not start: %s", qPrintable(m_process.errorString()));
    }
    ~TCommand()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void killNow()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    TResult finish(int ATimeoutMs = 60000)
    {
        if (m_process.state() != QProcess::NotRunning) {
            QEventLoop loop;
            QObject::connect(&m_process, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(ATimeoutMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        TResult result;
        if (m_process.state() != QProcess::NotRunning) {
            qWarning("zlm-upgrade did not end within %d ms", ATimeoutMs);
            m_process.kill();
            m_process.waitForFinished(5000);
        } else if (m_process.error() != QProcess::FailedToStart && m_process.exitStatus() == QProcess::NormalExit) {
            result.code = m_process.exitCode();
        }
        result.out = m_process.readAllStandardOutput();
        result.err = m_process.readAllStandardError();
        return result;
    }

private:
    QProcess m_process;
};

TResult runCommand(const QString& AHome, const QStringList& AArguments, int ADivisor = TWindowFixture::timeDivisor,
                   int ATimeoutMs = 60000)
{
    TCommand command(AHome, AArguments, ADivisor);
    return command.finish(ATimeoutMs);
}

QByteArray readFile(const QString& APath)
{
    QFile file(APath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& APath, const QByteArray& AContent)
{
    QFile out(APath);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(AContent) == AContent.size();
}

QString outcome(const QHash<QString, QJsonObject>& ARows, const QString& AAddress)
{
    return ARows.value(AAddress).value(QStringLiteral("status")).toString();
}

QString processState(const QHash<QString, QJsonObject>& ARows, const QString& AAddress)
{
    return ARows.value(AAddress).value(QStringLiteral("processState")).toString();
}

// The uploads the simulator recorded for the device, each once its whole body was in; -1 for an
// unknown device.
int uploadsReceived(const TSimulatorProcess& ASimulator, const QString& AAddress)
{
    const QJsonObject device = ASimulator.device(AAddress);
    return device.isEmpty() ? -1 : int(device.value(QStringLiteral("uploads")).toArray().size());
}

int uploadsInFlight(const TSimulatorProcess& ASimulator)
{
    return ASimulator.state().value(QStringLiteral("uploads")).toObject().value(QStringLiteral("inFlight")).toInt(-1);
}

QString simulatedState(const TSimulatorProcess& ASimulator, const QString& AAddress)
{
    return ASimulator.device(AAddress).value(QStringLiteral("state")).toString();
}

QString journalFolder(const QString& AHome)
{
    return AHome + QStringLiteral("/Documents/Zelmora/Zlm-Zevuroda/journal");
}

QStringList journalFiles(const QString& AHome)
{
    QStringList paths;
    const QDir folder(journalFolder(AHome));
    for (const QString& name : folder.entryList({QStringLiteral("run-*.jsonl")}, QDir::Files, QDir::Name))
        paths << folder.filePath(name);
    return paths;
}

// The home's one journal; empty while there is none (or more than one).
QString onlyJournal(const QString& AHome)
{
    const QStringList paths = journalFiles(AHome);
    return paths.size() == 1 ? paths.first() : QString();
}

// The lines of a journal that were written whole; a last line without its end is left out.
QList<QJsonObject> journalLines(const QString& APath)
{
    const QByteArray content = APath.isEmpty() ? QByteArray() : readFile(APath);
    QList<QJsonObject> lines;
    qsizetype from = 0;
    for (qsizetype end = content.indexOf('\n'); end >= 0; end = content.indexOf('\n', from)) {
        lines << QJsonDocument::fromJson(content.mid(from, end - from)).object();
        from = end + 1;
    }
    return lines;
}

QString text(const QJsonObject& ALine, const char* AKey)
{
    return ALine.value(QLatin1String(AKey)).toString();
}

QString lastState(const QList<QJsonObject>& ALines, const QString& ADevice)
{
    QString state;
    for (const QJsonObject& line : ALines) {
        if (text(line, "event") == QLatin1String("status") && text(line, "device") == ADevice)
            state = text(line, "state");
    }
    return state;
}

QString lastProcessState(const QList<QJsonObject>& ALines, const QString& ADevice)
{
    QString state;
    for (const QJsonObject& line : ALines) {
        if (text(line, "event") == QLatin1String("status") && text(line, "device") == ADevice)
            state = text(line, "processState");
    }
    return state;
}

// The devices of "upload" lines from line AFrom on, in the order they were written.
QStringList uploadLines(const QList<QJsonObject>& ALines, qsizetype AFrom = 0)
{
    QStringList devices;
    for (qsizetype i = AFrom; i < ALines.size(); ++i) {
        if (text(ALines.at(i), "event") == QLatin1String("upload"))
            devices << text(ALines.at(i), "device");
    }
    return devices;
}

qsizetype indexOfEvent(const QList<QJsonObject>& ALines, const char* AEvent)
{
    for (qsizetype i = 0; i < ALines.size(); ++i) {
        if (text(ALines.at(i), "event") == QLatin1String(AEvent))
            return i;
    }
    return -1;
}

QString dump(const QList<QJsonObject>& ALines)
{
    QStringList out;
    for (const QJsonObject& line : ALines)
        out << QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
    return out.join(QLatin1Char('\n'));
}

QByteArray jsonLine(const QJsonObject& AObject)
{
    return QJsonDocument(AObject).toJson(QJsonDocument::Compact) + '\n';
}

// The run's summary line, whatever time it took.
bool hasSummary(const QByteArray& AOut, const QString& AText)
{
    const QRegularExpression summary(QStringLiteral("^") + QRegularExpression::escape(AText) +
                                         QStringLiteral(" in \\d\\d:\\d\\d:\\d\\d$"),
                                     QRegularExpression::MultilineOption);
    return summary.match(QString::fromUtf8(AOut)).hasMatch();
}

// The current row's tag, fit for a file name.
QString dataTag()
{
    return QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
}

QString withPort(const QString& AAddress)
{
    return AAddress + QStringLiteral(":80");
}

// Stands for one simulated device on an address of its own and passes its traffic on. Reads
// always pass; an upload that begins while the relay holds stops after its first bytes, so the
// device has it in flight, until it is let go. When the sender dies meanwhile the device sees
// its upload cut off, as it does when the program is killed mid-upload.
class TUploadRelay
{
public:
    TUploadRelay(const QString& AAddress, const QString& ADevice) : m_device(ADevice)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this]() { accept(); });
        m_server.listen(QHostAddress(AAddress), 80);
    }
    ~TUploadRelay()
    {
        for (TLink& link : m_links) {
            link.client->disconnect();
            link.device->disconnect();
        }
    }

    bool isListening() const { return m_server.isListening(); }
    // Uploads held now: begun, their sender still there.
    int held() const
    {
        int count = 0;
        for (const TLink& link : m_links)
            count += link.held && !link.clientGone;
        return count;
    }
    // Held uploads go on, later ones pass at once.
    void release()
    {
        m_holding = false;
        for (TLink& link : m_links) {
            if (!link.held)
                continue;
            link.held = false;
            pass(link);
        }
    }

private:
    static constexpr qint64 heldAfterBytes = 8192;

    struct TLink
    {
        QTcpSocket* client = nullptr;
        QTcpSocket* device = nullptr;
        QByteArray pending;
        qint64 passed = 0;
        bool known = false;
        bool held = false;
        bool clientGone = false;
        bool deviceConnected = false;
    };

    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            TLink& link = m_links.emplace_back();
            link.client = client;
            link.device = new QTcpSocket(&m_server);
            QObject::connect(client, &QTcpSocket::readyRead, &m_server, [this, &link]() { pass(link); });
            QObject::connect(client, &QTcpSocket::disconnected, &m_server, [this, &link]() { clientGone(link); });
            QObject::connect(client, &QTcpSocket::errorOccurred, &m_server, [this, &link]() { clientGone(link); });
            QObject::connect(link.device, &QTcpSocket::connected, &m_server, [this, &link]() {
                link.deviceConnected = true;
                pass(link);
            });
            QObject::connect(link.device, &QTcpSocket::readyRead, &m_server,
                             [&link]() { link.client->write(link.device->readAll()); });
            QObject::connect(link.device, &QTcpSocket::disconnected, &m_server, [&link]() { deviceGone(link); });
            QObject::connect(link.device, &QTcpSocket::errorOccurred, &m_server, [&link]() { deviceGone(link); });
            link.device->connectToHost(QHostAddress(m_device), 80);
        }
    }

    void pass(TLink& ALink)
    {
        if (ALink.client->isOpen())
            ALink.pending += ALink.client->readAll();
        if (!ALink.known && ALink.pending.size() >= 4) {
            ALink.known = true;
            ALink.held = m_holding && ALink.pending.startsWith("POST");
        }
        if (!ALink.deviceConnected)
            return;
        qint64 count = ALink.pending.size();
        if (ALink.held)
            count = qBound<qint64>(0, heldAfterBytes - ALink.passed, count);
        if (count > 0) {
            ALink.device->write(ALink.pending.left(count));
            ALink.pending.remove(0, count);
            ALink.passed += count;
        }
        if (ALink.clientGone && ALink.pending.isEmpty())
            ALink.device->disconnectFromHost();
    }

    void clientGone(TLink& ALink)
    {
        if (ALink.clientGone)
            return;
        ALink.clientGone = true;
        // The rest of a held body died with its sender: the device's upload ends cut off.
        if (ALink.held)
            ALink.device->abort();
        else
            pass(ALink);
    }

    static void deviceGone(TLink& ALink)
    {
        if (!ALink.deviceConnected) {
            // Nothing listens there (the device is flashing): the sender is refused too.
            ALink.client->abort();
            return;
        }
        if (ALink.device->isOpen())
            ALink.client->write(ALink.device->readAll());
        ALink.client->disconnectFromHost();
    }

    QTcpServer m_server;
    QString m_device;
    bool m_holding = true;
    std::list<TLink> m_links;
};

} // namespace

class TestRollout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void canaryDecidesWhetherTheRestStart_data();
    void canaryDecidesWhetherTheRestStart();
    void failureLimitStopsNewUploadsOnly();
    void failureWhileTheRestStartEndsTheRun();
    void killedRunResumesWithoutASecondUpload();
    void resumeAfterTheRunStoppedVerifiesUploadsUnderWay_data();
    void resumeAfterTheRunStoppedVerifiesUploadsUnderWay();
    void tornLastLineStillResumes();
    void changedImageIsNotResumed_data();
    void changedImageIsNotResumed();
    void resumeTakesTheNewestCutOffRun_data();
    void resumeTakesTheNewestCutOffRun();
    void retryFailedTakesExactlyTheFailedDevices_data();
    void retryFailedTakesExactlyTheFailedDevices();
    void retryFailedWithoutFailuresHasNothingToDo();
    void retryFailedRefusesWhatIsNoReport_data();
    void retryFailedRefusesWhatIsNoReport();
    void journalIsPrivateAndHoldsNoCredentials();
    void historyListsADevicesRunsOldestFirst();

private:
    QString file(const QString& AName, const QByteArray& AContent);
    QString newHome();
    QStringList firmwareRun(const QString& AList) const;
    // A finished run's journal made to look cut off: without its end line and the lines AKeep
    // turns down.
    bool cutOff(const QString& APath, const std::function<bool(const QJsonObject&)>& AKeep = {});

    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/zlm-rollout-test-XXXXXX")};
    QString m_image;
    int m_homes = 0;
};

QString TestRollout::file(const QString& AName, const QByteArray& AContent)
{
    const QString path = m_dir.filePath(AName);
    if (!writeFile(path, AContent))
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

QString TestRollout::newHome()
{
    const QString home = m_dir.filePath(QStringLiteral("home-%1").arg(++m_homes));
    QDir().mkpath(home);
    return home;
}

QStringList TestRollout::firmwareRun(const QString& AList) const
{
    return {QStringLiteral("--list"),     AList,   QStringLiteral("--family"),  brisca,
            QStringLiteral("--firmware"), m_image, QStringLiteral("--version"), QStringLiteral("3.1.0"),
            QStringLiteral("--yes")};
}

bool TestRollout::cutOff(const QString& APath, const std::function<bool(const QJsonObject&)>& AKeep)
{
    QByteArray content;
    for (const QJsonObject& line : journalLines(APath)) {
        if (text(line, "event") == QLatin1String("end") ||
            (AKeep && text(line, "event") != QLatin1String("run") && !AKeep(line)))
            continue;
        content += jsonLine(line);
    }
    return !content.isEmpty() && writeFile(APath, content);
}

void TestRollout::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_image = file(QStringLiteral("brisca_3.1.0.zlm"), S::image("3.1.0", 64 * 1024));
}

void TestRollout::canaryDecidesWhetherTheRestStart_data()
{
    QTest::addColumn<QString>("fault"); // of the third canary device; empty: all healthy
    QTest::newRow("upload refused") << QStringLiteral("upload-500");
    QTest::newRow("wrong version after the flash") << QStringLiteral("wrong-version");
    QTest::newRow("all healthy") << QString();
}

// Fifteen devices, the first five the canary: the rest start only once all five have verified.
void TestRollout::canaryDecidesWhetherTheRestStart()
{
    QFETCH(QString, fault);
    QStringList addresses;
    QJsonArray devices;
    QByteArray list;
    for (int i = 0; i < 15; ++i) {
        const QString address = QStringLiteral("127.0.1.%1").arg(10 + i);
        QJsonObject extra;
        if (i == 2 && !fault.isEmpty())
            extra.insert(QStringLiteral("fault"), fault);
        // The last canary device verifies well after the others: the rest wait for it too.
        if (i == 4)
            extra.insert(QStringLiteral("flashMs"), 2000);
        devices.append(S::device(address, QStringLiteral("BRISCA"), extra));
        addresses << address;
        list += address.toUtf8() + '\n';
    }
    const QStringList canary = addresses.mid(0, 5);
    const QStringList rest = addresses.mid(5);
    TSimulatorProcess simulator(S::scenario(devices));
    QVERIFY(simulator.isReady());
    const QString home = newHome();
    const QString report = m_dir.filePath(QStringLiteral("canary-%1.json").arg(dataTag()));
    const TResult result = runCommand(
        home, firmwareRun(file(QStringLiteral("canary.txt"), list)) +
                  QStringList{QStringLiteral("--canary"), QStringLiteral("5"), QStringLiteral("--report"), report});
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(rows.size(), 15);

    if (fault.isEmpty()) {
        QVERIFY2(result.code == 0, qPrintable(TCommandRun::describe(result)));
        QVERIFY2(hasSummary(result.out, S::finished(15, 0)), qPrintable(TCommandRun::describe(result)));
        for (const QString& address : addresses) {
            QCOMPARE(outcome(rows, address), QStringLiteral("success"));
            QCOMPARE(uploadsReceived(simulator, address), 1);
        }
        // The journal follows the order of events: no line of the rest before the canary's last.
        const QList<QJsonObject> lines = journalLines(onlyJournal(home));
        qsizetype lastCanaryVerified = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString device = text(lines.at(i), "device");
            if (text(lines.at(i), "state") == QLatin1String("verified") &&
                canary.contains(device.section(QLatin1Char(':'), 0, 0)))
                lastCanaryVerified = i;
        }
        QVERIFY2(lastCanaryVerified > 0, qPrintable(dump(lines)));
        // Each line with the texts its status ended with, the last canary device's too.
        QStringList stale;
        for (const QJsonObject& line : lines) {
            if (text(line, "state") == QLatin1String("verified") &&
                text(line, "processState") != QLatin1String("Successful"))
                stale << text(line, "device") + QStringLiteral(": ") + text(line, "processState");
        }
        QVERIFY2(stale.isEmpty(), qPrintable(stale.join(QLatin1Char('\n'))));
        for (qsizetype i = 0; i < lastCanaryVerified; ++i)
            QVERIFY2(!rest.contains(text(lines.at(i), "device").section(QLatin1Char(':'), 0, 0)),
                     qPrintable(dump(lines)));
        return;
    }

    QVERIFY2(result.code == 1, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(hasSummary(result.out, S::finished(15, 1) + QStringLiteral("; canary failed, 10 device(s) not started")),
             qPrintable(TCommandRun::describe(result)));
    QCOMPARE(outcome(rows, canary.at(2)), QStringLiteral("failed"));
    // The canary's other uploads were under way: they ran to their end as usual.
    for (const QString& address : {canary.at(0), canary.at(1), canary.at(3), canary.at(4)}) {
        QCOMPARE(outcome(rows, address), QStringLiteral("success"));
        QCOMPARE(uploadsReceived(simulator, address), 1);
    }
    for (const QString& address : rest) {
        QCOMPARE(uploadsReceived(simulator, address), 0);
        QCOMPARE(outcome(rows, address), QStringLiteral("not started"));
        QCOMPARE(processState(rows, address), QStringLiteral("Not started - canary failed"));
    }
}

// At most two uploads at once, one of them held on its way; ten devices that refuse the upload
// come next. After the third failure no upload begins, the held one goes on and verifies.
void TestRollout::failureLimitStopsNewUploadsOnly()
{
    TUploadRelay relay(QStringLiteral("127.0.2.200"), QStringLiteral("127.0.2.100"));
    QVERIFY(relay.isListening());
    QJsonArray devices{S::device(QStringLiteral("127.0.2.100"), QStringLiteral("BRISCA"))};
    QStringList listed{QStringLiteral("127.0.2.200")};
    for (int i = 1; i <= 13; ++i) {
        const QString address = QStringLiteral("127.0.2.%1").arg(100 + i);
        QJsonObject extra;
        if (i <= 10)
            extra.insert(QStringLiteral("fault"), QStringLiteral("upload-500"));
        devices.append(S::device(address, QStringLiteral("BRISCA"), extra));
        listed << address;
    }
    TSimulatorProcess simulator(S::scenario(devices));
    QVERIFY(simulator.isReady());
    const QString home = newHome();
    const QString report = m_dir.filePath(QStringLiteral("halt.json"));
    TCommand command(home, firmwareRun(file(QStringLiteral("halt.txt"), listed.join(QLatin1Char('\n')).toUtf8())) +
                               QStringList{QStringLiteral("--halt-after"), QStringLiteral("3"),
                                           QStringLiteral("--uploads-at-once"), QStringLiteral("2"),
                                           QStringLiteral("--report"), report});
    const auto failures = [&home]() {
        int count = 0;
        for (const QJsonObject& line : journalLines(onlyJournal(home)))
            count += text(line, "state") == QLatin1String("uploadFailed");
        return count;
    };
    QVERIFY2(QTest::qWaitFor([&]() { return failures() >= 3; }, 20000),
             qPrintable(dump(journalLines(onlyJournal(home)))));
    // The first upload was under way all along.
    QVERIFY(QTest::qWaitFor([&relay]() { return relay.held() == 1; }, 5000));
    relay.release();
    const TResult result = command.finish();
    QVERIFY2(result.code == 1, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(hasSummary(result.out,
                        S::finished(14, 3) + QStringLiteral("; stopped after 3 failure(s), 10 device(s) not started")),
             qPrintable(TCommandRun::describe(result)));

    const QStringList began{withPort(listed.at(0)), withPort(listed.at(1)), withPort(listed.at(2)),
                            withPort(listed.at(3))};
    const QList<QJsonObject> lines = journalLines(onlyJournal(home));
    QStringList sent = uploadLines(lines);
    sent.sort();
    QStringList expected = began;
    expected.sort();
    QCOMPARE(sent, expected);
    // The journal follows the order of events: every upload line comes before the third failure.
    qsizetype thirdFailure = -1;
    for (qsizetype i = 0, seen = 0; i < lines.size() && thirdFailure < 0; ++i) {
        if (text(lines.at(i), "state") == QLatin1String("uploadFailed") && ++seen == 3)
            thirdFailure = i;
    }
    QVERIFY2(thirdFailure > 0, qPrintable(dump(lines)));
    QCOMPARE(uploadLines(lines, thirdFailure), QStringList());

    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(rows.size(), 14);
    QCOMPARE(outcome(rows, listed.at(0)), QStringLiteral("success"));
    QCOMPARE(processState(rows, listed.at(0)), QStringLiteral("Successful"));
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.2.100")), 1);
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(outcome(rows, listed.at(i)), QStringLiteral("failed"));
        QVERIFY(processState(rows, listed.at(i)).contains(QLatin1String("Internal Server Error")));
        QCOMPARE(uploadsReceived(simulator, listed.at(i)), 1);
    }
    for (int i = 4; i < listed.size(); ++i) {
        QCOMPARE(outcome(rows, listed.at(i)), QStringLiteral("not started"));
        QCOMPARE(processState(rows, listed.at(i)), QStringLiteral("Not started - stopped after 3 failure(s)"));
        QCOMPARE(uploadsReceived(simulator, listed.at(i)), 0);
    }
}

// The image is gone by the time the canary has verified: the first of the rest fails at once and,
// with a limit of one failure, the others are left out. The run ends.
void TestRollout::failureWhileTheRestStartEndsTheRun()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.10.1"), QStringLiteral("BRISCA")),
                                             S::device(QStringLiteral("127.0.10.2"), QStringLiteral("BRISCA")),
                                             S::device(QStringLiteral("127.0.10.3"), QStringLiteral("BRISCA")),
                                             S::device(QStringLiteral("127.0.10.4"), QStringLiteral("BRISCA"))}));
    QVERIFY(simulator.isReady());
    const QString image = file(QStringLiteral("vanishing_3.1.0.zlm"), S::image("3.1.0", 64 * 1024));
    const QString home = newHome();
    const QString report = m_dir.filePath(QStringLiteral("vanishing.json"));
    TCommand command(home, {QStringLiteral("--list"),
                            file(QStringLiteral("vanishing.txt"), "127.0.10.1\n127.0.10.2\n127.0.10.3\n127.0.10.4\n"),
                            QStringLiteral("--family"), brisca, QStringLiteral("--firmware"), image,
                            QStringLiteral("--version"), QStringLiteral("3.1.0"), QStringLiteral("--yes"),
                            QStringLiteral("--canary"), QStringLiteral("1"), QStringLiteral("--halt-after"),
                            QStringLiteral("1"), QStringLiteral("--report"), report});
    QVERIFY(QTest::qWaitFor(
        [&home]() {
            return lastState(journalLines(onlyJournal(home)), QStringLiteral("127.0.10.1:80")) ==
                   QLatin1String("flashing");
        },
        20000));
    QVERIFY(QFile::remove(image));
    const TResult result = command.finish(20000);
    QVERIFY2(result.code == 1, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(hasSummary(result.out,
                        S::finished(4, 1) + QStringLiteral("; stopped after 1 failure(s), 2 device(s) not started")),
             qPrintable(TCommandRun::describe(result)));
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(outcome(rows, QStringLiteral("127.0.10.1")), QStringLiteral("success"));
    QCOMPARE(outcome(rows, QStringLiteral("127.0.10.2")), QStringLiteral("failed"));
    QVERIFY(processState(rows, QStringLiteral("127.0.10.2")).startsWith(QLatin1String("Failed - Cannot open ")));
    for (const QString& address : {QStringLiteral("127.0.10.3"), QStringLiteral("127.0.10.4")}) {
        QCOMPARE(outcome(rows, address), QStringLiteral("not started"));
        QCOMPARE(processState(rows, address), QStringLiteral("Not started - stopped after 1 failure(s)"));
    }
    for (int i = 2; i <= 4; ++i)
        QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.10.%1").arg(i)), 0);
}

// Killed with one device verified, one verifying, one flashing, one upload on its way and two
// waiting for theirs: the resumed run sends each device the image once in all.
void TestRollout::killedRunResumesWithoutASecondUpload()
{
    // Longer waits than usual: the gate holds an upload for a whole flash, within the answer watchdog.
    const int divisor = 10;
    TUploadRelay gate(QStringLiteral("127.0.3.103"), QStringLiteral("127.0.3.3"));
    TUploadRelay cut(QStringLiteral("127.0.3.104"), QStringLiteral("127.0.3.4"));
    QVERIFY(gate.isListening() && cut.isListening());
    const QJsonObject quick{{QStringLiteral("flashMs"), 300}};
    const QJsonObject credentials{{QStringLiteral("flashMs"), 300},
                                  {QStringLiteral("user"), QStringLiteral("fleet")},
                                  {QStringLiteral("password"), QStringLiteral("w2-Secret")}};
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.3.1"), QStringLiteral("BRISCA"), quick),
        S::device(QStringLiteral("127.0.3.2"), QStringLiteral("BRISCA"), {{QStringLiteral("flashMs"), 4500}}),
        S::device(QStringLiteral("127.0.3.3"), QStringLiteral("BRISCA"), {{QStringLiteral("flashMs"), 2500}}),
        S::device(QStringLiteral("127.0.3.4"), QStringLiteral("BRISCA"), quick),
        S::device(QStringLiteral("127.0.3.5"), QStringLiteral("BRISCA"), quick),
        S::device(QStringLiteral("127.0.3.6"), QStringLiteral("BRISCA"), credentials),
    }));
    QVERIFY(simulator.isReady());
    const QString verified = QStringLiteral("127.0.3.1:80");
    const QString verifying = QStringLiteral("127.0.3.2:80");
    const QString flashing = QStringLiteral("127.0.3.103:80");
    const QString uploading = QStringLiteral("127.0.3.104:80");
    const QStringList waiting{QStringLiteral("127.0.3.5:80"), QStringLiteral("127.0.3.6:80")};
    const QString list = file(QStringLiteral("killed.txt"), "127.0.3.1\n127.0.3.2\n127.0.3.103\n127.0.3.104\n"
                                                            "127.0.3.5\nhttp://fleet:w2-Secret@127.0.3.6\n");
    const QString home = newHome();
    TCommand command(home, firmwareRun(list) + QStringList{QStringLiteral("--uploads-at-once"), QStringLiteral("1")},
                     divisor);
    QList<QJsonObject> lines;
    const auto read = [&lines, &home]() { lines = journalLines(onlyJournal(home)); };
    QVERIFY2(QTest::qWaitFor(
                 [&]() {
                     read();
                     return lastState(lines, verified) == QLatin1String("verified") &&
                            lastState(lines, verifying) == QLatin1String("verifying");
                 },
                 20000),
             qPrintable(dump(lines)));
    QVERIFY(QTest::qWaitFor([&gate]() { return gate.held() == 1; }, 5000));
    gate.release();
    QVERIFY2(QTest::qWaitFor(
                 [&]() {
                     read();
                     return lastState(lines, flashing) == QLatin1String("flashing") &&
                            uploadLines(lines).contains(uploading) && cut.held() == 1 &&
                            uploadsInFlight(simulator) == 1;
                 },
                 10000),
             qPrintable(dump(lines)));
    command.killNow();

    // What the kill left: the states this test is about, each really there.
    read();
    QVERIFY2(indexOfEvent(lines, "end") < 0, qPrintable(dump(lines)));
    QCOMPARE(lastState(lines, verified), QStringLiteral("verified"));
    QCOMPARE(lastState(lines, verifying), QStringLiteral("verifying"));
    QCOMPARE(lastState(lines, flashing), QStringLiteral("flashing"));
    QCOMPARE(lastState(lines, uploading), QStringLiteral("uploading"));
    const QStringList sent = uploadLines(lines);
    QCOMPARE(sent, (QStringList{verified, verifying, flashing, uploading}));
    for (const QString& device : waiting)
        QCOMPARE(lastState(lines, device), QStringLiteral("uploading"));
    // The upload on its way was cut off with the program: the device never had it whole.
    QVERIFY(QTest::qWaitFor([&]() { return uploadsInFlight(simulator) == 0; }, 10000));
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.3.4")), 0);
    QCOMPARE(simulatedState(simulator, QStringLiteral("127.0.3.2")), QStringLiteral("flashing"));
    const QString runId = text(lines.first(), "run");
    QVERIFY(!runId.isEmpty());

    // The cut-off run is in the device's history.
    const TResult history = runCommand(home, {QStringLiteral("history"), QStringLiteral("127.0.3.103")});
    QVERIFY2(history.code == 0, qPrintable(TCommandRun::describe(history)));
    const QStringList historyLines = QString::fromUtf8(history.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(historyLines.size() >= 3, qPrintable(TCommandRun::describe(history)));
    for (const QString& line : historyLines)
        QVERIFY2(line.contains(QStringLiteral("  %1  %2  ").arg(runId, flashing)),
                 qPrintable(TCommandRun::describe(history)));
    QVERIFY2(history.out.contains("  upload sent  "), qPrintable(TCommandRun::describe(history)));
    QVERIFY2(historyLines.last().contains(QLatin1String("  flashing  ")), qPrintable(TCommandRun::describe(history)));

    cut.release();
    const QString report = m_dir.filePath(QStringLiteral("killed.json"));
    const TResult resumed = runCommand(
        home, {QStringLiteral("--resume"), QStringLiteral("--yes"), QStringLiteral("--report"), report}, divisor);
    QVERIFY2(resumed.code == 0, qPrintable(TCommandRun::describe(resumed)));
    QVERIFY2(resumed.out.contains(QStringLiteral("Resume: run %1 of 6 device(s): 1 ended before, 3 to read back first, "
                                                 "2 to upload\n")
                                      .arg(runId)
                                      .toUtf8()),
             qPrintable(TCommandRun::describe(resumed)));
    QVERIFY2(hasSummary(resumed.out, S::finished(6, 0)), qPrintable(TCommandRun::describe(resumed)));
    // One line per device, with how it ended: reading the devices again settles none of them.
    const QStringList out = QString::fromUtf8(resumed.out).split(QLatin1Char('\n'));
    for (const QString& device : QStringList{verified, verifying, flashing, uploading} + waiting) {
        const QStringList settled = out.filter(
            QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(device) + QStringLiteral("  ")));
        QVERIFY2(settled.size() == 1 && settled.first().startsWith(device + QStringLiteral("  success  ")),
                 qPrintable(TCommandRun::describe(resumed)));
    }
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(rows.size(), 6);
    for (auto it = rows.begin(); it != rows.end(); ++it)
        QVERIFY2(it.value().value(QStringLiteral("status")) == QStringLiteral("success"), qPrintable(it.key()));
    for (int i = 1; i <= 6; ++i)
        QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.3.%1").arg(i)), 1);
    // After the resume, uploads only went to the device cut off mid-upload and those that waited.
    lines = journalLines(onlyJournal(home));
    const qsizetype resume = indexOfEvent(lines, "resume");
    QVERIFY2(resume > 0, qPrintable(dump(lines)));
    QStringList later = uploadLines(lines, resume);
    later.sort();
    QCOMPARE(later, (QStringList{uploading} + waiting));
    QCOMPARE(text(lines.last(), "event"), QStringLiteral("end"));
}

void TestRollout::resumeAfterTheRunStoppedVerifiesUploadsUnderWay_data()
{
    QTest::addColumn<QStringList>("option");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("note");
    QTest::newRow("canary failed") << QStringList{QStringLiteral("--canary"), QStringLiteral("3")}
                                   << QStringLiteral("Not started - canary failed")
                                   << QStringLiteral("; canary failed, 3 device(s) not started");
    QTest::newRow("failure limit") << QStringList{QStringLiteral("--halt-after"), QStringLiteral("1")}
                                   << QStringLiteral("Not started - stopped after 1 failure(s)")
                                   << QStringLiteral("; stopped after 1 failure(s), 3 device(s) not started");
}

// The run stopped starting devices, two uploads already out were flashing when it was killed:
// the resumed run verifies those two, as the run would have, and starts nothing else.
void TestRollout::resumeAfterTheRunStoppedVerifiesUploadsUnderWay()
{
    QFETCH(QStringList, option);
    QFETCH(QString, reason);
    QFETCH(QString, note);
    // The two uploads under way are held until the failure is in: none of them ends first.
    TUploadRelay second(QStringLiteral("127.0.9.102"), QStringLiteral("127.0.9.2"));
    TUploadRelay third(QStringLiteral("127.0.9.103"), QStringLiteral("127.0.9.3"));
    QVERIFY(second.isListening() && third.isListening());
    const QJsonObject slow{{QStringLiteral("flashMs"), 2000}};
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.9.1"), QStringLiteral("BRISCA"),
                  {{QStringLiteral("fault"), QStringLiteral("upload-500")}}),
        S::device(QStringLiteral("127.0.9.2"), QStringLiteral("BRISCA"), slow),
        S::device(QStringLiteral("127.0.9.3"), QStringLiteral("BRISCA"), slow),
        S::device(QStringLiteral("127.0.9.4"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.9.5"), QStringLiteral("BRISCA")),
        S::device(QStringLiteral("127.0.9.6"), QStringLiteral("BRISCA")),
    }));
    QVERIFY(simulator.isReady());
    const QStringList underWay{QStringLiteral("127.0.9.102"), QStringLiteral("127.0.9.103")};
    const QStringList simulated{QStringLiteral("127.0.9.2"), QStringLiteral("127.0.9.3")};
    const QStringList left{QStringLiteral("127.0.9.4"), QStringLiteral("127.0.9.5"), QStringLiteral("127.0.9.6")};
    const QString home = newHome();
    TCommand command(home, firmwareRun(file(QStringLiteral("stopped.txt"),
                                            "127.0.9.1\n127.0.9.102\n127.0.9.103\n127.0.9.4\n127.0.9.5\n127.0.9.6\n")) +
                               option + QStringList{QStringLiteral("--uploads-at-once"), QStringLiteral("3")});
    QList<QJsonObject> lines;
    const auto stopped = [&]() {
        lines = journalLines(onlyJournal(home));
        if (lastState(lines, QStringLiteral("127.0.9.1:80")) != QLatin1String("uploadFailed"))
            return false;
        for (const QString& address : left) {
            if (lastProcessState(lines, withPort(address)) != reason)
                return false;
        }
        return true;
    };
    const auto flashing = [&]() {
        lines = journalLines(onlyJournal(home));
        for (const QString& address : underWay) {
            if (lastState(lines, withPort(address)) != QLatin1String("flashing"))
                return false;
        }
        return true;
    };
    QVERIFY2(QTest::qWaitFor(stopped, 20000), qPrintable(dump(lines)));
    QVERIFY(QTest::qWaitFor([&]() { return second.held() + third.held() == 2; }, 5000));
    second.release();
    third.release();
    QVERIFY2(QTest::qWaitFor(flashing, 10000), qPrintable(dump(lines)));
    command.killNow();
    QVERIFY2(stopped() && flashing() && indexOfEvent(lines, "end") < 0, qPrintable(dump(lines)));
    for (int i = 0; i < underWay.size(); ++i) {
        QVERIFY(uploadLines(lines).contains(withPort(underWay.at(i))));
        QCOMPARE(simulatedState(simulator, simulated.at(i)), QStringLiteral("flashing"));
    }

    const QString report = m_dir.filePath(QStringLiteral("stopped-%1.json").arg(dataTag()));
    const TResult resumed =
        runCommand(home, {QStringLiteral("--resume"), QStringLiteral("--yes"), QStringLiteral("--report"), report},
                   TWindowFixture::timeDivisor, 30000);
    QVERIFY2(resumed.code == 1, qPrintable(TCommandRun::describe(resumed)));
    QVERIFY2(resumed.out.contains("of 6 device(s): 4 ended before, 2 to read back first, 0 to upload\n"),
             qPrintable(TCommandRun::describe(resumed)));
    QVERIFY2(hasSummary(resumed.out, S::finished(6, 1) + note), qPrintable(TCommandRun::describe(resumed)));
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(report);
    QCOMPARE(outcome(rows, QStringLiteral("127.0.9.1")), QStringLiteral("failed"));
    for (int i = 0; i < underWay.size(); ++i) {
        QCOMPARE(outcome(rows, underWay.at(i)), QStringLiteral("success"));
        QCOMPARE(uploadsReceived(simulator, simulated.at(i)), 1);
    }
    for (const QString& address : left) {
        QCOMPARE(outcome(rows, address), QStringLiteral("not started"));
        QCOMPARE(processState(rows, address), reason);
        QCOMPARE(uploadsReceived(simulator, address), 0);
    }
    lines = journalLines(onlyJournal(home));
    QCOMPARE(uploadLines(lines, indexOfEvent(lines, "resume")), QStringList());
}

// The program died while writing a line: the torn line does not count, and what comes after it
// is read as usual.
void TestRollout::tornLastLineStillResumes()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.4.1"), QStringLiteral("BRISCA")),
                                             S::device(QStringLiteral("127.0.4.2"), QStringLiteral("BRISCA")),
                                             S::device(QStringLiteral("127.0.4.3"), QStringLiteral("BRISCA"))}));
    QVERIFY(simulator.isReady());
    const QString home = newHome();
    const TResult first =
        runCommand(home, firmwareRun(file(QStringLiteral("torn.txt"), "127.0.4.1\n127.0.4.2\n127.0.4.3\n")));
    QVERIFY2(first.code == 0, qPrintable(TCommandRun::describe(first)));
    const QString journal = onlyJournal(home);
    const QString last = QStringLiteral("127.0.4.3:80");
    QJsonObject verifiedLine;
    QVERIFY(cutOff(journal, [&](const QJsonObject& ALine) {
        const bool keep = text(ALine, "device") != last || text(ALine, "state") != QLatin1String("verified");
        if (!keep)
            verifiedLine = ALine;
        return keep;
    }));
    QVERIFY(!verifiedLine.isEmpty());
    const QByteArray whole = jsonLine(verifiedLine);
    {
        QFile out(journal);
        QVERIFY(out.open(QIODevice::Append));
        out.write(whole.left(whole.size() / 2));
    }
    const QString runId = text(journalLines(journal).first(), "run");

    const QString report = m_dir.filePath(QStringLiteral("torn.json"));
    const TResult resumed =
        runCommand(home, {QStringLiteral("--resume"), QStringLiteral("--yes"), QStringLiteral("--report"), report});
    QVERIFY2(resumed.code == 0, qPrintable(TCommandRun::describe(resumed)));
    QVERIFY2(resumed.out.contains(QStringLiteral("Resume: run %1 of 3 device(s): 2 ended before, 1 to read back "
                                                 "first, 0 to upload\n")
                                      .arg(runId)
                                      .toUtf8()),
             qPrintable(TCommandRun::describe(resumed)));
    for (const QString& address :
         {QStringLiteral("127.0.4.1"), QStringLiteral("127.0.4.2"), QStringLiteral("127.0.4.3")}) {
        QCOMPARE(outcome(TCommandRun::reportRows(report), address), QStringLiteral("success"));
        QCOMPARE(uploadsReceived(simulator, address), 1);
    }
    // The torn piece stands alone on its line; the resumed run's lines and its end follow whole.
    const QList<QJsonObject> lines = journalLines(journal);
    QVERIFY2(indexOfEvent(lines, "resume") > 0, qPrintable(dump(lines)));
    QCOMPARE(lastState(lines, last), QStringLiteral("verified"));
    QCOMPARE(text(lines.last(), "event"), QStringLiteral("end"));
    const TResult again = runCommand(home, {QStringLiteral("--resume"), QStringLiteral("--yes")});
    QVERIFY2(again.code == 3, qPrintable(TCommandRun::describe(again)));
}

void TestRollout::changedImageIsNotResumed_data()
{
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("message");
    QTest::newRow("changed") << false << QStringLiteral("has changed since the run %1 began");
    QTest::newRow("removed") << true << QStringLiteral("The run %1 sent");
}

// Devices that have the image got exactly that file: a run is not resumed with another one.
void TestRollout::changedImageIsNotResumed()
{
    QFETCH(bool, removed);
    QFETCH(QString, message);
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.4.10"), QStringLiteral("BRISCA"))}));
    QVERIFY(simulator.isReady());
    const QString image = file(QStringLiteral("changing_3.1.0.zlm"), S::image("3.1.0", 64 * 1024));
    const QString home = newHome();
    const TResult first =
        runCommand(home, {QStringLiteral("--device"), QStringLiteral("127.0.4.10"), QStringLiteral("--family"), brisca,
                          QStringLiteral("--firmware"), image, QStringLiteral("--version"), QStringLiteral("3.1.0"),
                          QStringLiteral("--yes")});
    QVERIFY2(first.code == 0, qPrintable(TCommandRun::describe(first)));
    // Cut off before anything was sent: a resumed run would upload.
    const QString journal = onlyJournal(home);
    QVERIFY(cutOff(journal, [](const QJsonObject&) { return false; }));
    const QString runId = text(journalLines(journal).first(), "run");
    if (removed)
        QVERIFY(QFile::remove(image));
    else
        QVERIFY(writeFile(image, S::image("3.1.0", 64 * 1024 + 1)));

    const TResult resumed = runCommand(home, {QStringLiteral("--resume"), QStringLiteral("--yes")});
    QVERIFY2(resumed.code == 2, qPrintable(TCommandRun::describe(resumed)));
    const QString err = QString::fromUtf8(resumed.err);
    QVERIFY2(err.contains(message.arg(runId), Qt::CaseInsensitive), qPrintable(TCommandRun::describe(resumed)));
    QVERIFY2(err.contains(QLatin1String("cannot be resumed")), qPrintable(TCommandRun::describe(resumed)));
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.4.10")), 1);
}

void TestRollout::resumeTakesTheNewestCutOffRun_data()
{
    QTest::addColumn<QStringList>("runs"); // oldest first: "cut", "ended" or "held" (cut, a program holds it)
    QTest::addColumn<int>("resumed");      // index of the run resumed; -1: none (exit 3)
    QTest::newRow("nothing recorded") << QStringList() << -1;
    QTest::newRow("the last run ended") << QStringList{QStringLiteral("ended")} << -1;
    QTest::newRow("cut off, still held by its program") << QStringList{QStringLiteral("held")} << -1;
    QTest::newRow("cut off") << QStringList{QStringLiteral("ended"), QStringLiteral("cut")} << 1;
    QTest::newRow("cut off, then a run that ended") << QStringList{QStringLiteral("cut"), QStringLiteral("ended")} << 0;
}

void TestRollout::resumeTakesTheNewestCutOffRun()
{
    QFETCH(QStringList, runs);
    QFETCH(int, resumed);
    const QString home = newHome();
    const QString folder = journalFolder(home);
    QVERIFY(QDir().mkpath(folder));
    QFile image(m_image);
    QVERIFY(image.open(QIODevice::ReadOnly));
    const QString sha256 =
        QString::fromLatin1(QCryptographicHash::hash(image.readAll(), QCryptographicHash::Sha256).toHex());
    QStringList ids;
    int held = -1;
    for (int i = 0; i < runs.size(); ++i) {
        const QString id = QStringLiteral("20260101T0000%1.000Z-00a%2").arg(10 + i).arg(i);
        ids << id;
        const QString device = QStringLiteral("127.0.4.%1:80").arg(20 + i);
        const QString time = QStringLiteral("2026-01-01T00:00:%1.000Z").arg(10 + i);
        QByteArray content =
            jsonLine({{QStringLiteral("event"), QStringLiteral("run")},
                      {QStringLiteral("run"), id},
                      {QStringLiteral("time"), time},
                      {QStringLiteral("face"), QStringLiteral("command")},
                      {QStringLiteral("file"), m_image},
                      {QStringLiteral("sha256"), sha256},
                      {QStringLiteral("version"), QStringLiteral("3.1.0")},
                      {QStringLiteral("mode"), QStringLiteral("firmware")},
                      {QStringLiteral("uploadUrl"), QStringLiteral("http://device.invalid/upgrade.cgi")},
                      {QStringLiteral("family"), 2},
                      {QStringLiteral("canary"), 0},
                      {QStringLiteral("haltAfter"), 0},
                      {QStringLiteral("listFile"), QString()},
                      {QStringLiteral("devices"), QJsonArray{device}}});
        // Its one device settled: a resumed run has nothing to send.
        content += jsonLine({{QStringLiteral("event"), QStringLiteral("status")},
                             {QStringLiteral("run"), id},
                             {QStringLiteral("time"), time},
                             {QStringLiteral("device"), device},
                             {QStringLiteral("state"), QStringLiteral("verified")},
                             {QStringLiteral("process"), QStringLiteral("Verification (4/4)")},
                             {QStringLiteral("processState"), QStringLiteral("Successful")},
                             {QStringLiteral("version"), QStringLiteral("3.1.0")}});
        if (runs.at(i) == QLatin1String("ended"))
            content += jsonLine({{QStringLiteral("event"), QStringLiteral("end")},
                                 {QStringLiteral("run"), id},
                                 {QStringLiteral("time"), time},
                                 {QStringLiteral("processed"), 1},
                                 {QStringLiteral("failed"), 0},
                                 {QStringLiteral("notStarted"), 0}});
        const QString path = folder + QStringLiteral("/run-") + id + QStringLiteral(".jsonl");
        QVERIFY(writeFile(path, content));
        if (runs.at(i) == QLatin1String("held")) {
            held = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0);
        }
    }
    const TResult result = runCommand(home, {QStringLiteral("--resume"), QStringLiteral("--yes")});
    if (held >= 0)
        ::close(held);
    if (resumed < 0) {
        QVERIFY2(result.code == 3, qPrintable(TCommandRun::describe(result)));
        QVERIFY2(result.err.contains("zlm-upgrade: no interrupted run to resume in "),
                 qPrintable(TCommandRun::describe(result)));
        QVERIFY2(result.out.isEmpty(), qPrintable(TCommandRun::describe(result)));
        return;
    }
    QVERIFY2(result.code == 0, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(result.out.contains(QStringLiteral("Resume: run %1 of 1 device(s): 1 ended before, 0 to read back first, "
                                                "0 to upload\n")
                                     .arg(ids.at(resumed))
                                     .toUtf8()),
             qPrintable(TCommandRun::describe(result)));
}

void TestRollout::retryFailedTakesExactlyTheFailedDevices_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("withList");
    QTest::newRow("JSON report") << QStringLiteral("json") << false;
    QTest::newRow("CSV report") << QStringLiteral("csv") << false;
    QTest::newRow("CSV report and the list") << QStringLiteral("csv") << true;
}

// One refuses the upload, one comes back with the wrong version, one cannot be read, two succeed:
// a retry of that run's report takes the first two and nothing else.
void TestRollout::retryFailedTakesExactlyTheFailedDevices()
{
    QFETCH(QString, suffix);
    QFETCH(bool, withList);
    const auto fault = [](const char* AName) { return QJsonObject{{QStringLiteral("fault"), QLatin1String(AName)}}; };
    TSimulatorProcess simulator(
        S::scenario({S::device(QStringLiteral("127.0.6.1"), QStringLiteral("BRISCA")),
                     S::device(QStringLiteral("127.0.6.2"), QStringLiteral("BRISCA"), fault("upload-500")),
                     S::device(QStringLiteral("127.0.6.3"), QStringLiteral("BRISCA"), fault("wrong-version")),
                     S::device(QStringLiteral("127.0.6.4"), QStringLiteral("BRISCA"), fault("refuse")),
                     S::device(QStringLiteral("127.0.6.5"), QStringLiteral("BRISCA"))}));
    QVERIFY(simulator.isReady());
    const QString list = file(QStringLiteral("retry.txt"), "127.0.6.1\n127.0.6.2\n127.0.6.3\n127.0.6.4\n127.0.6.5\n");
    const QString home = newHome();
    const QString tag = dataTag();
    const QString first = m_dir.filePath(QStringLiteral("retry-%1.%2").arg(tag, suffix));
    const TResult run = runCommand(home, firmwareRun(list) + QStringList{QStringLiteral("--report"), first});
    QVERIFY2(run.code == 1, qPrintable(TCommandRun::describe(run)));

    const QString second = m_dir.filePath(QStringLiteral("retried-%1.json").arg(tag));
    QStringList arguments{QStringLiteral("--retry-failed"), first,
                          QStringLiteral("--family"),       brisca,
                          QStringLiteral("--firmware"),     m_image,
                          QStringLiteral("--version"),      QStringLiteral("3.1.0"),
                          QStringLiteral("--yes"),          QStringLiteral("--json-lines"),
                          QStringLiteral("--report"),       second};
    if (withList)
        arguments << QStringLiteral("--list") << list;
    const TResult retry = runCommand(home, arguments);
    QVERIFY2(retry.code == 1, qPrintable(TCommandRun::describe(retry)));
    const QSet<QString> failed{QStringLiteral("127.0.6.2"), QStringLiteral("127.0.6.3")};
    QSet<QString> events;
    for (const QByteArray& line : retry.out.split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (text(event, "event") == QLatin1String("status"))
            events.insert(text(event, "device").section(QLatin1Char(':'), 0, 0));
    }
    QCOMPARE(events, failed);
    const QHash<QString, QJsonObject> rows = TCommandRun::reportRows(second);
    QSet<QString> inRun;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (text(it.value(), "status") != QLatin1String("not started"))
            inRun.insert(it.key());
    }
    QCOMPARE(inRun, failed);
    if (!withList)
        QCOMPARE(rows.size(), 2);
    for (const QString& address : {QStringLiteral("127.0.6.1"), QStringLiteral("127.0.6.5")})
        QCOMPARE(uploadsReceived(simulator, address), 1);
    for (const QString& address : failed)
        QCOMPARE(uploadsReceived(simulator, address), 2);
}

void TestRollout::retryFailedWithoutFailuresHasNothingToDo()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.6.10"), QStringLiteral("BRISCA")),
                                             S::device(QStringLiteral("127.0.6.11"), QStringLiteral("BRISCA"),
                                                       {{QStringLiteral("fault"), QStringLiteral("refuse")}})}));
    QVERIFY(simulator.isReady());
    const QString home = newHome();
    const QString report = m_dir.filePath(QStringLiteral("all-well.csv"));
    // One success and one device never started: neither failed.
    const TResult run = runCommand(home, firmwareRun(file(QStringLiteral("all-well.txt"), "127.0.6.10\n127.0.6.11\n")) +
                                             QStringList{QStringLiteral("--report"), report});
    QVERIFY2(run.code == 0, qPrintable(TCommandRun::describe(run)));
    const TResult retry = runCommand(home, {QStringLiteral("--retry-failed"), report, QStringLiteral("--family"),
                                            brisca, QStringLiteral("--firmware"), m_image, QStringLiteral("--version"),
                                            QStringLiteral("3.1.0"), QStringLiteral("--yes")});
    QVERIFY2(retry.code == 3, qPrintable(TCommandRun::describe(retry)));
    QVERIFY2(retry.err.contains("no device failed in"), qPrintable(TCommandRun::describe(retry)));
    QCOMPARE(uploadsReceived(simulator, QStringLiteral("127.0.6.10")), 1);
}

void TestRollout::retryFailedRefusesWhatIsNoReport_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // null: not created
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << QStringLiteral("missing.csv") << QByteArray() << QStringLiteral("does not exist");
    QTest::newRow("JSON of another kind")
        << QStringLiteral("other.json") << QByteArray("{\"rows\": []}\n") << QStringLiteral("is not a run report");
    QTest::newRow("not JSON") << QStringLiteral("broken.json") << QByteArray("address,status\n")
                              << QStringLiteral("is not a run report");
    QTest::newRow("CSV without its header")
        << QStringLiteral("bare.csv") << QByteArray("127.0.6.2,80,failed\r\n127.0.6.3,80,failed\r\n")
        << QStringLiteral("is not a run report");
    QTest::newRow("a folder") << QStringLiteral("folder.csv") << QByteArray("") << QStringLiteral("cannot be read");
}

void TestRollout::retryFailedRefusesWhatIsNoReport()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    const QString path = m_dir.filePath(name);
    if (name.startsWith(QLatin1String("folder")))
        QVERIFY(QDir().mkpath(path));
    else if (!content.isNull())
        file(name, content);
    const TResult result =
        runCommand(newHome(), {QStringLiteral("--retry-failed"), path, QStringLiteral("--family"), brisca,
                               QStringLiteral("--firmware"), m_image, QStringLiteral("--version"),
                               QStringLiteral("3.1.0"), QStringLiteral("--yes")});
    QVERIFY2(result.code == 2, qPrintable(TCommandRun::describe(result)));
    QVERIFY2(QString::fromUtf8(result.err).contains(message), qPrintable(TCommandRun::describe(result)));
    QVERIFY2(QString::fromUtf8(result.err).contains(path), qPrintable(TCommandRun::describe(result)));
}

// A run's journal is its owner's business: the folder and every file closed to others (also a
// folder left open before), and no credential in any line.
void TestRollout::journalIsPrivateAndHoldsNoCredentials()
{
    const QString user = QStringLiteral("fleet-admin");
    const QString password = QStringLiteral("Pa55,\"w0rd");
    const QJsonObject credentials{{QStringLiteral("user"), user}, {QStringLiteral("password"), password}};
    QJsonObject refusing = credentials;
    refusing.insert(QStringLiteral("fault"), QStringLiteral("upload-500"));
    TSimulatorProcess simulator(
        S::scenario({S::device(QStringLiteral("127.0.7.1"), QStringLiteral("BRISCA"), credentials),
                     S::device(QStringLiteral("127.0.7.2"), QStringLiteral("BRISCA"), refusing)}));
    QVERIFY(simulator.isReady());
    const QString home = newHome();
    QVERIFY(QDir().mkpath(journalFolder(home)));
    QVERIFY(::chmod(QFile::encodeName(journalFolder(home)).constData(), 0755) == 0);
    const QString report = m_dir.filePath(QStringLiteral("private.json"));
    const TResult run = runCommand(
        home, firmwareRun(file(QStringLiteral("private.txt"), "http://fleet-admin:Pa55%2C%22w0rd@127.0.7.1\n"
                                                              "http://fleet-admin:Pa55%2C%22w0rd@127.0.7.2\n")) +
                  QStringList{QStringLiteral("--report"), report});
    QVERIFY2(run.code == 1, qPrintable(TCommandRun::describe(run)));
    // The credentials did reach the device.
    QCOMPARE(outcome(TCommandRun::reportRows(report), QStringLiteral("127.0.7.1")), QStringLiteral("success"));

    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(journalFolder(home)).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    const QStringList journals = journalFiles(home);
    QCOMPARE(journals.size(), 1);
    QCOMPARE(::stat(QFile::encodeName(journals.first()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    const QByteArray content = readFile(journals.first());
    QVERIFY(content.contains("127.0.7.1:80") && content.contains("uploadFailed"));
    const QByteArray basic = (user + QLatin1Char(':') + password).toUtf8().toBase64();
    for (const QByteArray& secret : {user.toUtf8(), QByteArrayLiteral("Pa55"), basic})
        QVERIFY2(!content.contains(secret), content.constData());
}

// Three short runs over the same devices, one right after the other: a device's history holds
// its entries of each, oldest first, and those of no other device.
void TestRollout::historyListsADevicesRunsOldestFirst()
{
    const QJsonObject refusing{{QStringLiteral("fault"), QStringLiteral("upload-500")}};
    TSimulatorProcess simulator(
        S::scenario({S::device(QStringLiteral("127.0.8.5"), QStringLiteral("BRISCA"), refusing),
                     S::device(QStringLiteral("127.0.8.50"), QStringLiteral("BRISCA"), refusing)}));
    QVERIFY(simulator.isReady());
    const QString home = newHome();
    const QString list = file(QStringLiteral("history.txt"), "127.0.8.50\n127.0.8.5\n");
    QStringList runIds;
    for (int i = 0; i < 3; ++i) {
        const QStringList earlier = journalFiles(home);
        const QSet<QString> before(earlier.begin(), earlier.end());
        const TResult run = runCommand(home, firmwareRun(list));
        QVERIFY2(run.code == 1, qPrintable(TCommandRun::describe(run)));
        const QStringList after = journalFiles(home);
        QSet<QString> added(after.begin(), after.end());
        added.subtract(before);
        QCOMPARE(added.size(), 1);
        runIds << text(journalLines(*added.begin()).first(), "run");
    }

    for (const QString& address : {QStringLiteral("127.0.8.5"), QStringLiteral("127.0.8.5:80")}) {
        const TResult history = runCommand(home, {QStringLiteral("history"), address});
        QVERIFY2(history.code == 0, qPrintable(TCommandRun::describe(history)));
        QStringList order;
        QHash<QString, QStringList> states;
        for (const QString& line : QString::fromUtf8(history.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(QStringLiteral("  "));
            QVERIFY2(fields.size() >= 4, qPrintable(line));
            QCOMPARE(fields.at(2), QStringLiteral("127.0.8.5:80"));
            if (order.isEmpty() || order.last() != fields.at(1))
                order << fields.at(1);
            states[fields.at(1)] << fields.at(3);
        }
        QVERIFY2(order == runIds, qPrintable(TCommandRun::describe(history) + runIds.join(QLatin1Char(' '))));
        for (const QString& id : runIds) {
            QVERIFY2(states.value(id).contains(QStringLiteral("upload sent")),
                     qPrintable(TCommandRun::describe(history)));
            QCOMPARE(states.value(id).last(), QStringLiteral("uploadFailed"));
        }
    }
    for (const QString& address : {QStringLiteral("127.0.8.5:81"), QStringLiteral("127.0.8.99")}) {
        const TResult none = runCommand(home, {QStringLiteral("history"), address});
        QVERIFY2(none.code == 3, qPrintable(TCommandRun::describe(none)));
        QVERIFY2(none.err.contains(QStringLiteral("no journal entry for %1").arg(address).toUtf8()),
                 qPrintable(TCommandRun::describe(none)));
        QVERIFY2(none.out.isEmpty(), qPrintable(TCommandRun::describe(none)));
    }
}

QTEST_GUILESS_MAIN(TestRollout)
#include "tst_Rollout.moc"
