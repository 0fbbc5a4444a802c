#pragma once

#include "TRunRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class TDeviceItemCtx;

// The record of a run, one row per device, as CSV (RFC 4180, UTF-8, a header row) or JSON.
// Devices are named by address and port: no credentials ever go into a report.
class TRunReport
{
public:
    struct TRow
    {
        QString address;
        int port = 0;
        QString name;
        QString model;  // the model number the device reports
        QString family; // the catalogue's name for it
        bool verified = false;
        QString process;      // "Actual Process" at the end
        QString processState; // "Process State" at the end
        TRunRecord record;
    };

    // The row of a device as its controller left it; the family named as the catalogue names it.
    static TRow rowOf(const TDeviceItemCtx& ACtx);
    // "success", "failed" or "not started".
    static QString outcome(const TRow& ARow);
    static QByteArray csv(const QList<TRow>& ARows);
    static QByteArray json(const QList<TRow>& ARows);
    // Reads a report back (CSV or JSON, by its name): address, port, name, status and texts of
    // each row. Nothing when the file cannot be read or is no report.
    static std::optional<QList<TRow>> read(const QString& AFilename, QString* AError = nullptr);
    // JSON for a name ending in ".json", CSV otherwise; the old file stays unless all was written.
    static bool write(const QString& AFilename, const QList<TRow>& ARows, QString* AError = nullptr);
};
