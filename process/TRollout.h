#pragma once

#include "TDeviceItemCtx.h"
#include "TRunJournal.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

// One run over many devices, the same for the window and the command: it starts the devices in
// list order (first a canary wave when asked for), stops starting new ones after too many
// failures, writes the run's journal and tells when every device has settled.
class TRollout : public QObject
{
    Q_OBJECT

public:
    struct TOptions
    {
        int canary = 0;    // the first N devices run first; the rest only if all of them succeed
        int haltAfter = 0; // once this many have failed, no new upload starts; 0: never
    };

    // What a resumed run does with a device.
    enum class TResume { Run, ReadBackFirst, Done };

    TRollout(const QList<TDeviceItemCtx*>& ADevices, const TDeviceItemCtx::TRunInputs& AInputs, TOptions AOptions,
             TRunJournal* AJournal, QObject* AParent = nullptr);
    ~TRollout() override;

    struct TResumePlan
    {
        QHash<TDeviceItemCtx*, TResume> devices;
        int done = 0;
        int readBack = 0;
        int run = 0;
    };
    // How a resumed run goes on with each of its devices, from the interrupted run's journal: a
    // device that settled there keeps that outcome (its row shows it again) and is not sent
    // anything, one whose upload may have gone out is read back first, the rest run as usual.
    static TResumePlan resumePlan(const TRunJournal::TContent& AJournal, const QList<TDeviceItemCtx*>& ADevices);
    // The inputs the interrupted run began with.
    static TDeviceItemCtx::TRunInputs resumeInputs(const TRunJournal::THeader& AHeader);

    // A resumed run: how each device goes on (Run when not named).
    void setResume(const QHash<TDeviceItemCtx*, TResume>& AResume) { m_resume = AResume; }
    // Starts the first wave; the devices already busy in another run are left out.
    void start();

    // Starts nothing more (the run is being ended): devices of a later wave stay out, with the
    // reason; the caller ends those still running or waiting for their upload.
    void stop(const QString& AReason);

    int size() const { return int(m_devices.size()); }
    const QList<QPointer<TDeviceItemCtx>>& devices() const { return m_devices; }
    bool isFinished() const { return m_finished; }
    int failed() const { return m_failed; }
    int notStarted() const { return m_notStarted; }
    bool canaryFailed() const { return m_canaryFailed; }
    bool halted() const { return m_halted; }
    // Why devices were not started, for the run's summary; empty when all were.
    QString note() const;

signals:
    // Every device has settled or was left out.
    void finished();

private:
    void statusEntered(TDeviceItemCtx* ACtx, TDeviceItemCtx::TStatus AStatus);
    void startDevice(TDeviceItemCtx* ACtx);
    void stopStarting(const QString& AReason);
    void leaveOutLater(const QString& AReason);
    void leaveOut(TDeviceItemCtx* ACtx, const QString& AReason);
    QString stopReason() const;
    void checkFinished();

    QList<QPointer<TDeviceItemCtx>> m_devices;
    TDeviceItemCtx::TRunInputs m_inputs;
    TOptions m_options;
    TRunJournal* m_journal = nullptr;
    QHash<TDeviceItemCtx*, TResume> m_resume;
    QSet<TDeviceItemCtx*> m_canary;
    QSet<TDeviceItemCtx*> m_settled;
    QList<TDeviceItemCtx*> m_later;
    int m_failed = 0;
    int m_notStarted = 0;
    bool m_canaryFailed = false;
    bool m_halted = false;
    bool m_stopped = false;
    bool m_started = false;
    bool m_finished = false;
};
