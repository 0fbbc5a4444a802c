/*
 * Sets up the environment in which a zlm-upgrade child process runs, formats a finished run for a
 * failure message, and reads a JSON run report into rows keyed by address. prepare has to be
 * called before the process is started, because a QProcess takes its environment at start.
 */
#include "TCommandRun.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>

void TCommandRun::prepare(QProcess& AProcess, const QString& AHome, int ADivisor)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Dropping the display variables makes the child start as it would under cron or SSH, with no
    // display to use.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), AHome);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        // Each XDG directory lies under AHome and is named after its variable, e.g.
        // AHome/XDG_CONFIG_HOME, and is created first so that it already exists when the child
        // starts.
        const QString dir = AHome + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(dir);
        environment.insert(QLatin1String(name), dir);
    }
    environment.insert(QStringLiteral("ZLM_TEST_TIME_DIVISOR"), QString::number(ADivisor));
    // The search asks the simulator's loopback responder only.
    environment.insert(QStringLiteral("ZLM_SEARCH_TARGETS"), QStringLiteral("127.0.0.1:9999"));
    AProcess.setProcessEnvironment(environment);
}

QString TCommandRun::describe(const TResult& AResult)
{
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3")
        .arg(AResult.code)
        .arg(QString::fromUtf8(AResult.out), QString::fromUtf8(AResult.err));
}

QHash<QString, QJsonObject> TCommandRun::reportRows(const QString& APath)
{
    QHash<QString, QJsonObject> rows;
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    // A file that is not a JSON object with a "devices" array yields an empty array, so it gives
    // an empty hash just as an unreadable file does.
    const QJsonArray devices =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("devices")).toArray();
    for (const QJsonValue& device : devices)
        rows.insert(device.toObject().value(QStringLiteral("address")).toString(), device.toObject());
    return rows;
}
