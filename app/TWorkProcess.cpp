#include "TWorkProcess.h"

#include "TMainWindow.h"

#include <QThread>

#include <event2/event.h>

TWorkProcess::TWorkProcess(TMainWindow* AOwner) : m_eventBase(event_base_new())
{
    // The owner is not a parent: the worker moves to the pump thread.
    connect(this, &TWorkProcess::peekMessage, AOwner, &TMainWindow::peekMessage);
}

void TWorkProcess::stop()
{
    m_stopRequested.store(true);
}

void TWorkProcess::Execute()
{
    while (!m_stopRequested.load()) {
        emit peekMessage();
        QThread::usleep(1000);
    }
}
