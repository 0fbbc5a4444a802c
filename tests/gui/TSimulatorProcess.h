#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>

// Runs zlm-devsim with a scenario (and further options) for the life of the object and reads
// its control state.
class TSimulatorProcess
{
public:
    explicit TSimulatorProcess(const QJsonObject& AScenario, const QStringList& AOptions = {});
    ~TSimulatorProcess();

    bool isReady() const { return !m_control.isEmpty(); }
    QString readyLine() const { return m_readyLine; }
    QJsonObject state() const;
    // The control record of the device at that address, or an empty object.
    QJsonObject device(const QString& AAddress) const;

private:
    QTemporaryFile m_scenario;
    QProcess m_process;
    QString m_control;
    QString m_readyLine;
};
