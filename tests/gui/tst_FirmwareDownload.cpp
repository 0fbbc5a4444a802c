#include "TFilterComboBox.h"
#include "TFirmwareStorage.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TSimulatorProcess.h"
#include "TWindowFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <memory>

namespace {

const int runTimeoutMs = 30000;
const QString errorBox = QStringLiteral("Error|Download javascript from Zelmora firmware storrage failed!\n\n");

// Images of 256 KiB.
QJsonObject storage(const QString& AVersion, const QString& AFault)
{
    return {{QStringLiteral("storage"), QJsonObject{{QStringLiteral("listen"), QStringLiteral("127.0.0.1:8090")},
                                                    {QStringLiteral("version"), AVersion},
                                                    {QStringLiteral("imageSize"), 256 * 1024},
                                                    {QStringLiteral("fault"), AFault}}},
            {QStringLiteral("devices"), QJsonArray()}};
}

// An image as an earlier download left it: named like the storage's, but other bytes.
QByteArray image(const char* AVersion, int ASize)
{
    QByteArray data = QByteArrayLiteral("ZLMFW version=") + AVersion + '\n';
    for (int i = data.size(); i < ASize; ++i)
        data.append(char((i * 37 + 11) & 0xff));
    return data;
}

// The data directory must be the fixture's own: these tests write and list it.
bool ownDataDir(const TWindowFixture& AFixture)
{
    return !AFixture.home().isEmpty() &&
           AFixture.globalData()->dataDir().startsWith(AFixture.home() + QDir::separator());
}

QString imagePath(const TWindowFixture& AFixture, const char* AName)
{
    return AFixture.globalData()->dataDir() + QDir::separator() + QLatin1String(AName);
}

bool writeImage(const QString& APath, const QByteArray& AContent)
{
    QFile file(APath);
    return file.open(QIODevice::WriteOnly) && file.write(AContent) == AContent.size() && file.flush();
}

QByteArray readAll(const QString& APath)
{
    QFile file(APath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Everything in the data directory, hidden entries too: a temporary file must not stay there.
QStringList dataDirEntries(const TWindowFixture& AFixture)
{
    return QDir(AFixture.globalData()->dataDir())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Bytes held by files this process has open in the data directory, named or not (an unnamed
// temporary file shows as "<dir>/#<inode> (deleted)"); -1 when it has none open there.
qint64 openBytesInDataDir(const TWindowFixture& AFixture)
{
    const QString dir = QFileInfo(AFixture.globalData()->dataDir()).canonicalFilePath() + QLatin1Char('/');
    qint64 bytes = -1;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString link = fds.filePath(fd);
        if (!QFile::symLinkTarget(link).startsWith(dir))
            continue;
        struct stat info;
        if (::stat(QFile::encodeName(link).constData(), &info) == 0)
            bytes = qMax<qint64>(bytes, 0) + info.st_size;
    }
    return bytes;
}

QByteArray fetch(const QString& AUrl)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(AUrl))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(runTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
}

QStringList storageRequests(const TSimulatorProcess& ASimulator)
{
    QStringList paths;
    const QJsonArray requests =
        ASimulator.state().value(QStringLiteral("storage")).toObject().value(QStringLiteral("requests")).toArray();
    for (const QJsonValue& request : requests)
        paths.append(request.toObject().value(QStringLiteral("path")).toString());
    return paths;
}

void chooseKestrion(TWindowFixture& AFixture)
{
    AFixture.child<QRadioButton>("DownloadFwRadioButton")->click();
    auto* family = AFixture.child<TFilterComboBox>("FilterComboBox");
    family->setCurrentIndex(family->findText(QStringLiteral("Kestrion model 3")));
}

void downloadLatest(TWindowFixture& AFixture)
{
    AFixture.child<QPushButton>("DownloadFwPushButton")->click();
}

} // namespace

class TestFirmwareDownload : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cutShortImageKeepsTheEarlierOne();
    void destroyedMidDownloadKeepsTheEarlierOne();
    void completeImageReplacesAnOlderFile();
    void scriptWithByteOrderMarkIsRefused();
};

void TestFirmwareDownload::init()
{
    // TGlobalData renames the application to a name with a "/", and the fixture's temporary
    // home is named after the application: without this, every fixture after the first would
    // get no home, and the data directory would land under "/".
    QCoreApplication::setApplicationName(QStringLiteral("tst_FirmwareDownload"));
}

void TestFirmwareDownload::cutShortImageKeepsTheEarlierOne()
{
    TSimulatorProcess simulator(storage(QStringLiteral("2.0.0"), QStringLiteral("broken-image")));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(ownDataDir(fixture));
    const QString target = imagePath(fixture, "kestrion_2.0.0.zlm");
    const QByteArray earlier = image("2.0.0", 300 * 1024 + 5);
    QVERIFY(writeImage(target, earlier));

    chooseKestrion(fixture);
    downloadLatest(fixture);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.messageBoxes().size(), 1, runTimeoutMs);
    QVERIFY2(fixture.messageBoxes().at(0).startsWith(errorBox), qPrintable(fixture.messageBoxes().at(0)));
    QVERIFY(!fixture.window()->firmwareStorage()->isDownloading());
    // The half that did arrive went somewhere else than over the earlier image.
    QVERIFY(storageRequests(simulator).contains(QStringLiteral("/fw/kestrion_2.0.0.zlm")));
    QCOMPARE(readAll(target), earlier);
    QCOMPARE(dataDirEntries(fixture), QStringList{QStringLiteral("kestrion_2.0.0.zlm")});
    QCOMPARE(openBytesInDataDir(fixture), -1);
}

