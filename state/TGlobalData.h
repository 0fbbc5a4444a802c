#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QNetworkAccessManager;
class QSettings;
class QTreeWidgetItem;

// Only ever passed through as a pointer; the state layer does not need the widget.
Q_DECLARE_OPAQUE_POINTER(QTreeWidgetItem*)

// The program's one shared-state object: data directory, the firmware or setup file
// and its version, the version filter, the device-list file, the running flag, and
// the relay of family queries answered by the family filter box.
//
// Exactly one lives at a time. main() builds it after the application object and
// destroys it after the window, so its network manager never outlives Qt; every
// other part reaches it through instance().
class TGlobalData : public QObject
{
    Q_OBJECT

public:
    TGlobalData();
    ~TGlobalData() override;

    static TGlobalData* instance();

    QString dataDir() const { return m_dataDir; }
    bool dataDirExists() const { return m_dataDirExists; }
    QString firmwareFilename() const { return m_firmwareFilename; }
    QString firmwareVersion() const { return m_firmwareVersion; }
    QString filterVersion() const { return m_filterVersion; }
    QString listFilename() const { return m_listFilename; }
    bool processRunning() const { return m_processRunning; }
    bool firmwareIsSetup() const { return m_firmwareIsSetup; }
    // How many devices receive their upload at the same time; the rest wait their turn.
    int uploadsAtOnce() const { return m_uploadsAtOnce; }
    static constexpr int defaultUploadsAtOnce = 16;
    static constexpr int maxUploadsAtOnce = 256;
    QNetworkAccessManager* networkManager() const { return m_networkManager.get(); }

    // Ask the family filter box; 0 or a null string when nothing answers.
    int currentFilter();
    int deviceIndex(int ADevTypeNum);
    QString deviceDescription(int AIndex);
    QString firmwareJavascriptUrl();
    QString upgradePostUrl();

    static QString defaultDataDir();

signals:
    void firmwareFilenameEdit(QString AValue);
    void firmwareVersionEdit(QString AValue);
    void filterVersionEdit(QString AValue);
    int deviceIndexSig(int ADevTypeNum);
    QString deviceDescriptionSig(int AIndex);
    int currentFilterSig();
    void statusChanged(QTreeWidgetItem* AItem);
    void listFilenameEdit(QString AValue);
    QString firmwareJavascriptUrlSig();
    QString upgradePostUrlSig();

public slots:
    bool setDataDir(QString ADataDir);
    void setFirmwareFilename(QString AValue);
    void clearFirmwareFilename();
    void setFirmwareVersion(QString AValue);
    void clearFirmwareVersion();
    void setFilterVersion(QString AValue);
    void clearCurrentVersion();
    void setListFilename(QString AValue);
    void clearListFilename();
    void setProcessRunning(bool AValue);
    // Kept in the settings file; out-of-range values are brought into range.
    void setUploadsAtOnce(int AValue);

private:
    static bool ensureDirectory(const QString& APath);

    std::unique_ptr<QNetworkAccessManager> m_networkManager;
    std::unique_ptr<QSettings> m_settings;
    QString m_dataDir;
    bool m_dataDirExists = false;
    QString m_firmwareFilename;
    QString m_firmwareVersion;
    QString m_filterVersion;
    QString m_listFilename;
    bool m_processRunning = false;
    bool m_firmwareIsSetup = false;
    int m_uploadsAtOnce = defaultUploadsAtOnce;
};
