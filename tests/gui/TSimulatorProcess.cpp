#include "TSimulatorProcess.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QTimer>

TSimulatorProcess::TSimulatorProcess(const QJsonObject& AScenario, const QStringList& AOptions)
    // The default template follows the application name, which holds a "/".
    : m_scenario(QDir::tempPath() + QStringLiteral("/zlm-devsim-XXXXXX.json"))
{
    if (!m_scenario.open())
        return;
    m_scenario.write(QJsonDocument(AScenario).toJson());
    m_scenario.flush();
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(ZLM_DEVSIM_BINARY),
                    QStringList{QStringLiteral("--scenario"), m_scenario.fileName()} + AOptions);
    if (!m_process.waitForStarted(5000))
        return;
    struct Report
    {
        const TSimulatorProcess* self;
        ~Report()
        {
            if (self->m_control.isEmpty())
                qWarning("zlm-devsim did not get ready: %s", qPrintable(self->m_process.errorString()));
        }
    } report{this};
    while (m_process.waitForReadyRead(10000)) {
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("ready ")))
                continue;
            m_readyLine = line;
            for (const QString& field : line.split(QLatin1Char(' '))) {
                if (field.startsWith(QLatin1String("control=")))
                    m_control = field.mid(8);
            }
            return;
        }
    }
}

TSimulatorProcess::~TSimulatorProcess()
{
    // It ends cleanly on SIGTERM; a hang, a crash or a sanitizer report (at its exit, too) fails the test.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            QTest::qFail("zlm-devsim did not end on SIGTERM", __FILE__, __LINE__);
            return;
        }
    }
    if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0)
        QTest::qFail(qPrintable(QStringLiteral("zlm-devsim ended with exit code %1").arg(m_process.exitCode())),
                     __FILE__, __LINE__);
}

QJsonObject TSimulatorProcess::state() const
{
    QNetworkAccessManager manager;
    QNetworkReply* reply =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://") + m_control + QStringLiteral("/state"))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonObject state = QJsonDocument::fromJson(reply->readAll()).object();
    delete reply;
    return state;
}

QJsonObject TSimulatorProcess::device(const QString& AAddress) const
{
    const QJsonArray devices = state().value(QStringLiteral("devices")).toArray();
    for (const QJsonValue& value : devices) {
        if (value.toObject().value(QStringLiteral("address")).toString() == AAddress)
            return value.toObject();
    }
    return {};
}
