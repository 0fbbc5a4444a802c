/*
 * Runs a worker on its own thread that asks for loop passes through a queued signal, and runs each
 * pass here with the SDK's event base. The constructor sets the wake hook and initialises the XML
 * client before the thread starts; stop() clears the hook first.
 */
#include "TNetworkPump.h"

#include "TIoXml2.h"
#include "TSdkActivity.h"
#include "TWorkProcess.h"

#include <QThread>

TNetworkPump::TNetworkPump(QObject* AParent) : QObject(AParent)
{
    m_worker = new TWorkProcess();
    m_eventBase = m_worker->eventBase();
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("pumpThread"));
    connect(m_thread, &QThread::started, m_worker, &TWorkProcess::Execute);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    // Queued to this thread: the worker lives on the pacing thread.
    connect(m_worker, &TWorkProcess::peekMessage, this, &TNetworkPump::pass);
    m_worker->moveToThread(m_thread);
    TWorkProcess* worker = m_worker;
    // The hook holds a raw worker pointer, so stop() must clear it before the thread ends and
    // deletes the worker.
    zlmapi::TSdkActivity::SetWakeHook([worker]() { worker->wake(); });
    zlmapi::TIoXml2::Init(m_eventBase, nullptr);
    m_thread->start(QThread::InheritPriority);
}

TNetworkPump::~TNetworkPump()
{
    stop();
}

void TNetworkPump::stop()
{
    if (!m_thread || m_thread->isFinished())
        return;
    zlmapi::TSdkActivity::SetWakeHook({});
    m_worker->stop();
    m_thread->quit();
    m_thread->wait();
    // The worker goes with its thread; passes still queued must not reach it.
    m_worker = nullptr;
}

void TNetworkPump::pass()
{
    // After stop() a queued pass still runs the loop, but leaves the deleted worker alone.
    if (m_worker)
        m_worker->passStarted();
    zlmapi::TSdkActivity::RunPass(m_eventBase);
}
