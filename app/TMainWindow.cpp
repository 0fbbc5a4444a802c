#include "TMainWindow.h"
#include "ui_TMainWindow.h"

#include "TRunningInstanceMarker.h"
#include "TWorkProcess.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <event2/event.h>

TMainWindow::TMainWindow() : QMainWindow(nullptr), ui(std::make_unique<Ui::TMainWindow>())
{
    ui->setupUi(this);

    TRunningInstanceMarker::acquire();

    m_baseTitle = windowTitle() + QLatin1Char(' ') + QCoreApplication::applicationVersion();
    setWindowTitle(m_baseTitle);

    // Qt 6 already converts 8-bit strings as UTF-8; conversions elsewhere say so explicitly.

    m_workProcess = new TWorkProcess(this);
    m_eventBase = m_workProcess->eventBase();
    m_pumpThread = new QThread(this);
    m_pumpThread->setObjectName(QStringLiteral("pumpThread"));
    connect(m_pumpThread, &QThread::started, m_workProcess, &TWorkProcess::Execute);
    connect(m_pumpThread, &QThread::finished, m_workProcess, &QObject::deleteLater);
    m_workProcess->moveToThread(m_pumpThread);

    m_pumpThread->start(QThread::InheritPriority);

    // The frame is deliberately left out, as is the origin of the available area.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        setGeometry(available.width() / 2 - 490, available.height() / 2 - 265, 980, 530);
    }

    statusBar()->showMessage(QStringLiteral("Ready"));
}

TMainWindow::~TMainWindow()
{
    stopPump();
}

void TMainWindow::peekMessage()
{
    if (m_eventBase)
        event_base_loop(m_eventBase, EVLOOP_NONBLOCK);
}

void TMainWindow::closeEvent(QCloseEvent* event)
{
    stopPump();
    QMainWindow::closeEvent(event);
}

// Ends the pump loop and joins its thread before anything it drives goes away.
void TMainWindow::stopPump()
{
    if (!m_pumpThread || m_pumpThread->isFinished())
        return;
    m_workProcess->stop();
    m_pumpThread->quit();
    m_pumpThread->wait();
}
