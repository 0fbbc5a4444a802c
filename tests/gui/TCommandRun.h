#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

class QProcess;

// zlm-upgrade as the command tests start it, and what a run of it left.
class TCommandRun
{
public:
    struct TResult
    {
        int code = -1; // -1: it did not end by itself
        QByteArray out;
        QByteArray err;
    };

    // As cron or an SSH session runs it: no display, no platform plugin named, a home of its own
    // (settings, data directory, journals), the program's waits divided by ADivisor.
    static void prepare(QProcess& AProcess, const QString& AHome, int ADivisor);
    // Exit code and both outputs, for a failure message.
    static QString describe(const TResult& AResult);
    // The rows of a JSON run report by address; empty when it cannot be read.
    static QHash<QString, QJsonObject> reportRows(const QString& APath);
};
