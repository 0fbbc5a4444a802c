#include "TRollout.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <utility>

TRollout::TRollout(const QList<TDeviceItemCtx*>& ADevices, const TDeviceItemCtx::TRunInputs& AInputs, TOptions AOptions,
                   TRunJournal* AJournal, QObject* AParent)
    : QObject(AParent), m_inputs(AInputs), m_options(AOptions), m_journal(AJournal)
{
    for (TDeviceItemCtx* ctx : ADevices)
        m_devices.append(ctx);
}

TRollout::~TRollout() = default;

void TRollout::start()
{
    if (m_started)
        return;
    m_started = true;
    const int canary = std::max(0, m_options.canary);
    QList<TDeviceItemCtx*> first;
    for (int i = 0; i < m_devices.size(); ++i) {
        TDeviceItemCtx* device = m_devices.at(i).data();
        if (m_journal) {
            connect(device, &TDeviceItemCtx::uploadStarting, this, [this, device]() {
                // The status lines still on their way first, so the journal reads in order.
                QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
                m_journal->recordUpload(*device);
            });
            // Queued, after the call that changed the status, whose texts are written by then; and
            // connected first, so the run's end is written after the last device's line.
            connect(
                device, &TDeviceItemCtx::statusEntered, this,
                [this, device]() {
                    if (m_journal)
                        m_journal->recordStatus(*device);
                },
                Qt::QueuedConnection);
        }
        // Decisions are taken as the status changes, before the window or the command sums up.
        connect(device, &TDeviceItemCtx::statusEntered, this,
                [this, device](TDeviceItemCtx::TStatus AStatus) { statusEntered(device, AStatus); });
        const bool inCanary = i < canary;
        if (inCanary)
            m_canary.insert(device);
        if (m_resume.value(device) == TResume::Done) {
            // Settled in the run this one resumes: it counts as it ended there.
            m_settled.insert(device);
            const bool failed = TDeviceItemCtx::isFinal(device->status()) &&
                                device->status() != TDeviceItemCtx::stVerified &&
                                device->status() != TDeviceItemCtx::stFound;
            m_failed += failed;
            m_notStarted += device->status() == TDeviceItemCtx::stFound;
            m_canaryFailed = m_canaryFailed || (inCanary && failed);
            continue;
        }
        if (inCanary)
            first.append(device);
        else
            m_later.append(device);
    }
    // No canary, or its devices all succeeded before: everything starts at once.
    if (first.isEmpty() && !m_canaryFailed) {
        first = m_later;
        m_later.clear();
    }
    if (m_canaryFailed || (m_options.haltAfter > 0 && m_failed >= m_options.haltAfter)) {
        m_halted = !m_canaryFailed;
        // Uploads that were out when the run it resumes was cut off go on, as they would have
        // there: read back first. Nothing else starts.
        QList<TDeviceItemCtx*> underWay;
        QList<TDeviceItemCtx*> rest;
        for (TDeviceItemCtx* device : first + m_later)
            (m_resume.value(device) == TResume::ReadBackFirst ? underWay : rest).append(device);
        first = underWay;
        m_later = rest;
        stopStarting(stopReason());
    }
    for (TDeviceItemCtx* device : first)
        startDevice(device);
    checkFinished();
}

void TRollout::startDevice(TDeviceItemCtx* ACtx)
{
    const bool started =
        m_resume.value(ACtx) == TResume::ReadBackFirst ? ACtx->startReadBack(m_inputs) : ACtx->startUpload(m_inputs);
    // Busy in another run: it keeps that one and is not this run's to wait for.
    if (!started)
        m_settled.insert(ACtx);
}

void TRollout::statusEntered(TDeviceItemCtx* ACtx, TDeviceItemCtx::TStatus AStatus)
{
    if (!TDeviceItemCtx::isFinal(AStatus) || m_settled.contains(ACtx))
        return;
    // A device left out settles as found; it is counted by stopStarting().
    m_settled.insert(ACtx);
    if (AStatus == TDeviceItemCtx::stFound)
        return;
    if (AStatus != TDeviceItemCtx::stVerified) {
        ++m_failed;
        // Stopped from outside: the devices still running end as the caller ends them.
        if (m_stopped)
            return checkFinished();
        if (m_canary.contains(ACtx) && !m_canaryFailed) {
            m_canaryFailed = true;
            stopStarting(stopReason());
        }
        if (m_options.haltAfter > 0 && m_failed >= m_options.haltAfter && !m_halted) {
            m_halted = true;
            stopStarting(stopReason());
        }
    }
    if (!m_canaryFailed && !m_halted && !m_later.isEmpty()) {
        bool canaryDone = true;
        for (TDeviceItemCtx* canary : m_canary)
            canaryDone = canaryDone && m_settled.contains(canary);
        // One at a time from the list: a failure on the way leaves the others to stopStarting().
        if (canaryDone) {
            while (!m_later.isEmpty())
                startDevice(m_later.takeFirst());
        }
    }
    checkFinished();
}

