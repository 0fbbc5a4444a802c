#include "TRunReport.h"

#include "TDeviceItemCtx.h"
#include "TGlobalData.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const char* const columns[] = {"address",       "port",         "name",      "model",      "family",
                               "versionBefore", "versionAfter", "status",    "process",    "processState",
                               "started",       "ended",        "bytesSent", "imageSha256"};

QString utc(const QDateTime& ATime)
{
    return ATime.isValid() ? ATime.toUTC().toString(Qt::ISODate) : QString();
}

QStringList fields(const TRunReport::TRow& ARow)
{
    return {ARow.address,
            QString::number(ARow.port),
            ARow.name,
            ARow.model,
            ARow.family,
            ARow.record.versionBefore,
            ARow.record.versionAfter,
            TRunReport::outcome(ARow),
            ARow.process,
            ARow.processState,
            utc(ARow.record.startedAt),
            utc(ARow.record.endedAt),
            QString::number(ARow.record.bytesSent),
            ARow.record.imageSha256};
}

// Quoted only when it must be: a comma, a quote or a line break inside.
QByteArray csvField(const QString& AText)
{
    QByteArray field = AText.toUtf8();
    if (field.contains(',') || field.contains('"') || field.contains('\n') || field.contains('\r'))
        field = '"' + field.replace("\"", "\"\"") + '"';
    return field;
}

} // namespace

TRunReport::TRow TRunReport::rowOf(const TDeviceItemCtx& ACtx)
{
    TGlobalData* globalData = TGlobalData::instance();
    const zlmapi::TUdpsDevice* device = ACtx.device;
    TRow row;
    row.address = QString::fromStdString(device->address);
    row.port = device->httpPort;
    row.name = QString::fromStdString(device->name);
    row.model = QString::number(device->deviceType);
    // Empty for a device never read: index 0 is the family box's "All".
    const int family = globalData->deviceIndex(device->deviceType);
    row.family = family > 0 ? globalData->deviceDescription(family) : QString();
    row.verified = ACtx.status() == TDeviceItemCtx::stVerified;
    row.process = ACtx.processStep();
    row.processState = ACtx.processState();
    row.record = ACtx.runRecord();
    return row;
}

QString TRunReport::outcome(const TRow& ARow)
{
    if (ARow.verified)
        return QStringLiteral("success");
    return ARow.record.notStarted ? QStringLiteral("not started") : QStringLiteral("failed");
}

QByteArray TRunReport::csv(const QList<TRow>& ARows)
{
    QByteArray out;
    QStringList header;
    for (const char* column : columns)
        header << QLatin1String(column);
    out += header.join(QLatin1Char(',')).toUtf8() + "\r\n";
    for (const TRow& row : ARows) {
        QList<QByteArray> line;
        for (const QString& field : fields(row))
            line << csvField(field);
        out += line.join(',') + "\r\n";
    }
    return out;
}

QByteArray TRunReport::json(const QList<TRow>& ARows)
{
    QJsonArray devices;
    for (const TRow& row : ARows) {
        const QStringList values = fields(row);
        QJsonObject device;
        for (int i = 0; i < values.size(); ++i)
            device.insert(QLatin1String(columns[i]), values.at(i));
        device.insert(QStringLiteral("port"), row.port);
        device.insert(QStringLiteral("bytesSent"), double(row.record.bytesSent));
        devices.append(device);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("devices"), devices}}).toJson();
}

bool TRunReport::write(const QString& AFilename, const QList<TRow>& ARows, QString* AError)
{
    QSaveFile file(AFilename);
    const QByteArray content =
        AFilename.endsWith(QLatin1String(".json"), Qt::CaseInsensitive) ? json(ARows) : csv(ARows);
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
        return true;
    if (AError)
        *AError = file.errorString();
    return false;
}