void TestFirmwareDownload::destroyedMidDownloadKeepsTheEarlierOne()
{
    TSimulatorProcess simulator(storage(QStringLiteral("2.0.0"), QStringLiteral("stall-image")));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(ownDataDir(fixture));
    const QString target = imagePath(fixture, "kestrion_2.0.0.zlm");
    const QByteArray earlier = image("2.0.0", 1000);
    QVERIFY(writeImage(target, earlier));

    auto download = std::make_unique<TFirmwareStorage>();
    QVERIFY(download->downloadFirmware(QStringLiteral("http://127.0.0.1:8090/fw/kestrion_2.0.0.zlm")));
    // Half the image arrives and is being stored somewhere in the data directory; the rest never comes.
    QTRY_VERIFY_WITH_TIMEOUT(openBytesInDataDir(fixture) > 0, runTimeoutMs);
    QVERIFY(download->isDownloading());
    QCOMPARE(readAll(target), earlier);

    download.reset();
    QCOMPARE(openBytesInDataDir(fixture), -1);
    QCOMPARE(readAll(target), earlier);
    QCOMPARE(dataDirEntries(fixture), QStringList{QStringLiteral("kestrion_2.0.0.zlm")});
    QVERIFY(fixture.messageBoxes().isEmpty());
}

void TestFirmwareDownload::completeImageReplacesAnOlderFile()
{
    TSimulatorProcess simulator(storage(QStringLiteral("2.1.0"), QStringLiteral("none")));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(ownDataDir(fixture));
    const QString target = imagePath(fixture, "kestrion_2.1.0.zlm");
    // Longer than the new image: a tail of it must not survive.
    QVERIFY(writeImage(target, image("1.0.0", 700 * 1024)));
    QVERIFY(writeImage(imagePath(fixture, "kestrion_2.0.0.zlm"), image("2.0.0", 1000)));
    // An upload still sending the older file reads it to its end.
    QFile reader(target);
    QVERIFY(reader.open(QIODevice::ReadOnly));

    chooseKestrion(fixture);
    downloadLatest(fixture);
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.window()->firmwareStorage()->isDownloading(), runTimeoutMs);
    QVERIFY2(fixture.messageBoxes().isEmpty(), qPrintable(fixture.messageBoxes().join(QLatin1Char('\n'))));
    QCOMPARE(fixture.globalData()->firmwareFilename(), target);
    QCOMPARE(fixture.globalData()->firmwareVersion(), QStringLiteral("2.1.0"));
    const QByteArray served = fetch(QStringLiteral("http://127.0.0.1:8090/fw/kestrion_2.1.0.zlm"));
    QCOMPARE(served.size(), 256 * 1024);
    QCOMPARE(readAll(target), served);
    QCOMPARE(dataDirEntries(fixture),
             (QStringList{QStringLiteral("kestrion_2.0.0.zlm"), QStringLiteral("kestrion_2.1.0.zlm")}));
    QCOMPARE(reader.readAll(), image("1.0.0", 700 * 1024));
}

void TestFirmwareDownload::scriptWithByteOrderMarkIsRefused()
{
    TSimulatorProcess simulator(storage(QStringLiteral("2.1.0"), QStringLiteral("bom-script")));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(ownDataDir(fixture));
    chooseKestrion(fixture);
    fixture.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("9.9"));

    downloadLatest(fixture);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.messageBoxes().size(), 1, runTimeoutMs);
    QVERIFY2(fixture.messageBoxes().at(0).startsWith(errorBox + QStringLiteral("Invalid reply format: ")),
             qPrintable(fixture.messageBoxes().at(0)));
    // The rest of the reply is a valid call: only the mark before it made it fail.
    QVERIFY2(fixture.messageBoxes().at(0).contains(QStringLiteral("finishLatestFWDetection(\"2.1.0\"")),
             qPrintable(fixture.messageBoxes().at(0)));
    QCOMPARE(storageRequests(simulator), QStringList{QStringLiteral("/latest/kestrion.js")});
    // A bad script leaves the fields as they were.
    QCOMPARE(fixture.globalData()->firmwareVersion(), QStringLiteral("9.9"));
    QCOMPARE(dataDirEntries(fixture), QStringList());
    QVERIFY(fixture.child<QPushButton>("DownloadFwPushButton")->isEnabled());
}

QTEST_MAIN(TestFirmwareDownload)
#include "tst_FirmwareDownload.moc"