// Nothing new starts: devices not started yet, and those still waiting for their upload, stay out.
void TRollout::stopStarting(const QString& AReason)
{
    leaveOutLater(AReason);
    for (const QPointer<TDeviceItemCtx>& ctx : m_devices) {
        if (ctx && ctx->isWaitingForSlot())
            leaveOut(ctx.data(), AReason);
    }
}

void TRollout::leaveOutLater(const QString& AReason)
{
    for (TDeviceItemCtx* device : std::exchange(m_later, {}))
        leaveOut(device, AReason);
}

void TRollout::leaveOut(TDeviceItemCtx* ACtx, const QString& AReason)
{
    m_settled.insert(ACtx);
    ACtx->markNotStarted(AReason);
    ++m_notStarted;
}

// The canary's failure, or reaching the failure limit, as the rows left out say it.
QString TRollout::stopReason() const
{
    return m_canaryFailed ? QStringLiteral("Not started - canary failed")
                          : QStringLiteral("Not started - stopped after %1 failure(s)").arg(m_failed);
}

void TRollout::stop(const QString& AReason)
{
    if (!m_started || m_finished)
        return;
    m_stopped = true;
    leaveOutLater(AReason);
    checkFinished();
}

void TRollout::checkFinished()
{
    if (m_finished || m_settled.size() < m_devices.size())
        return;
    m_finished = true;
    if (m_journal)
        // After the last device's own line.
        QTimer::singleShot(0, this, [this]() {
            if (m_journal)
                m_journal->finish(size(), m_failed, m_notStarted);
        });
    emit finished();
}

QString TRollout::note() const
{
    if (m_notStarted == 0)
        return QString();
    if (m_canaryFailed)
        return QStringLiteral("canary failed, %1 device(s) not started").arg(m_notStarted);
    if (m_stopped)
        return QStringLiteral("%1 device(s) not started").arg(m_notStarted);
    return QStringLiteral("stopped after %1 failure(s), %2 device(s) not started")
        .arg(m_options.haltAfter)
        .arg(m_notStarted);
}

TRollout::TResumePlan TRollout::resumePlan(const TRunJournal::TContent& AJournal,
                                           const QList<TDeviceItemCtx*>& ADevices)
{
    // Each device's last status, and whether its upload went out.
    QHash<QString, TRunJournal::TEntry> last;
    QSet<QString> sent;
    for (const TRunJournal::TEntry& entry : AJournal.entries) {
        if (entry.event == QLatin1String("status"))
            last.insert(entry.device, entry);
        else if (entry.event == QLatin1String("upload"))
            sent.insert(entry.device);
    }
    TResumePlan plan;
    for (TDeviceItemCtx* ctx : ADevices) {
        const QString name = TRunJournal::deviceName(*ctx);
        const TRunJournal::TEntry entry = last.value(name);
        const std::optional<int> known = TRunJournal::statusOf(entry);
        const auto status = TDeviceItemCtx::TStatus(known.value_or(TDeviceItemCtx::stIdle));
        if (known && (status == TDeviceItemCtx::stVerified || status == TDeviceItemCtx::stUploadFailed ||
                      status == TDeviceItemCtx::stVerifyFailed)) {
            ctx->restoreOutcome(status, entry.processState,
                                status == TDeviceItemCtx::stVerified ? entry.version : QString());
            plan.devices.insert(ctx, TResume::Done);
            ++plan.done;
        } else if (known && status == TDeviceItemCtx::stFound &&
                   entry.processState.startsWith(QLatin1String("Not started"))) {
            ctx->markNotStarted(entry.processState);
            plan.devices.insert(ctx, TResume::Done);
            ++plan.done;
        } else if (sent.contains(name)) {
            // Uploading, flashing or verifying when the run was cut off: it may have the image.
            plan.devices.insert(ctx, TResume::ReadBackFirst);
            ++plan.readBack;
        } else {
            plan.devices.insert(ctx, TResume::Run);
            ++plan.run;
        }
    }
    return plan;
}

TDeviceItemCtx::TRunInputs TRollout::resumeInputs(const TRunJournal::THeader& AHeader)
{
    TDeviceItemCtx::TRunInputs inputs;
    inputs.fileName = AHeader.file;
    inputs.version = AHeader.version;
    inputs.setup = AHeader.setup;
    inputs.uploadUrl = AHeader.uploadUrl;
    inputs.sha256 = AHeader.sha256;
    return inputs;
}
