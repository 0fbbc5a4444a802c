/*
 * Qt Test cases for TMainWindow: its title, status text and centered size, the pump thread that
 * drives a libevent base, joining that thread when the window closes or is deleted, and the lock
 * on the running-instance marker. initTestCase first points HOME, the config home and the runtime
 * directory at a temporary folder. It then builds one TGlobalData, which lives through every case
 * and exists before any window is made.
 */
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TRunningInstanceMarker.h"
#include "TSdkActivity.h"

#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <event2/event.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void titleStatusAndGeometry();
    void pumpRunsPassesOnGuiThread();
    void closingJoinsPumpThread();
    void destroyingOpenWindowJoinsPumpThread();
    void runningInstanceMarkerIsHeld();

private:
    QTemporaryDir m_home;
    std::unique_ptr<TGlobalData> m_globalData;
};

void TestMainWindow::initTestCase()
{
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/config")));
    // The runtime directory is redirected too, so the marker file lands in the temporary folder,
    // as runningInstanceMarkerIsHeld checks.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.path()));
    m_globalData = std::make_unique<TGlobalData>();
}

void TestMainWindow::titleStatusAndGeometry()
{
    TMainWindow window;
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("Zlm-Zevuroda 1.1.4"));
    QCOMPARE(window.baseTitle(), QStringLiteral("Zlm-Zevuroda 1.1.4"));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The window is 980 by 530, centered on the available area. On a 1920 by 1080 area the
    // top-left is 960-490=470 and 540-265=275.
    QCOMPARE(window.geometry().size(), QSize(980, 530));
    QCOMPARE(window.geometry().topLeft(), QPoint(available.width() / 2 - 490, available.height() / 2 - 265));
}

namespace {

struct PassProbe
{
    // Atomic so the count can be read here whichever thread the callback runs on; thread records
    // where the last pass ran.
    std::atomic<int> passes{0};
    Qt::HANDLE thread = nullptr;
};

// libevent callback signature; the socket and event flags are unused.
void onPass(evutil_socket_t, short, void* AProbe)
{
    auto* probe = static_cast<PassProbe*>(AProbe);
    probe->thread = QThread::currentThreadId();
    ++probe->passes;
}

} // namespace

void TestMainWindow::pumpRunsPassesOnGuiThread()
{
    TMainWindow window;
    auto* pump = window.findChild<QThread*>(QStringLiteral("pumpThread"));
    QVERIFY(pump);
    QTRY_VERIFY(pump->isRunning());

    // Nothing but the pump runs the event base; the callbacks must land on this thread.
    // Counted as network work, so the pump paces passes instead of sleeping.
    zlmapi::TSdkActivity::Begin();
    PassProbe probe;
    // A zero timeout makes each one-shot event fire on the next pass of the loop.
    const timeval now{0, 0};
    for (int i = 0; i < 3; ++i) {
        QVERIFY(event_base_once(window.eventBase(), -1, EV_TIMEOUT, onPass, &probe, &now) == 0);
        // QTRY_COMPARE spins the event loop until the pass lands, so each event is scheduled only
        // after the previous one has run.
        QTRY_COMPARE(probe.passes.load(), i + 1);
    }
    QCOMPARE(probe.thread, QThread::currentThreadId());
    zlmapi::TSdkActivity::End();
}

void TestMainWindow::closingJoinsPumpThread()
{
    TMainWindow window;
    window.show();
    auto* pump = window.findChild<QThread*>(QStringLiteral("pumpThread"));
    QTRY_VERIFY(pump->isRunning());
    // close() returns with the pump already finished, so the join happens inside the close.
    QVERIFY(window.close());
    QVERIFY(pump->isFinished());
}

void TestMainWindow::destroyingOpenWindowJoinsPumpThread()
{
    // A running QThread destroyed with its parent aborts the program.
    auto* window = new TMainWindow;
    auto* pump = window->findChild<QThread*>(QStringLiteral("pumpThread"));
    QTRY_VERIFY(pump->isRunning());
    delete window;
}

void TestMainWindow::runningInstanceMarkerIsHeld()
{
    TMainWindow window;
    const QByteArray path = QFile::encodeName(TRunningInstanceMarker::markerPath());
    QVERIFY(path.startsWith(QFile::encodeName(m_home.path())));
    const int probe = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(probe >= 0);
    // An installer's exclusive probe sees the program; a second copy still gets its share.
    QCOMPARE(::flock(probe, LOCK_EX | LOCK_NB), -1);
    QCOMPARE(::flock(probe, LOCK_SH | LOCK_NB), 0);
    ::close(probe);
}

QTEST_MAIN(TestMainWindow)
#include "tst_MainWindow.moc"
