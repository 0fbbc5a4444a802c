#include "TStepQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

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

TStepQueue::TStepQueue() : m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &TStepQueue::runSlice);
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
