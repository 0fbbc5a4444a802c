#pragma once

#include <QObject>

#include <atomic>

struct event_base;
class TMainWindow;

// Paces the network loop: on its own thread it signals the window about once a
// millisecond, and the window runs one non-blocking libevent pass on the GUI thread.
class TWorkProcess : public QObject
{
    Q_OBJECT

public:
    explicit TWorkProcess(TMainWindow* AOwner);

    event_base* eventBase() const { return m_eventBase; }

    // Thread-safe: ends Execute() after its current wait.
    void stop();

signals:
    void peekMessage();

public slots:
    void Execute();

private:
    // Handed to the network session layer, which keeps using it until the program ends.
    event_base* m_eventBase = nullptr;
    std::atomic<bool> m_stopRequested{false};
};
