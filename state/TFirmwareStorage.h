#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QNetworkReply;
class QSaveFile;

// Fetches the latest firmware of a family from the firmware storage: first the
// storage's script, which names the version and the image URL, then the image itself,
// streamed into the data directory. Fills the firmware file and version of TGlobalData.
// The image arrives under a temporary name and replaces the file of that name only once it is
// complete, so a failed download leaves an earlier image of the same name as it was.
class TFirmwareStorage : public QObject
{
    Q_OBJECT

public:
    TFirmwareStorage();
    ~TFirmwareStorage() override;

    // False, and nothing starts, while an earlier script or image download still runs.
    bool fetchLatestFirmware(const QString& AUrl);
    bool downloadFirmware(const QString& AUrl);

    // True from the script request until the image is complete or has failed.
    bool isDownloading() const { return m_reply != nullptr; }

    static QString errorPrefix();

    // What the storage's script names: the latest version and the URL of its image.
    struct TLatestFirmware
    {
        QString version;
        QString url;
    };
    // The version and image URL of a script reply as received, or nothing when its first bytes
    // are not the expected call or it names an empty version or URL.
    static std::optional<TLatestFirmware> matchScriptReply(const QByteArray& ABody);

signals:
    void busyChanged(bool busy);
    void downloadingChanged(bool ADownloading);
    // The text of the "Error" box to show; the window shows it.
    void failed(QString AMessage);

private slots:
    void javascriptFinished();
    void firmwareFinished();
    void firmwareReadyRead();

private:
    void fail(const QString& AReason, bool AClearFirmware);
    void finishReply();

    QNetworkReply* m_reply = nullptr;
    std::unique_ptr<QSaveFile> m_outputFile;
    bool m_writeFailed = false;
    qint64 m_written = 0;
};
