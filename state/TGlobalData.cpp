/*
 * Holds the program's shared state in one object that registers itself as the process-wide
 * instance, reads the data directory and upload count from an INI settings file when it is built,
 * and writes them back only when a setter changes them. Each string setter stores its value and
 * then emits the matching edit signal so views can follow, and each clear function goes through
 * that same setter with an empty string. The query functions compute nothing themselves: each
 * emits a signal declared with a return type and hands back what the connected receiver returns.
 * The names and the settings format must be set before the QSettings object is created, because it
 * picks its file from them.
 */
#include "TGlobalData.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Set by the constructor and reset only by that same object's destructor, so instance() returns
// null before construction and after destruction.
TGlobalData* theInstance = nullptr;

const QString dataDirKey = QStringLiteral("DataDir");
const QString uploadsAtOnceKey = QStringLiteral("UploadsAtOnce");

// Clamps into 1..maxUploadsAtOnce: 0 or -5 becomes 1, 300 becomes 256, and 16 stays 16.
int boundedUploads(int AValue)
{
    return qBound(1, AValue, TGlobalData::maxUploadsAtOnce);
}

// A name ending in .xml in any letter case, such as "Device.XML", counts as a setup file rather
// than a firmware image.
bool isSetupFile(const QString& AFilename)
{
    return AFilename.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive);
}

} // namespace

TGlobalData::TGlobalData() : m_networkManager(std::make_unique<QNetworkAccessManager>())
{
    // Q_ASSERT_X is compiled out in release builds, where a second instance would simply take over
    // theInstance.
    Q_ASSERT_X(!theInstance, "TGlobalData", "only one instance may exist");
    theInstance = this;

    // These names and the default format on the next lines decide where QSettings keeps its INI
    // file, so they must come before m_settings is created.
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("zelmora.invalid"));
    QCoreApplication::setApplicationName(QStringLiteral("Zlm-Zevuroda/Zlm-Zevuroda"));
    // The version of project() in CMakeLists.txt, which the Debian package carries too.
    QCoreApplication::setApplicationVersion(QStringLiteral(ZLM_VERSION));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    m_settings = std::make_unique<QSettings>();

    // The default is not written back: only an explicit change is stored.
    m_dataDir = m_settings->value(dataDirKey, defaultDataDir()).toString();
    // A missing directory is created here, and m_dataDirExists records whether that worked. An
    // empty path counts as not existing.
    m_dataDirExists = ensureDirectory(m_dataDir);
    bool valid = false;
    // The flag stays false when the key is absent or not a number, which leaves the default of 16.
    // A stored 0 or 1000 is still brought into range by boundedUploads.
    const int uploads = m_settings->value(uploadsAtOnceKey).toInt(&valid);
    if (valid)
        m_uploadsAtOnce = boundedUploads(uploads);
}

TGlobalData::~TGlobalData()
{
    if (theInstance == this)
        theInstance = nullptr;
}

TGlobalData* TGlobalData::instance()
{
    return theInstance;
}

// The user's documents folder with two fixed subfolders, joined with the platform's native
// separator.
QString TGlobalData::defaultDataDir()
{
    const QChar sep = QDir::separator();
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)) + sep +
           QStringLiteral("Zelmora") + sep + QStringLiteral("Zlm-Zevuroda");
}

// mkpath also creates any missing parent folders, and it is only tried when the directory is not
// already there.
bool TGlobalData::ensureDirectory(const QString& APath)
{
    if (APath.isEmpty())
        return false;
    return QDir(APath).exists() || QDir().mkpath(APath);
}

// The value comes from whatever is connected to currentFilterSig. The four functions below work
// the same way through their own signals.
int TGlobalData::currentFilter()
{
    return emit currentFilterSig();
}

int TGlobalData::deviceIndex(int ADevTypeNum)
{
    return emit deviceIndexSig(ADevTypeNum);
}

QString TGlobalData::deviceDescription(int AIndex)
{
    return emit deviceDescriptionSig(AIndex);
}

QString TGlobalData::firmwareJavascriptUrl()
{
    return emit firmwareJavascriptUrlSig();
}

QString TGlobalData::upgradePostUrl()
{
    return emit upgradePostUrlSig();
}

// The new path is stored and synced to the settings file even when it cannot be created. The
// return value only tells whether the directory exists now.
bool TGlobalData::setDataDir(QString ADataDir)
{
    m_dataDir = ADataDir;
    m_settings->setValue(dataDirKey, ADataDir);
    m_settings->sync();
    m_dataDirExists = ensureDirectory(ADataDir);
    return m_dataDirExists;
}

// The setup flag is recomputed on every change, so clearing the name through clearFirmwareFilename
// also clears firmwareIsSetup.
void TGlobalData::setFirmwareFilename(QString AValue)
{
    m_firmwareFilename = AValue;
    m_firmwareIsSetup = isSetupFile(AValue);
    emit firmwareFilenameEdit(AValue);
}

void TGlobalData::clearFirmwareFilename()
{
    // Goes through the setter so that firmwareFilenameEdit fires and the setup flag is reset.
    setFirmwareFilename(QString(QLatin1String("")));
}

void TGlobalData::setFirmwareVersion(QString AValue)
{
    m_firmwareVersion = AValue;
    emit firmwareVersionEdit(AValue);
}

void TGlobalData::clearFirmwareVersion()
{
    setFirmwareVersion(QString(QLatin1String("")));
}

void TGlobalData::setFilterVersion(QString AValue)
{
    m_filterVersion = AValue;
    emit filterVersionEdit(AValue);
}

// Clears the filter version; the firmware version is left unchanged.
void TGlobalData::clearCurrentVersion()
{
    setFilterVersion(QString(QLatin1String("")));
}

void TGlobalData::setListFilename(QString AValue)
{
    m_listFilename = AValue;
    emit listFilenameEdit(AValue);
}

void TGlobalData::clearListFilename()
{
    setListFilename(QString(QLatin1String("")));
}

// Unlike the other setters, this emits no signal, so readers have to ask processRunning()
// themselves.
void TGlobalData::setProcessRunning(bool AValue)
{
    m_processRunning = AValue;
}

void TGlobalData::setUploadsAtOnce(int AValue)
{
    // The clamped value is what gets stored, not the requested one, so the next start reads back
    // the same number.
    m_uploadsAtOnce = boundedUploads(AValue);
    m_settings->setValue(uploadsAtOnceKey, m_uploadsAtOnce);
    m_settings->sync();
}
