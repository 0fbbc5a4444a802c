/*
 * Qt Test cases for TGlobalData, the object that holds the data directory, the chosen firmware
 * file, the version texts and the queries it forwards through signals. initTestCase points HOME
 * and the config home at a temporary directory before any TGlobalData exists, so every setting and
 * created folder lands there. Qt Test runs the private slots in declaration order, and the first
 * case depends on that order. It expects no data directory and no settings file yet, which holds
 * only before setDataDirPersistsAndCreatesParents stores a path.
 */
#include "TGlobalData.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Every case runs with a private HOME and config home, never the real user's.
class TestGlobalData : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void defaultDataDirIsCreatedUnderDocuments();
    void setupFlag_data();
    void setupFlag();
    void settersEmitEvenWithoutChange();
    void clearersEmitEmptyText();
    void clearCurrentVersionKeepsFirmwareVersion();
    void setDataDirPersistsAndCreatesParents();
    void setDataDirReportsUncreatableDirectory();
    void queriesWithoutReceiver();
    void queriesRelayToReceiver();

private:
    // The temporary directory stays for the whole run and is removed with the test object, taking
    // the private settings with it.
    QTemporaryDir m_home;
};

void TestGlobalData::initTestCase()
{
    // A failed initTestCase stops the whole run, so no case can fall back to the real home.
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/config")));
    // Removed so the documents folder cannot be taken from the caller's environment; the expected
    // path below assumes it sits at HOME/Documents.
    qunsetenv("XDG_DOCUMENTS_DIR");
}

void TestGlobalData::defaultDataDirIsCreatedUnderDocuments()
{
    const QString expected = m_home.path() + QStringLiteral("/Documents/Zelmora/Zlm-Zevuroda");
    // Checked before construction, so the later checks prove that the constructor itself makes the
    // folder.
    QVERIFY(!QDir(expected).exists());
    TGlobalData data;
    QCOMPARE(data.dataDir(), expected);
    QVERIFY(data.dataDirExists());
    QVERIFY(QDir(expected).exists());
    // The constructor registers the object as the one that instance() returns.
    QCOMPARE(TGlobalData::instance(), &data);
    // The constructor also sets the application version, organization and name, which QSettings
    // uses to place the settings file checked below.
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.1.4"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Zelmora"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Zlm-Zevuroda/Zlm-Zevuroda"));
    // The default is not written back to the settings.
    QVERIFY(!QFile::exists(m_home.path() + QStringLiteral("/config/Zelmora/Zlm-Zevuroda/Zlm-Zevuroda.ini")));
}

void TestGlobalData::setupFlag_data()
{
    // Each row gives a file name and whether it should count as a setup document. The rows show
    // that the flag follows a .xml ending in either case, not the text anywhere in the name, and
    // that an empty name is false.
    QTest::addColumn<QString>("filename");
    QTest::addColumn<bool>("isSetup");
    QTest::newRow("upper-case SETUP.XML") << "/tmp/SETUP.XML" << true;
    QTest::newRow("lower-case xml") << "/tmp/setup.xml" << true;
    QTest::newRow("firmware image") << "/tmp/fw_1.2.3.zlm" << false;
    QTest::newRow("xml only inside the name") << "/tmp/setup.xml.zld" << false;
    QTest::newRow("empty") << "" << false;
}

void TestGlobalData::setupFlag()
{
    QFETCH(QString, filename);
    QFETCH(bool, isSetup);
    TGlobalData data;
    // A setup name is set first, so the false rows prove the flag is worked out again on every set
    // instead of staying true. For example, other.xml turns it on, then fw_1.2.3.zlm must turn it
    // back off.
    data.setFirmwareFilename(QStringLiteral("/tmp/other.xml"));
    data.setFirmwareFilename(filename);
    QCOMPARE(data.firmwareFilename(), filename);
    QCOMPARE(data.firmwareIsSetup(), isSetup);
    // Clearing the name also clears the flag.
    data.clearFirmwareFilename();
    QVERIFY(!data.firmwareIsSetup());
}

void TestGlobalData::settersEmitEvenWithoutChange()
{
    TGlobalData data;
    // The spies attach before the first call, so both emissions of every setter are counted.
    QSignalSpy file(&data, &TGlobalData::firmwareFilenameEdit);
    QSignalSpy version(&data, &TGlobalData::firmwareVersionEdit);
    QSignalSpy filter(&data, &TGlobalData::filterVersionEdit);
    QSignalSpy list(&data, &TGlobalData::listFilenameEdit);
    const QString value = QStringLiteral("1.2.3");
    // Two passes use the same value. A count of 2 shows that the setters emit even when nothing
    // changed.
    for (int i = 0; i < 2; ++i) {
        data.setFirmwareFilename(value);
        data.setFirmwareVersion(value);
        data.setFilterVersion(value);
        data.setListFilename(value);
    }
    for (QSignalSpy* spy : {&file, &version, &filter, &list}) {
        QCOMPARE(spy->count(), 2);
        // at(1) is the second emission and at(0) its first argument, the text as set.
        QCOMPARE(spy->at(1).at(0).toString(), value);
    }
    // No signal is spied for processRunning; only the stored value is checked.
    data.setProcessRunning(true);
    QVERIFY(data.processRunning());
}

