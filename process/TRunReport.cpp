/*
 * Builds one report row per device from its controller, writes the rows as CSV or JSON, and reads
 * such a file back into rows. Writing and reading share one column table: fields() yields the
 * values in that table's order, so csv() and json() pair each value with its column by position.
 * read() matches columns by header name and rebuilds the rows through rowFrom(), which keeps only
 * the identity, status and text fields.
 */
#include "TRunReport.h"

#include "TDeviceItemCtx.h"
#include "TGlobalData.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// Order matters: json() pairs columns[i] with fields(row)[i], so a column added here needs its
// value at the same place in fields().
const char* const columns[] = {"address",       "port",         "name",      "model",      "family",
                               "versionBefore", "versionAfter", "status",    "process",    "processState",
                               "started",       "ended",        "bytesSent", "imageSha256"};

QString utc(const QDateTime& ATime)
{
    // An invalid time, such as the end of a run still going on, becomes an empty field, not a text
    // for an invalid date.
    return ATime.isValid() ? ATime.toUTC().toString(Qt::ISODate) : QString();
}

QStringList fields(const TRunReport::TRow& ARow)
{
    // The status column is computed by outcome(), not stored, so it always agrees with verified
    // and notStarted.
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
    // Embedded quotes are doubled inside the surrounding quotes. For example, say "hi" becomes
    // "say ""hi""", and a,b becomes "a,b".
    if (field.contains(',') || field.contains('"') || field.contains('\n') || field.contains('\r'))
        field = '"' + field.replace("\"", "\"\"") + '"';
    return field;
}

// The records of an RFC 4180 file: quoted fields may hold commas, quotes and line breaks.
QList<QStringList> csvRecords(const QByteArray& AContent)
{
    QList<QStringList> records;
    QStringList record;
    QByteArray field;
    // quoted is true between an opening and a closing quote; any marks that the current line holds
    // something, even if it is only an empty quoted field or a comma.
    bool quoted = false;
    bool any = false;
    for (qsizetype i = 0; i < AContent.size(); ++i) {
        const char c = AContent.at(i);
        if (quoted) {
            // Inside quotes, a doubled quote is one literal quote, and both characters are
            // consumed.
            if (c == '"' && i + 1 < AContent.size() && AContent.at(i + 1) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        // A quote outside quotes switches to quoted mode without ending the field, so text before
        // and after a quoted part joins into one field.
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            record << QString::fromUtf8(field);
            field.clear();
            any = true;
        } else if (c == '\r' || c == '\n') {
            // A CR LF pair counts as one line break.
            if (c == '\r' && i + 1 < AContent.size() && AContent.at(i + 1) == '\n')
                ++i;
            // A line with nothing on it is skipped. The line ,, still gives a record of three
            // empty fields, and "" gives one empty field.
            if (any || !field.isEmpty()) {
                record << QString::fromUtf8(field);
                records << record;
            }
            record.clear();
            field.clear();
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    // The last record counts even without a line break after it.
    if (any || !field.isEmpty()) {
        record << QString::fromUtf8(field);
        records << record;
    }
    return records;
}

TRunReport::TRow rowFrom(const QHash<QString, QString>& AFields)
{
    TRunReport::TRow row;
    row.address = AFields.value(QStringLiteral("address"));
    row.port = AFields.value(QStringLiteral("port")).toInt();
    row.name = AFields.value(QStringLiteral("name"));
    row.model = AFields.value(QStringLiteral("model"));
    row.family = AFields.value(QStringLiteral("family"));
    // Only the three texts that outcome() writes are understood. "failed" or any other text leaves
    // both verified and notStarted false, which outcome() maps back to "failed". Times, bytesSent
    // and imageSha256 stay at their defaults.
    const QString status = AFields.value(QStringLiteral("status"));
    row.verified = status == QLatin1String("success");
    row.record.notStarted = status == QLatin1String("not started");
    row.process = AFields.value(QStringLiteral("process"));
    row.processState = AFields.value(QStringLiteral("processState"));
    row.record.versionBefore = AFields.value(QStringLiteral("versionBefore"));
    row.record.versionAfter = AFields.value(QStringLiteral("versionAfter"));
    return row;
}

} // namespace

std::optional<QList<TRunReport::TRow>> TRunReport::read(const QString& AFilename, QString* AError)
{
    QFile file(AFilename);
    // Any failure ends in nullopt; AError is filled only when the caller passed one.
    if (!file.open(QIODevice::ReadOnly)) {
        if (AError)
            *AError = QStringLiteral("the report %1 cannot be read: %2").arg(AFilename, file.errorString());
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    QList<TRow> rows;
    // The format is chosen by the file name, not by the content, just as write() chooses it.
    if (AFilename.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) {
        // Content that is not a JSON object gives an empty object, so it fails the array test
        // below, just as a missing "devices" key does.
        const QJsonValue devices = QJsonDocument::fromJson(content).object().value(QStringLiteral("devices"));
        if (!devices.isArray()) {
            if (AError)
                *AError = QStringLiteral("%1 is not a run report").arg(AFilename);
            return std::nullopt;
        }
        for (const QJsonValue& device : devices.toArray()) {
            const QJsonObject object = device.toObject();
            QHash<QString, QString> fields;
            // json() writes port and bytesSent as numbers; they become text again here so that
            // rowFrom() can treat every field alike.
            for (auto it = object.begin(); it != object.end(); ++it)
                fields.insert(it.key(),
                              it.value().isDouble() ? QString::number(it.value().toInteger()) : it.value().toString());
            rows << rowFrom(fields);
        }
        return rows;
    }
    const QList<QStringList> records = csvRecords(content);
    // A file counts as a report when its first record names both an address and a status column.
    if (records.isEmpty() || !records.first().contains(QStringLiteral("address")) ||
        !records.first().contains(QStringLiteral("status"))) {
        if (AError)
            *AError = QStringLiteral("%1 is not a run report").arg(AFilename);
        return std::nullopt;
    }
    const QStringList header = records.first();
    for (qsizetype r = 1; r < records.size(); ++r) {
        QHash<QString, QString> fields;
        // Columns are matched by header name, so their order may differ from columns[]. A short
        // record leaves its missing fields empty, and extra fields beyond the header are dropped.
        for (qsizetype c = 0; c < header.size() && c < records.at(r).size(); ++c)
            fields.insert(header.at(c), records.at(r).at(c));
        rows << rowFrom(fields);
    }
    return rows;
}

TRunReport::TRow TRunReport::rowOf(const TDeviceItemCtx& ACtx)
{
    // ACtx.device is dereferenced without a check, so the controller must hold a device.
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
    // Only the verified status counts as success; every other status leaves verified false.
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
    // Every line, the header included, ends in CR LF.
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
        // Every field goes in as a string first; port and bytesSent are then overwritten with
        // numbers under the same keys.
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
    // QSaveFile writes to a temporary file and replaces AFilename only on commit(). A short write
    // skips the commit, and the earlier file stays as it was.
    QSaveFile file(AFilename);
    const QByteArray content =
        AFilename.endsWith(QLatin1String(".json"), Qt::CaseInsensitive) ? json(ARows) : csv(ARows);
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
        return true;
    if (AError)
        *AError = file.errorString();
    return false;
}
