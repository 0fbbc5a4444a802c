#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>

struct event_base;

// Paces the network loop: on its own thread it asks for a pass about once a millisecond
// while the SDK has work in flight, and TNetworkPump runs one non-blocking libevent pass on
// the main thread. With nothing in flight it sleeps until the SDK
// reports new work, so an idle program does not keep waking the GUI thread.
class TWorkProcess : public QObject
{
    Q_OBJECT

public:
    TWorkProcess();

    event_base* eventBase() const { return m_eventBase; }

    // Thread-safe: the SDK's wake hook, called when network work starts.
    void wake();
    // Thread-safe: ends Execute() after its current wait.
    void stop();
    // Called when a queued pass begins; the next one may then be asked for.
    void passStarted() { m_passQueued.store(false); }

signals:
    void peekMessage();

public slots:
    void Execute();

private:
    // Handed to the network session layer, which keeps using it until the program ends.
    event_base* m_eventBase = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    bool m_woken = false;
    bool m_stopRequested = false;
    std::atomic<bool> m_passQueued{false};
};