void TestGlobalData::clearersEmitEmptyText()
{
    TGlobalData data;
    data.setFirmwareFilename(QStringLiteral("a.zlm"));
    data.setFirmwareVersion(QStringLiteral("1"));
    data.setListFilename(QStringLiteral("list.txt"));
    // The spies attach after the setters, so only the emissions from the clear calls count: one
    // per clearer, each carrying empty text.
    QSignalSpy file(&data, &TGlobalData::firmwareFilenameEdit);
    QSignalSpy version(&data, &TGlobalData::firmwareVersionEdit);
    QSignalSpy list(&data, &TGlobalData::listFilenameEdit);
    data.clearFirmwareFilename();
    data.clearFirmwareVersion();
    data.clearListFilename();
    for (QSignalSpy* spy : {&file, &version, &list}) {
        QCOMPARE(spy->count(), 1);
        QVERIFY(spy->at(0).at(0).toString().isEmpty());
    }
    QVERIFY(data.firmwareFilename().isEmpty());
    QVERIFY(data.firmwareVersion().isEmpty());
    QVERIFY(data.listFilename().isEmpty());
}

void TestGlobalData::clearCurrentVersionKeepsFirmwareVersion()
{
    TGlobalData data;
    data.setFirmwareVersion(QStringLiteral("3.1"));
    data.setFilterVersion(QStringLiteral("2.0"));
    QSignalSpy filter(&data, &TGlobalData::filterVersionEdit);
    // Only the filter version is cleared. The firmware version set before it survives, and one
    // filterVersionEdit emission reports the change.
    data.clearCurrentVersion();
    QVERIFY(data.filterVersion().isEmpty());
    QCOMPARE(data.firmwareVersion(), QStringLiteral("3.1"));
    QCOMPARE(filter.count(), 1);
}

void TestGlobalData::setDataDirPersistsAndCreatesParents()
{
    const QString path = m_home.path() + QStringLiteral("/data/a/b/c");
    {
        TGlobalData data;
        // setDataDir makes the missing parents a, b and c as well, and returns true once the
        // folder exists.
        QVERIFY(data.setDataDir(path));
        QCOMPARE(data.dataDir(), path);
        QVERIFY(data.dataDirExists());
        QVERIFY(QDir(path).exists());
    }
    // Removing the folder shows that the fresh object recreates it from the saved path instead of
    // finding it.
    QVERIFY(QDir(path).removeRecursively());
    TGlobalData fresh;
    QCOMPARE(fresh.dataDir(), path);
    // Read back and created again at start.
    QVERIFY(fresh.dataDirExists());
    QVERIFY(QDir(path).exists());
}

void TestGlobalData::setDataDirReportsUncreatableDirectory()
{
    // A plain file where a folder is needed makes plain-file/sub impossible to create.
    const QString blocker = m_home.path() + QStringLiteral("/plain-file");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    TGlobalData data;
    const QString path = blocker + QStringLiteral("/sub");
    // The failure shows only in the false result. The path is still kept, as the next check shows,
    // while dataDirExists stays false.
    QVERIFY(!data.setDataDir(path));
    QCOMPARE(data.dataDir(), path);
    QVERIFY(!data.dataDirExists());
}

void TestGlobalData::queriesWithoutReceiver()
{
    // With nothing connected to the query signals, the queries fall back to 0 for numbers and null
    // strings for text.
    TGlobalData data;
    QCOMPARE(data.currentFilter(), 0);
    QCOMPARE(data.deviceIndex(3), 0);
    QVERIFY(data.deviceDescription(0).isNull());
    QVERIFY(data.firmwareJavascriptUrl().isNull());
    QVERIFY(data.upgradePostUrl().isNull());
}

// A stand-in for the family box, answering through the relay signals.
class FamilyAnswer : public QObject
{
    Q_OBJECT
public slots:
    // Adding 100 lets the test tell that the answer came from this slot: 3 gives 103.
    int deviceIndex(int ADevTypeNum) { return ADevTypeNum + 100; }
    QString deviceDescription(int AIndex) { return QString::number(AIndex); }
    int currentFilter() { return 7; }
    QString firmwareJavascriptUrl() { return QStringLiteral("script"); }
    QString upgradePostUrl() { return QStringLiteral("upload"); }
};

void TestGlobalData::queriesRelayToReceiver()
{
    TGlobalData data;
    FamilyAnswer answer;
    // Both objects live on this thread, so the connections are direct. Each query signal therefore
    // returns the slot's answer, which the relaying method hands back.
    connect(&data, &TGlobalData::deviceIndexSig, &answer, &FamilyAnswer::deviceIndex);
    connect(&data, &TGlobalData::deviceDescriptionSig, &answer, &FamilyAnswer::deviceDescription);
    connect(&data, &TGlobalData::currentFilterSig, &answer, &FamilyAnswer::currentFilter);
    connect(&data, &TGlobalData::firmwareJavascriptUrlSig, &answer, &FamilyAnswer::firmwareJavascriptUrl);
    connect(&data, &TGlobalData::upgradePostUrlSig, &answer, &FamilyAnswer::upgradePostUrl);
    QCOMPARE(data.deviceIndex(3), 103);
    QCOMPARE(data.deviceDescription(4), QStringLiteral("4"));
    QCOMPARE(data.currentFilter(), 7);
    QCOMPARE(data.firmwareJavascriptUrl(), QStringLiteral("script"));
    QCOMPARE(data.upgradePostUrl(), QStringLiteral("upload"));
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestGlobalData)
#include "tst_GlobalData.moc"
