#include "TStepQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

TStepQueue* TStepQueue::instance()
{
    // One per program, living as long as the application object.
    static QPointer<TStepQueue> queue;
    if (!queue) {
        queue = new TStepQueue;
        if (QCoreApplication* application = QCoreApplication::instance())
            queue->setParent(application);
    }
    return queue;
}

namespace {

qint64 nowMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

TStepQueue::TStepQueue() : m_timer(new QTimer(this)), m_wake(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &TStepQueue::runSlice);
    m_wake->setSingleShot(true);
    m_wake->setTimerType(Qt::PreciseTimer);
    connect(m_wake, &QTimer::timeout, this, &TStepQueue::wake);
}

void TStepQueue::postAfter(int ADelayMs, QObject* AContext, std::function<void()> AStep)
{
    const qint64 due = nowMs() + std::max(0, ADelayMs);
    // Steps mostly come in the order they fall due: the hint keeps the insertion cheap.
    m_waiting.emplace_hint(m_waiting.end(), due, TStep{AContext, std::move(AStep)});
    // A step due before the one the timer waits for moves the timer.
    if (!m_wake->isActive() || m_waiting.begin()->first == due)
        armWake();
}

void TStepQueue::armWake()
{
    if (m_waiting.empty()) {
        m_wake->stop();
        return;
    }
    m_wake->start(int(std::max<qint64>(0, m_waiting.begin()->first - nowMs())));
}

void TStepQueue::wake()
{
    const qint64 now = nowMs();
    // Those due now join the queue in the order they fell due, and run a slice at a time.
    while (!m_waiting.empty() && m_waiting.begin()->first <= now) {
        auto node = m_waiting.extract(m_waiting.begin());
        m_steps.append(std::move(node.mapped()));
    }
    if (m_next < m_steps.size() && !m_timer->isActive())
        m_timer->start();
    armWake();
}

void TStepQueue::post(QObject* AContext, std::function<void()> AStep)
{
    m_steps.append({AContext, std::move(AStep)});
    if (!m_timer->isActive())
        m_timer->start();
}

void TStepQueue::runSlice()
{
    QElapsedTimer clock;
    clock.start();
    // In the order they fell due; a step may post more, which wait for their turn.
    while (m_next < m_steps.size() && clock.nsecsElapsed() < sliceNs) {
        TStep step = std::move(m_steps[m_next++]);
        if (step.context)
            step.step();
    }
    if (m_next >= m_steps.size()) {
        m_steps.clear();
        m_next = 0;
        return;
    }
    // Done steps go once they are many, so a long queue is not moved for each slice.
    if (m_next > 1024 && m_next * 2 > m_steps.size()) {
        m_steps.remove(0, m_next);
        m_next = 0;
    }
    m_timer->start();
}
