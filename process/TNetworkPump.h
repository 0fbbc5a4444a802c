#pragma once

#include <QObject>

class QThread;
class TWorkProcess;
struct event_base;

// Drives the SDK's network loop on the thread that owns it (the window's or the command's
// main thread): the pacing thread asks, this object runs one bounded pass per request. Made
// once per program; its end stops the pacing thread before anything the loop drives goes.
class TNetworkPump : public QObject
{
    Q_OBJECT

public:
    explicit TNetworkPump(QObject* AParent = nullptr);
    ~TNetworkPump() override;

    event_base* eventBase() const { return m_eventBase; }
    // Ends the pacing thread and waits for it; no pass is asked for after it. Safe to call twice.
    void stop();

public slots:
    // One non-blocking pass of the network loop: it never waits for the network for more than
    // about 1 ms.
    void pass();

private:
    TWorkProcess* m_worker = nullptr;
    QThread* m_thread = nullptr;
    event_base* m_eventBase = nullptr;
};
