#include "TFirmwareStorage.h"

#include "TGlobalData.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

// A storage that stops sending must not keep the download, and the Start button, waiting for ever.
constexpr int stalledTransferMs = 60000;

QNetworkRequest request(const QString& AUrl)
{
    QNetworkRequest request{QUrl(AUrl)};
    request.setTransferTimeout(stalledTransferMs);
    return request;
}

} // namespace

TFirmwareStorage::TFirmwareStorage() = default;

TFirmwareStorage::~TFirmwareStorage()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    // An unfinished image goes with its temporary file; the target keeps what it held.
    m_outputFile.reset();
}

QString TFirmwareStorage::errorPrefix()
{
    return QStringLiteral("Download javascript from Zelmora firmware storrage failed!\n\n");
}

bool TFirmwareStorage::fetchLatestFirmware(const QString& AUrl)
{
    // One download at a time: a second one would share the output file.
    if (isDownloading())
        return false;
    emit busyChanged(true);
    m_reply = TGlobalData::instance()->networkManager()->get(request(AUrl));
    connect(m_reply, &QNetworkReply::finished, this, &TFirmwareStorage::javascriptFinished);
    emit downloadingChanged(true);
    return true;
}

void TFirmwareStorage::javascriptFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    emit busyChanged(false);
    m_reply = nullptr;
    reply->deleteLater();

    if (reply->error() != QNetworkReply::NoError) {
        fail(reply->errorString(), false);
        return;
    }
    const QByteArray body = reply->readAll();
    const std::optional<TLatestFirmware> latest = matchScriptReply(body);
    if (!latest) {
        fail(QStringLiteral("Invalid reply format: ") + QString::fromUtf8(body), false);
        return;
    }
    TGlobalData::instance()->setFirmwareVersion(latest->version);
    downloadFirmware(latest->url);
}

std::optional<TFirmwareStorage::TLatestFirmware> TFirmwareStorage::matchScriptReply(const QByteArray& ABody)
{
    // Checked before decoding: the UTF-8 decoder drops a leading byte-order mark, which would
    // let a reply pass that does not begin with the call.
    if (!ABody.startsWith("finishLatestFWDetection("))
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("^finishLatestFWDetection\\(\"([0-9.]*)\",\\s*\"(.*)\"\\)"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(ABody), 0, QRegularExpression::NormalMatch,
                                                        QRegularExpression::AnchorAtOffsetMatchOption);
    if (!match.hasMatch() || match.captured(1).isEmpty() || match.captured(2).isEmpty())
        return std::nullopt;
    return TLatestFirmware{match.captured(1), match.captured(2)};
}

bool TFirmwareStorage::downloadFirmware(const QString& AUrl)
{
    if (isDownloading() || m_outputFile)
        return false;
    TGlobalData* globalData = TGlobalData::instance();
    const QString name = AUrl.mid(AUrl.lastIndexOf(QLatin1Char('/')) + 1);
    const QString target = globalData->dataDir() + QDir::separator() + name;
    // Never report an image that cannot be stored as a success.
    if (name.isEmpty()) {
        fail(QStringLiteral("The firmware URL names no file: ") + AUrl, true);
        return false;
    }
    // Written beside the target and renamed over it only once complete: a failed download must
    // not destroy the image of that name, which an upload may still be reading.
    auto file = std::make_unique<QSaveFile>(target);
    if (!file->open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("Cannot write ") + QDir::toNativeSeparators(target) + QStringLiteral(": ") +
                 file->errorString(),
             true);
        return false;
    }
    m_outputFile = std::move(file);
    m_writeFailed = false;
    m_written = 0;
    globalData->setFirmwareFilename(target);

    m_reply = globalData->networkManager()->get(request(AUrl));
    connect(m_reply, &QNetworkReply::readyRead, this, &TFirmwareStorage::firmwareReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &TFirmwareStorage::firmwareFinished);
    emit downloadingChanged(true);
    return true;
}

void TFirmwareStorage::firmwareReadyRead()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!m_outputFile || m_writeFailed)
        return;
    const QByteArray data = reply->readAll();
    m_written += data.size();
    if (m_outputFile->write(data) != data.size()) {
        // A short write would leave a truncated image behind a "successful" download.
        m_writeFailed = true;
        reply->abort();
    }
}

void TFirmwareStorage::firmwareFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    emit busyChanged(false);
    m_reply = nullptr;
    reply->deleteLater();

    std::unique_ptr<QSaveFile> file = std::move(m_outputFile);
    const QString cannotWrite =
        QStringLiteral("Cannot write ") + QDir::toNativeSeparators(file->fileName()) + QStringLiteral(": ");
    QString writeError;
    if (m_writeFailed)
        writeError = cannotWrite + file->errorString();
    else if (!file->flush())
        writeError = file->errorString();

    // The HTTP layer can end a reply cut short on a reused connection without an error:
    // a truncated image must never pass for a complete one.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (writeError.isEmpty() && reply->error() == QNetworkReply::NoError && announced.isValid() &&
        announced.toLongLong() != m_written)
        writeError =
            QStringLiteral("Incomplete image: %1 of %2 bytes received").arg(m_written).arg(announced.toLongLong());

    if (writeError.isEmpty() && reply->error() == QNetworkReply::NoError && !file->commit())
        writeError = cannotWrite + file->errorString();
    // Gone before the error box, which waits for the user: an uncommitted image leaves no
    // temporary file behind.
    file.reset();

    if (!writeError.isEmpty())
        fail(writeError, true);
    else if (reply->error() != QNetworkReply::NoError)
        fail(reply->errorString(), true);
    else
        emit downloadingChanged(false);
}

void TFirmwareStorage::fail(const QString& AReason, bool AClearFirmware)
{
    if (AClearFirmware) {
        TGlobalData* globalData = TGlobalData::instance();
        globalData->clearFirmwareFilename();
        globalData->clearFirmwareVersion();
    }
    emit downloadingChanged(false);
    emit failed(errorPrefix() + AReason);
}
