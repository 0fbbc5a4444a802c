#include "TWorkProcess.h"

#include "TSdkActivity.h"

#include <event2/event.h>

#include <chrono>

namespace {

// The network session layer takes the first base it is given and keeps it for the
// life of the process, so every pump drives that one base.
event_base* processEventBase()
{
    static event_base* const base = event_base_new();
    return base;
}

} // namespace

TWorkProcess::TWorkProcess() : m_eventBase(processEventBase()) {}

void TWorkProcess::wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_wakeUp.notify_one();
}

void TWorkProcess::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopRequested = true;
    m_wakeUp.notify_one();
}

void TWorkProcess::Execute()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopRequested) {
        m_woken = false;
        lock.unlock();
        // A pass still waiting on the GUI thread is not asked for again, so a slow pass
        // never leaves a pile of queued passes that keeps timers and painting waiting.
        if (!m_passQueued.exchange(true))
            emit peekMessage();
        lock.lock();
        if (zlmapi::TSdkActivity::InFlight()) {
            // 1 ms pacing while the network has work; a stop request cuts it short.
            m_wakeUp.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_stopRequested; });
        } else {
            // Work that started after the check above has already set m_woken.
            m_wakeUp.wait(lock, [this] { return m_woken || m_stopRequested; });
        }
    }
}
