#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>

class QTimer;

// Steps of many devices that fall due at the same moment (the first read a second after a
// list of thousands was loaded, the end of the flash wait of devices uploaded together) run a
// slice at a time, so the event loop gets its turn between slices and the window does not
// stall. A step runs at most a few milliseconds late, and not at all once its device is gone.
class TStepQueue : public QObject
{
    Q_OBJECT

public:
    // Longest a slice of steps may take before the loop gets its turn.
    static constexpr qint64 sliceNs = 4 * 1000 * 1000;

    static TStepQueue* instance();
    void post(QObject* AContext, std::function<void()> AStep);
    // The same once ADelayMs have passed. One timer serves every waiting step: thousands of
    // devices waiting out the same pause cost no timer each.
    void postAfter(int ADelayMs, QObject* AContext, std::function<void()> AStep);
    int pending() const { return int(m_steps.size() - m_next); }

private:
    TStepQueue();
    void runSlice();
    void wake();
    void armWake();

    struct TStep
    {
        QPointer<QObject> context;
        std::function<void()> step;
    };
    QList<TStep> m_steps;
    qsizetype m_next = 0;
    QTimer* m_timer = nullptr;
    // Waiting steps by when they fall due (ms of the monotonic clock).
    std::multimap<qint64, TStep> m_waiting;
    QTimer* m_wake = nullptr;
};
