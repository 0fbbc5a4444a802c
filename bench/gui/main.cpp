// zlm-gui-bench: the real main window against zlm-devsim.
//   list:    load a list of many devices; time to the counted status line, the longest
//            event-loop stall while the searches run, resident memory per 1000 rows.
//   search:  a UDP search answered by many simulated devices, to its status line.
//   hostile: endless and huge documents read beside healthy devices, to the counted line.
//   run:     a firmware run over many devices with a large image; wall time against the
//            fixed device-side waits, peak resident memory, the longest event-loop stall.
// Each case runs --repeat times, each repeat in a process of its own (a fresh window, simulator
// and heap), with one line of figures per repeat and a summary at the end.
//
// Run it through run.sh, which gives it a private network namespace (loopback only).

#include "BenchSupport.h"
#include "Session2.h"
#include "TDeviceItem.h"
#include "TDeviceItemCtx.h"
#include "TDeviceTreeWidget.h"
#include "TFilterComboBox.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TOpenFileLimit.h"
#include "TStallProbe.h"
#include "TTimeScale.h"
#include "TTimedApplication.h"
#include "TUploadScheduler.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using namespace zlmbench;

// Casts the application instance to the timing subclass; this holds only because main constructs a
// TTimedApplication before any case runs, and every report line on deliveries goes through it.
TTimedApplication* timedApplication()
{
    return static_cast<TTimedApplication*>(QCoreApplication::instance());
}

// zlm-devsim with the given command line, for the life of the object.
class Simulator
{
public:
    // Starts the simulator with its standard error passed through, then reads its standard output
    // line by line until a line beginning "ready " arrives. If the process fails to start within 5
    // s, or a 10 s wait brings no output first, m_readyLine stays empty and isReady() reports
    // false.
    explicit Simulator(const QStringList& AArguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(ZLM_DEVSIM), AArguments);
        if (!m_process.waitForStarted(5000))
            return;
        // The outer loop ends on the ready line or on the first 10 s wait that yields nothing;
        // lines read before the ready line are dropped.
        while (m_readyLine.isEmpty() && m_process.waitForReadyRead(10000)) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("ready ")))
                    m_readyLine = line;
            }
        }
    }
    // N Kestrion devices on consecutive addresses, port 80; AUdp "none" or where the search is answered.
    Simulator(int ADevices, const QString& AFirstAddress, int AFlashMs, const QString& AUdp = QStringLiteral("none"))
        : Simulator({QStringLiteral("--devices"), QString::number(ADevices), QStringLiteral("--first-address"),
                     AFirstAddress, QStringLiteral("--family"), QStringLiteral("KESTRION"), QStringLiteral("--port"),
                     QStringLiteral("80"), QStringLiteral("--flash-ms"), QString::number(AFlashMs),
                     QStringLiteral("--udp"), AUdp})
    {
    }
    // Asks the simulator to end and kills it only if it has not finished within 5 s, so the
    // simulator ends with the scope of the case that made it.
    ~Simulator()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    // The sole readiness test callers use: true once the "ready " line was seen.
    bool isReady() const { return !m_readyLine.isEmpty(); }

private:
    QProcess m_process;
    QString m_readyLine;
};

// Which repeat of how many this process runs.
struct Repeat
{
    // One-based index of this repeat; the parent passes it to each child through --repeat-index.
    int index = 1;
    // Total repeats, shown in the "repeat N of M" line.
    int count = 1;
};

// The figures the summary is made of; a repeat prints them in its "repeat" line.
struct RepeatResult
{
    // 0 means as expected. A default-constructed result, as failed() and the early returns give,
    // has status 1 and so counts as not as expected.
    int status = 1;
    // False keeps the zero figures of a repeat that never reached its report out of the summary's
    // spreads.
    bool measured = false;
    double stallMs = 0;
    // 99th percentile of the probe's tick gaps, in ms, as the probe reports it.
    double p99Ms = 0;
};

// The largest-stall bound summarise counts repeats against ("N of M within 50 ms").
const double stallAimMs = 50;

// "repeat 2 of 10: largest stall 31.2 ms, p99 5.6 ms; FIGURES": the line the summary is read from.
RepeatResult reportRepeat(const Repeat& ARepeat, int AStatus, const TStallProbe& AProbe, const QString& AFigures)
{
    // Takes the largest gap and p99 from the probe's whole window. The printed text up to "ms;" is
    // what runRepeats' regular expression parses, so changing that part stops the parent from
    // reading the figures.
    RepeatResult result{AStatus, true, AProbe.maxGapMs(), AProbe.percentileMs(99)};
    std::printf("repeat %d of %d: largest stall %.1f ms, p99 %.1f ms; %s%s\n", ARepeat.index, ARepeat.count,
                result.stallMs, result.p99Ms, qPrintable(AFigures), AStatus == 0 ? "" : "; NOT as expected");
    // Flushed at once: when repeats run apart, standard output is a pipe to the parent and would
    // otherwise be block-buffered.
    std::fflush(stdout);
    return result;
}

// Prints the reason and returns a default result, which is status 1 and not measured.
RepeatResult failed(const char* AText)
{
    std::printf("error: %s\n", AText);
    std::fflush(stdout);
    return {};
}

// The window with its own settings home, as an operator's first start would have it.
class Bench
{
public:
    // HOME is the temporary directory main set, so path() and the window's settings point into it.
    // The divisor is set before the global data and window are built; the wait on a condition that
    // never holds runs out its 300 timeout so the freshly shown window settles before anything is
    // timed.
    explicit Bench(int ADivisor) : m_home(QString::fromLocal8Bit(qgetenv("HOME")))
    {
        TTimeScale::setDivisor(ADivisor);
        m_globalData = std::make_unique<TGlobalData>();
        m_window = std::make_unique<TMainWindow>();
        m_window->show();
        waitFor([]() { return false; }, 300);
        // Each status message is stored with its time since startClock(), or 0 before the clock
        // runs. shownAt() searches this record, so a message replaced before the next poll still
        // counts with the time it was shown.
        QObject::connect(m_window->statusBar(), &QStatusBar::messageChanged, [this](const QString& AText) {
            m_messages.append({m_clock.isValid() ? m_clock.nsecsElapsed() : 0, AText});
        });
    }
    // Window first, taking its status bar and with it the connection that writes into m_messages;
    // then the global data it was built against.
    ~Bench()
    {
        m_window.reset();
        m_globalData.reset();
    }

    // Finds a widget by object name anywhere under the window; returns null when no child has that
    // name and type.
    template<class T>
    T* child(const char* AName) const
    {
        return m_window->findChild<T*>(QLatin1String(AName));
    }
    TMainWindow* window() const { return m_window.get(); }
    // Builds a path inside the private home.
    QString path(const QString& AName) const { return m_home + QLatin1Char('/') + AName; }
    QString statusText() const { return m_window->statusBar()->currentMessage(); }

    // Starts the clock that status-line times are taken against.
    void startClock()
    {
        m_messages.clear();
        m_clock.start();
    }
    qint64 elapsedNs() const { return m_clock.nsecsElapsed(); }
    // When the first status line that passes the test was shown, in ns since startClock(), or -1.
    qint64 shownAt(const std::function<bool(const QString&)>& AWanted) const
    {
        for (const auto& message : m_messages) {
            if (AWanted(message.second))
                return message.first;
        }
        return -1;
    }

    bool writeList(const QString& AName, const QString& AFirst, int ACount) const
    {
        QFile file(path(AName));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            return false;
        for (int i = 0; i < ACount; ++i)
            file.write(QStringLiteral("http://%1:80\n").arg(address(AFirst, i)).toUtf8());
        return true;
    }

private:
    QString m_home;
    std::unique_ptr<TGlobalData> m_globalData;
    std::unique_ptr<TMainWindow> m_window;
    QElapsedTimer m_clock;
    QList<QPair<qint64, QString>> m_messages;
};

// The load's status line once its counts are in: recognised by the "Loading devices... " prefix
// together with the word "supported".
bool isCountedLine(const QString& AText)
{
    return AText.startsWith(QLatin1String("Loading devices... ")) && AText.contains(QLatin1String("supported"));
}

// The firmware run's closing line, recognised by the "Processing " prefix and the "... finished,
// failed " text.
bool isSummaryLine(const QString& AText)
{
    return AText.startsWith(QLatin1String("Processing ")) && AText.contains(QLatin1String("... finished, failed "));
}

// Loads the list as "Open..." would and waits for the counted status line. The probe, if any,
// watches from just before the load call; AAfterLoad marks the end of the call.
bool loadList(Bench& ABench, const QString& AList, int ATimeoutMs, double* ACallMs, double* ACountedMs,
              TStallProbe* AProbe, TStallProbe::TMark* AAfterLoad = nullptr)
{
    // Selects the list mode and stores the file name in the global data as the Open dialog path
    // would, then calls loadList directly instead of going through the dialog.
    ABench.child<QRadioButton>("LoadListRadioButton")->click();
    TGlobalData::instance()->setListFilename(AList);
    // Probe and delivery record are cleared only when a probe is given, so gaps and deliveries
    // start with this load.
    if (AProbe) {
        AProbe->reset();
        timedApplication()->reset();
    }
    // The clock starts right before the call, so ACallMs is the time the call blocked and
    // ACountedMs is measured from the same zero.
    ABench.startClock();
    ABench.window()->loadList(AList);
    *ACallMs = ABench.elapsedNs() / 1e6;
    // The mark lets callers look only at what followed the call, such as the searches the load
    // started.
    if (AProbe && AAfterLoad)
        *AAfterLoad = AProbe->mark();
    // On timeout returns false with ACountedMs untouched and the probe still running.
    if (!waitFor([&]() { return isCountedLine(ABench.statusText()); }, ATimeoutMs))
        return false;
    if (AProbe)
        AProbe->stop();
    *ACountedMs = ABench.shownAt(isCountedLine) / 1e6;
    return true;
}

// The probe's figures over its window, or over the part after AFrom, as three report lines.
void printStalls(const char* AWhat, const TStallProbe& AProbe, const TStallProbe::TMark* AFrom = nullptr)
{
    // With AFrom every figure covers only the part after that mark, otherwise the probe's whole
    // window. The last line lists the deliveries the application timed between the start and end
    // of the largest gap, grouped, with at most four groups.
    std::printf("largest event-loop stall %s (5 ms probe, %d ticks): %.1f ms; p99 of tick gaps %.1f ms; "
                "gaps over 50 ms: %d\n",
                AWhat, AProbe.ticks(AFrom), AProbe.maxGapMs(AFrom), AProbe.percentileMs(99, AFrom),
                AProbe.gapsOver(50, AFrom));
    std::printf("longest gaps: %s\n", qPrintable(AProbe.longest(5, AFrom)));
    std::printf("inside the longest gap: %s\n",
                qPrintable(timedApplication()->between(AProbe.maxGapStartNs(AFrom), AProbe.maxGapEndNs(AFrom), 4)));
}

RepeatResult runList(int ADevices, int ADivisor, const Repeat& ARepeat)
{
    // The simulator and the list share this first address, so each list entry has a simulated
    // device behind it.
    const QString first = QStringLiteral("127.0.1.0");
    Simulator simulator(ADevices, first, 10000);
    if (!simulator.isReady())
        return failed("zlm-devsim did not get ready");
    Bench bench(ADivisor);
    TStallProbe probe;
    if (!bench.writeList(QStringLiteral("devices.txt"), first, ADevices))
        return failed("cannot write the list");
    // Resident memory just before the load; the growth over the load is divided by the rows made.
    const long rssBefore = procStatusKb("VmRSS");
    double callMs = 0;
    double countedMs = 0;
    TStallProbe::TMark afterLoad;
    // Probe and mark are passed, so the report can split the load call from the searches that
    // follow it.
    if (!loadList(bench, bench.path(QStringLiteral("devices.txt")), 120000, &callMs, &countedMs, &probe, &afterLoad)) {
        std::printf("error: no counted status line within 120 s; last: %s\n", qPrintable(bench.statusText()));
        return {};
    }
    const long rssAfter = procStatusKb("VmRSS");
    const int rows = bench.window()->deviceTree()->topLevelItemCount();
    const QString expected =
        QStringLiteral(
            "Loading devices... %1 supported device(s) from all %1 loaded, %1 device(s) filtered and displayed")
            .arg(ADevices);
    // Growth in MB per 1000 rows: 50 MB of growth over 2000 rows gives 25. With no rows the
    // divisor is 1 instead of 0.
    const double perThousandMb = mb(rssAfter - rssBefore) * 1000.0 / (rows > 0 ? rows : 1);
    // A zero time divides by 1e-9 s, giving a huge rate instead of a division by zero; 1000 rows
    // over a 250 ms call gives 4000 rows/s.
    const double loadRate = rows / (callMs > 0 ? callMs / 1000 : 1e-9);
    const double countedRate = rows / (countedMs > 0 ? countedMs / 1000 : 1e-9);

    std::printf("list: %d devices, time divisor %d (%s)\n", ADevices, ADivisor,
                ADivisor == 1 ? "shipped waits: 1 s to the first read" : "shortened waits");
    std::printf("status line: %s\n", qPrintable(bench.statusText()));
    std::printf("rows in the tree: %d\n", rows);
    std::printf("load call (rows created, clients opened, GUI blocked): %.1f ms\n", callMs);
    std::printf("time to the counted status line: %.3f s\n", countedMs / 1000);
    std::printf("rows per second: %.0f over the load call, %.0f over the time to the counted status line\n", loadRate,
                countedRate);
    // Stall figures after the load call only, leaving out the GUI time the call itself blocked.
    std::printf("largest event-loop stall while searching (5 ms probe, %d ticks): %.1f ms; gaps over 50 ms: %d\n",
                probe.ticks(&afterLoad), probe.maxGapMs(&afterLoad), probe.gapsOver(50, &afterLoad));
    std::printf("longest gaps: %s\n", qPrintable(probe.longest(5, &afterLoad)));
    std::printf("longest event deliveries: %s\n", qPrintable(timedApplication()->longest(3)));
    std::printf(
        "inside the longest gap: %s\n",
        qPrintable(timedApplication()->between(probe.maxGapStartNs(&afterLoad), probe.maxGapEndNs(&afterLoad), 4)));
    // The same figures again over the whole window, the load call included.
    printStalls("from the load call to the counted status line, the call included", probe);
    std::printf("resident memory: %.1f MB before, %.1f MB after, growth %.1f MB per 1000 rows\n", mb(rssBefore),
                mb(rssAfter), perThousandMb);
    // As expected only if the status line is exactly the expected text and each device became a
    // row.
    const int status = bench.statusText() == expected && rows == ADevices ? 0 : 1;
    // The "repeat" line carries the probe's whole-window stall and p99; the after-load stall
    // appears only in the free text that follows.
    return reportRepeat(ARepeat, status, probe,
                        QStringLiteral("load call %1 ms, %2 rows/s over the load call, %3 rows/s to the counted "
                                       "status line, %4 MB per 1000 rows; after the load call: largest stall %5 ms")
                            .arg(callMs, 0, 'f', 1)
                            .arg(loadRate, 0, 'f', 0)
                            .arg(countedRate, 0, 'f', 0)
                            .arg(perThousandMb, 0, 'f', 2)
                            .arg(probe.maxGapMs(&afterLoad), 0, 'f', 1));
}

// A UDP search with the search button, answered by the simulator for each of its devices.
RepeatResult runSearch(int ADevices, int ADivisor, const Repeat& ARepeat)
{
    const QString first = QStringLiteral("127.0.3.0");
    Simulator simulator(ADevices, first, 10000, QStringLiteral("127.0.0.1:9999"));
    if (!simulator.isReady())
        return failed("zlm-devsim did not get ready");
    // The session waits are divided as well as the window's time scale, which Bench sets.
    zlmtcp2::TSession::SetTimeDivisor(ADivisor);
    Bench bench(ADivisor);
    TStallProbe probe;
    bench.child<QRadioButton>("UdpSearchRadioButton")->click();
    auto* search = bench.child<QPushButton>("UdpSearchPushButton");
    // Stops before timing if the search cannot be started.
    if (!search->isEnabled())
        return failed("the search button is disabled");
    qint64 firstRowNs = -1;
    QObject watcher;
    // Records when the first row enters the tree, on the bench clock. The watcher is declared
    // after bench, so it is destroyed first and the connection, whose lambda captures locals by
    // reference, ends before the window does.
    QObject::connect(bench.window()->deviceTree()->model(), &QAbstractItemModel::rowsInserted, &watcher, [&]() {
        if (firstRowNs < 0)
            firstRowNs = bench.elapsedNs();
    });
    // The search library lists at most 1000 devices.
    const int expectedRows = std::min(ADevices, 1000);
    const QString expected =
        QStringLiteral(
            "Searching devices... %1 supported device(s) from all %1 found, %1 device(s) filtered and displayed")
            .arg(expectedRows);
    const long rssBefore = procStatusKb("VmRSS");
    // Probe and deliveries are cleared just before the click, so they cover the search alone.
    probe.reset();
    timedApplication()->reset();
    bench.startClock();
    search->click();
    // How long the click handler blocked the GUI thread.
    const double clickMs = bench.elapsedNs() / 1e6;
    // Each row settles as it enters the tree and the line is shown anew with it: the last one counts them all.
    const auto isFinalLine = [&](const QString& AText) { return AText == expected; };
    // Both must hold at once: the exact final text and the search button enabled again.
    if (!waitFor([&]() { return isFinalLine(bench.statusText()) && search->isEnabled(); }, 60000)) {
        std::printf("error: no final search status line within 60 s; last: %s\n", qPrintable(bench.statusText()));
        return {};
    }
    probe.stop();
    const double countedMs = bench.shownAt(isFinalLine) / 1e6;
    const long rssAfter = procStatusKb("VmRSS");
    const int rows = bench.window()->deviceTree()->topLevelItemCount();
    // Time from the first row to the final line; 0 when no row was ever inserted. Final line at
    // 3200 ms and first row at 3050 ms gives 150 ms.
    const double fillMs = firstRowNs < 0 ? 0 : countedMs - firstRowNs / 1e6;
    const double rate = rows / (countedMs > 0 ? countedMs / 1000 : 1e-9);
    const double fillRate = rows / (fillMs > 0 ? fillMs / 1000 : 1e-9);
    const double perThousandMb = mb(rssAfter - rssBefore) * 1000.0 / (rows > 0 ? rows : 1);
    // Only printed; the report shows 3000 when the variable is unset or empty.
    const QByteArray window = qgetenv("ZLM_SEARCH_WINDOW_MS");

    std::printf("search: %d simulated devices (%s onwards) answer on 127.0.0.1:9999, search window %s ms, "
                "time divisor %d (%s)\n",
                ADevices, qPrintable(first), window.isEmpty() ? "3000" : window.constData(), ADivisor,
                ADivisor == 1 ? "shipped waits" : "shortened waits, not the shipped program");
    std::printf("status line: %s\n", qPrintable(bench.statusText()));
    std::printf("rows in the tree: %d\n", rows);
    std::printf("search click handler: %.1f ms\n", clickMs);
    std::printf("time from the click to the search's status line: %.3f s; the rows entered the tree in %.1f ms "
                "(first row to status line)\n",
                countedMs / 1000, fillMs);
    std::printf("rows per second: %.0f from the click to the status line, %.0f while the rows entered the tree\n", rate,
                fillRate);
    printStalls("from the click to the status line", probe);
    std::printf("longest event deliveries: %s\n", qPrintable(timedApplication()->longest(3)));
    std::printf("resident memory: %.1f MB before the click, %.1f MB after, growth %.1f MB per 1000 rows\n",
                mb(rssBefore), mb(rssAfter), perThousandMb);
    // As expected only if the final text matched and the tree holds the capped number of rows.
    const int status = bench.statusText() == expected && rows == expectedRows ? 0 : 1;
    return reportRepeat(ARepeat, status, probe,
                        QStringLiteral("%1 rows, %2 rows/s from the click to the status line, %3 rows/s into the "
                                       "tree, %4 MB per 1000 rows")
                            .arg(rows)
                            .arg(rate, 0, 'f', 0)
                            .arg(fillRate, 0, 'f', 0)
                            .arg(perThousandMb, 0, 'f', 2));
}

// Endless and huge documents read at once beside healthy devices, all from one list.
RepeatResult runHostile(int AHealthy, int AEndless, int AHuge, int ADivisor, const Repeat& ARepeat)
{
    // One simulator group: the name used in the report, its first address, its count, and the
    // fault given to the simulator (empty for healthy devices).
    struct Kind
    {
        QString name;
        QString first;
        int count;
        QString fault;
    };
    const QList<Kind> kinds = {
        {QStringLiteral("healthy"), QStringLiteral("127.0.1.0"), AHealthy, QString()},
        {QStringLiteral("endless-body"), QStringLiteral("127.0.4.0"), AEndless, QStringLiteral("endless-body")},
        {QStringLiteral("huge-document"), QStringLiteral("127.0.5.0"), AHuge, QStringLiteral("huge-document")}};
    const QString tooLarge = QStringLiteral("Device document too large");
    QJsonArray devices;
    QHash<QString, QString> kindOf;
    QStringList healthy;
    QList<QStringList> hostileByKind;
    // A kind with a count of 0 or less gets no scenario entry and no addresses. Healthy addresses
    // go to one list and each hostile kind gets a list of its own; kindOf maps each address to its
    // kind's name.
    for (const Kind& kind : kinds) {
        if (kind.count <= 0)
            continue;
        QJsonObject entry{{QStringLiteral("address"), kind.first},
                          {QStringLiteral("count"), kind.count},
                          {QStringLiteral("family"), QStringLiteral("KESTRION")}};
        if (!kind.fault.isEmpty())
            entry.insert(QStringLiteral("fault"), kind.fault);
        devices.append(entry);
        // The reference from emplace_back is used only within this pass of the loop, before the
        // next append.
        QStringList& addresses = kind.fault.isEmpty() ? healthy : hostileByKind.emplace_back();
        for (int i = 0; i < kind.count; ++i) {
            addresses.append(address(kind.first, i));
            kindOf.insert(addresses.last(), kind.name);
        }
    }
    // The hostile rows, kinds taking turns, spread through the list, so that their reads run beside
    // the healthy ones.
    QStringList hostile;
    // Round robin over the hostile kinds: pass i takes the i-th address of each kind until all
    // hostile addresses are taken. With 3 endless and 1 huge the order is e0, h0, e1, e2. The
    // bound counts hostile addresses as kindOf's size less the healthy ones, which holds when the
    // addresses are distinct.
    for (int i = 0; hostile.size() < kindOf.size() - healthy.size(); ++i) {
        for (const QStringList& addresses : hostileByKind) {
            if (i < addresses.size())
                hostile.append(addresses.at(i));
        }
    }
    QStringList order;
    // Merges the two lists evenly: a hostile entry goes next while k/hostile ≤ h/healthy, compared
    // cross-multiplied in 64 bits to avoid division. With 4 healthy and 2 hostile the order is X H
    // H X H H.
    for (int h = 0, k = 0; h < healthy.size() || k < hostile.size();) {
        if (k < hostile.size() && (h >= healthy.size() || qint64(k) * healthy.size() <= qint64(h) * hostile.size()))
            order.append(hostile.at(k++));
        else
            order.append(healthy.at(h++));
    }
    // The simulator's scenario: port 80 for all, and one entry per kind with address, count,
    // family and fault.
    const QJsonObject scenario{{QStringLiteral("defaults"), QJsonObject{{QStringLiteral("port"), 80}}},
                               {QStringLiteral("devices"), devices}};
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    QFile scenarioFile(home + QStringLiteral("/scenario.json"));
    QFile listFile(home + QStringLiteral("/devices.txt"));
    // Both files are written into the private home; the list is written in the merged order.
    if (!scenarioFile.open(QIODevice::WriteOnly) || !listFile.open(QIODevice::WriteOnly | QIODevice::Text))
        return failed("cannot write the scenario or the list");
    scenarioFile.write(QJsonDocument(scenario).toJson());
    scenarioFile.close();
    for (const QString& where : order)
        listFile.write(QStringLiteral("http://%1:80\n").arg(where).toUtf8());
    listFile.close();

    // The simulator builds its devices from the scenario file; UDP answering is off.
    Simulator simulator(
        {QStringLiteral("--scenario"), scenarioFile.fileName(), QStringLiteral("--udp"), QStringLiteral("none")});
    if (!simulator.isReady())
        return failed("zlm-devsim did not get ready");
    zlmtcp2::TSession::SetTimeDivisor(ADivisor);
    Bench bench(ADivisor);
    TStallProbe probe;
    const long rssBefore = procStatusKb("VmRSS");
    // Its result only changes how the peak is labelled in the report.
    const bool peakReset = resetPeakRss();
    double callMs = 0;
    double countedMs = 0;
    // A longer limit, and no after-load mark, since the stall figures here cover the whole load.
    if (!loadList(bench, listFile.fileName(), 300000, &callMs, &countedMs, &probe)) {
        std::printf("error: no counted status line within 300 s; last: %s\n", qPrintable(bench.statusText()));
        return {};
    }
    const long rssAfter = procStatusKb("VmRSS");
    const long peak = procStatusKb("VmHWM");

    // How each row ended, by kind; a healthy row must be read, a hostile one must fail on its size.
    QMap<QString, QMap<QString, int>> endings;
    QHash<QString, int> asExpected;
    const TDeviceTreeWidget* tree = bench.window()->deviceTree();
    // Each row's kind comes from the text of column 2 before its first colon, or "unknown"; column
    // 6's text is tallied per kind. A healthy row counts as expected when its status is stFound; a
    // hostile one when the search failed and column 6 names the size limit.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const auto* row = static_cast<const TDeviceItem*>(tree->topLevelItem(i));
        const QString kind = kindOf.value(row->text(2).section(QLatin1Char(':'), 0, 0), QStringLiteral("unknown"));
        ++endings[kind][row->text(6)];
        const bool searchFailed = row->ctx->status() == TDeviceItemCtx::stSearchFailed;
        if (kind == QLatin1String("healthy") ? !searchFailed && row->ctx->status() == TDeviceItemCtx::stFound
                                             : searchFailed && row->text(6).contains(tooLarge))
            ++asExpected[kind];
    }
    QStringList endingTexts;
    for (const Kind& kind : kinds) {
        if (kind.count <= 0)
            continue;
        QStringList texts;
        const auto& counts = endings.value(kind.name);
        // The tally reads like "Found x90"; QMap keeps the texts in sorted order.
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            texts.append(QStringLiteral("%1 x%2").arg(it.key()).arg(it.value()));
        endingTexts.append(QStringLiteral("%1: %2").arg(kind.name, texts.join(QStringLiteral(", "))));
    }
    // All as expected needs as many rows as list entries, and each kind's expected count equal to
    // its count; a skipped kind counts 0 against 0.
    bool allAsExpected = tree->topLevelItemCount() == order.size();
    for (const Kind& kind : kinds)
        allAsExpected = allAsExpected && asExpected.value(kind.name) == std::max(0, kind.count);

    std::printf("hostile: %d healthy Kestrion devices (127.0.1.0 onwards), %d endless-body (127.0.4.0 onwards) and "
                "%d huge-document (127.0.5.0 onwards, 100 MB each) in one list, the hostile ones spread through it; "
                "time divisor %d (%s)\n",
                AHealthy, AEndless, AHuge, ADivisor,
                ADivisor == 1 ? "shipped waits" : "shortened waits, not the shipped program");
    std::printf("status line: %s\n", qPrintable(bench.statusText()));
    std::printf("rows in the tree: %d\n", tree->topLevelItemCount());
    std::printf("load call (rows created, clients opened, GUI blocked): %.1f ms\n", callMs);
    std::printf("time to the counted status line: %.3f s\n", countedMs / 1000);
    std::printf("how the devices ended: %s\n", qPrintable(endingTexts.join(QStringLiteral("; "))));
    printStalls("from the load call to the counted status line", probe);
    std::printf("longest event deliveries: %s\n", qPrintable(timedApplication()->longest(3)));
    std::printf("resident memory: %.1f MB before, %.1f MB after, peak (VmHWM%s) %.1f MB\n", mb(rssBefore), mb(rssAfter),
                peakReset ? " from the load call on" : " since start", mb(peak));
    // "N of M name" for the kind at that index; indexes 0, 1 and 2 follow the kinds list: healthy,
    // endless-body, huge-document.
    const auto count = [&](int AIndex) {
        return QStringLiteral("%1 of %2 %3")
            .arg(asExpected.value(kinds[AIndex].name))
            .arg(kinds[AIndex].count)
            .arg(kinds[AIndex].name);
    };
    // Status 0 only if all checks above held; the last figure is the peak less the resident memory
    // before the load.
    return reportRepeat(ARepeat, allAsExpected ? 0 : 1, probe,
                        QStringLiteral("%1 read, %2 and %3 failed with \"%4\"; %5 s to the counted status line, "
                                       "peak %6 MB (%7 MB above the window before the load)")
                            .arg(count(0), count(1), count(2), tooLarge)
                            .arg(countedMs / 1000, 0, 'f', 3)
                            .arg(mb(peak), 0, 'f', 1)
                            .arg(mb(peak - rssBefore), 0, 'f', 1));
}

// A firmware image whose first line names its version, as the devices read it.
bool writeImage(const QString& APath, const QByteArray& AVersion, qint64 ASize)
{
    // Starts a block with the version line and pads it to 64 KiB with bytes computed from its own
    // growing length. The same block is written repeatedly, so the version line begins each 64 KiB
    // chunk; a 4 MiB image is 64 such chunks, and the last chunk is cut to fit ASize.
    QFile file(APath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block = QByteArrayLiteral("ZLMFW version=") + AVersion + '\n';
    qint64 written = 0;
    while (written < ASize) {
        // Grows the block only on the first pass; later passes reuse it unchanged.
        while (block.size() < 65536)
            block.append(char((block.size() * 131) & 0xff));
        const qint64 chunk = qMin<qint64>(block.size(), ASize - written);
        // A short or failed write ends the image with false.
        if (file.write(block.constData(), chunk) != chunk)
            return false;
        written += chunk;
    }
    return true;
}

// Entries of /proc/self/fd: every file, socket and pipe the process holds.
int openFiles()
{
    // Counts the entries under /proc/self/fd that the filter admits; it is sampled on a timer, so
    // a rise and fall between samples goes unseen.
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files).size());
}

RepeatResult runFirmware(int ADevices, int ADivisor, int AFlashMs, qint64 AImageBytes, int AUploadsAtOnce,
                         const Repeat& ARepeat)
{
    // Flash time comes from the option; the simulator waits that long per device before answering.
    const QString first = QStringLiteral("127.0.2.0");
    Simulator simulator(ADevices, first, AFlashMs);
    if (!simulator.isReady())
        return failed("zlm-devsim did not get ready");
    Bench bench(ADivisor);
    TStallProbe probe;
    if (!bench.writeList(QStringLiteral("devices.txt"), first, ADevices))
        return failed("cannot write the list");
    // The window before its rows: the peak's growth over it is what the rows and the run cost.
    const long rssEmpty = procStatusKb("VmRSS");
    double callMs = 0;
    double countedMs = 0;
    // No probe for the load; only the run after Start is probed.
    if (!loadList(bench, bench.path(QStringLiteral("devices.txt")), 120000, &callMs, &countedMs, nullptr)) {
        std::printf("error: no counted status line; last: %s\n", qPrintable(bench.statusText()));
        return {};
    }
    const QString image = bench.path(QStringLiteral("kestrion_2.0.0.zlm"));
    if (!writeImage(image, "2.0.0", AImageBytes))
        return failed("cannot write the image");
    auto* family = bench.child<TFilterComboBox>("FilterComboBox");
    // Chooses the family by its visible text; if the text is missing, findText gives -1 and the
    // combo ends with no item selected.
    family->setCurrentIndex(family->findText(QStringLiteral("Kestrion model 3")));
    bench.child<QLineEdit>("FwFileLineEdit")->setText(image);
    bench.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("2.0.0"));
    // Zero or less keeps the program's own value; the limit is read back from the scheduler either
    // way, so the aim uses the value in force.
    if (AUploadsAtOnce > 0)
        bench.child<QSpinBox>("UploadsAtOnceSpinBox")->setValue(AUploadsAtOnce);
    const int atOnce = bench.window()->uploadScheduler()->limit();
    auto* start = bench.child<QPushButton>("StartPushButton");
    if (!start->isEnabled())
        return failed("Start Process is disabled");

    // When each device's upload was sent and answered, to split the wall time into its phases.
    QHash<QTreeWidgetItem*, qint64> uploadBegin;
    QHash<QTreeWidgetItem*, qint64> uploadEnd;
    qint64 firstVerified = -1;
    // Goes before the records above, and so do the connections.
    QObject watcher;
    // Ends are stored for uploaded or failed statuses, a later one replacing an earlier one for
    // the same row; only the first verified time is kept.
    QObject::connect(TGlobalData::instance(), &TGlobalData::statusChanged, &watcher, [&](QTreeWidgetItem* AItem) {
        const auto status = static_cast<TDeviceItem*>(AItem)->ctx->status();
        if (status == TDeviceItemCtx::stUploaded || status == TDeviceItemCtx::stUploadFailed)
            uploadEnd.insert(AItem, bench.elapsedNs());
        if (status == TDeviceItemCtx::stVerified && firstVerified < 0)
            firstVerified = bench.elapsedNs();
    });
    // An upload begins when its row leaves the waiting text.
    QObject::connect(bench.window()->deviceTree(), &QTreeWidget::itemChanged, &watcher,
                     [&](QTreeWidgetItem* AItem, int AColumn) {
                         // A begin is stored once per row, the first time column 6 reads
                         // "Connecting..." while its status is stUploading, so rows still queued
                         // do not start their upload time.
                         if (AColumn == 6 && AItem->text(6) == QLatin1String("Connecting...") &&
                             static_cast<TDeviceItem*>(AItem)->ctx->status() == TDeviceItemCtx::stUploading &&
                             !uploadBegin.contains(AItem))
                             uploadBegin.insert(AItem, bench.elapsedNs());
                     });
    // The sample before the run starts the peak, and the timer raises it every 20 ms.
    int peakOpenFiles = openFiles();
    QTimer fileSampler;
    QObject::connect(&fileSampler, &QTimer::timeout, &watcher,
                     [&peakOpenFiles]() { peakOpenFiles = std::max(peakOpenFiles, openFiles()); });
    fileSampler.start(20);

    // Resident memory just before Start, shown beside the end and peak figures.
    const long rssBefore = procStatusKb("VmRSS");
    bench.startClock();
    probe.reset();
    timedApplication()->reset();
    start->click();
    const double clickMs = bench.elapsedNs() / 1e6;
    // The fixed per-device waits. The summary timeout adds the upload finish timeout, divides both
    // by the divisor and adds a 120 s margin.
    const int fixedMs =
        TDeviceItemCtx::preVerifyDelayMs + TDeviceItemCtx::flashDelayMs + TDeviceItemCtx::firstReadDelayMs;
    const int timeoutMs = 120000 + (fixedMs + TDeviceItemCtx::uploadFinishTimeoutMs) / ADivisor;
    if (!waitFor([&]() { return isSummaryLine(bench.statusText()); }, timeoutMs)) {
        std::printf("error: no summary; last: %s\n", qPrintable(bench.statusText()));
        return {};
    }
    probe.stop();
    // The first moment the summary line was shown, from the record rather than the poll.
    const double summaryMs = bench.shownAt(isSummaryLine) / 1e6;
    const double stallMs = probe.maxGapMs();
    const int over50 = probe.gapsOver(50);
    fileSampler.stop();
    qint64 firstUpload = -1;
    qint64 lastUpload = -1;
    QList<qint64> uploadTimes;
    // First and last upload answers over all rows; a duration is kept only for rows with a
    // recorded begin.
    for (auto it = uploadEnd.begin(); it != uploadEnd.end(); ++it) {
        firstUpload = firstUpload < 0 ? it.value() : qMin(firstUpload, it.value());
        lastUpload = qMax(lastUpload, it.value());
        if (uploadBegin.contains(it.key()))
            uploadTimes.append(it.value() - uploadBegin.value(it.key()));
    }
    std::sort(uploadTimes.begin(), uploadTimes.end());
    // Upper middle element for an even count: four sorted times give the third one. summarise's
    // median differs, averaging the two middle values.
    const double uploadMedianS = uploadTimes.isEmpty() ? 0 : uploadTimes.at(uploadTimes.size() / 2) / 1e9;
    // Every device done within 1.3 x the fixed waits plus its share of the upload queue.
    const double aimS = 1.3 * fixedMs / 1000.0 / ADivisor + double(ADevices) / atOnce * uploadMedianS;

    std::printf("run: %d devices, %.1f MB image, time divisor %d (%s), simulator flash time %d ms, "
                "%d uploads at once, soft open-file limit %ld\n",
                ADevices, AImageBytes / 1048576.0, ADivisor,
                ADivisor == 1 ? "shipped waits" : "shortened waits, not the shipped program", AFlashMs, atOnce,
                TOpenFileLimit::current());
    std::printf("status line: %s\n", qPrintable(bench.statusText()));
    std::printf("row outcomes: %s\n", qPrintable(outcomes(bench.window()->deviceTree())));
    std::printf("Start click handler (uploads queued): %.1f ms\n", clickMs);
    std::printf("uploads answered: %d, the first %.3f s and the last %.3f s after Start\n", int(uploadEnd.size()),
                firstUpload / 1e9, lastUpload / 1e9);
    // "beyond them" subtracts one device's fixed waits, divided by the divisor, from the wall
    // time.
    std::printf("wall time Start to summary: %.3f s; fixed waits per device %.3f s (2 s + 18 s + 1 s / %d); "
                "beyond them %.3f s\n",
                summaryMs / 1000, fixedMs / 1000.0 / ADivisor, ADivisor,
                (summaryMs - fixedMs / double(ADivisor)) / 1000);
    if (firstVerified >= 0)
        std::printf("first device verified %.3f s after Start\n", firstVerified / 1e9);
    // Were fixedMs 20000 with divisor 1, 200 devices, 10 at once and a 0.5 s median, the aim would
    // be 1.3 × 20 + 200 / 10 × 0.5 = 36 s.
    std::printf("one upload (median, sent to answered): %.3f s; aim 1.3 x fixed waits + %d / %d x one upload = "
                "%.3f s: %s\n",
                uploadMedianS, ADevices, atOnce, aimS, summaryMs / 1000 <= aimS ? "met" : "missed");
    std::printf("peak open files: %d\n", peakOpenFiles);
    std::printf("largest event-loop stall during the run (5 ms probe, %d ticks): %.1f ms; gaps over 50 ms: %d\n",
                probe.ticks(), stallMs, over50);
    std::printf("p99 of tick gaps during the run: %.1f ms\n", probe.percentileMs(99));
    std::printf("longest gaps: %s\n", qPrintable(probe.longest(5)));
    std::printf("longest event deliveries: %s\n", qPrintable(timedApplication()->longest(3)));
    std::printf("inside the longest gap: %s\n",
                qPrintable(timedApplication()->between(probe.maxGapStartNs(), probe.maxGapEndNs(), 4)));
    // The peak is read after the run; its growth over the window before any rows, per 1000
    // devices, is what the rows and the run cost.
    const long peak = procStatusKb("VmHWM");
    const double peakPerThousandMb = mb(peak - rssEmpty) * 1000.0 / (ADevices > 0 ? ADevices : 1);
    std::printf("resident memory: %.1f MB before Start, %.1f MB after, peak (VmHWM) %.1f MB\n", mb(rssBefore),
                mb(procStatusKb("VmRSS")), mb(peak));
    std::printf("peak resident memory over the window before its rows (%.1f MB): %.1f MB, %.2f MB per 1000 rows\n",
                mb(rssEmpty), mb(peak - rssEmpty), peakPerThousandMb);
    // As expected only if all devices finished with no failures.
    const QString expected = QStringLiteral("Processing %1 device(s)... finished, failed 0 device(s)").arg(ADevices);
    return reportRepeat(ARepeat, bench.statusText() == expected ? 0 : 1, probe,
                        QStringLiteral("%1 devices, Start to summary %2 s, peak %3 MB, %4 MB per 1000 rows over the "
                                       "window before its rows")
                            .arg(ADevices)
                            .arg(summaryMs / 1000, 0, 'f', 3)
                            .arg(mb(peak), 0, 'f', 1)
                            .arg(peakPerThousandMb, 0, 'f', 2));
}

// "min 16.0, median 31.5, max 171.0": the median of an even count is the mean of the middle two.
QString spread(QList<double> AValues)
{
    // Empty input prints "none" instead of figures.
    if (AValues.isEmpty())
        return QStringLiteral("none");
    std::sort(AValues.begin(), AValues.end());
    const int n = int(AValues.size());
    // Sorted {16, 31, 32, 171} gives (31 + 32) / 2 = 31.5; an odd count takes the middle value.
    const double median = n % 2 ? AValues.at(n / 2) : (AValues.at(n / 2 - 1) + AValues.at(n / 2)) / 2;
    return QStringLiteral("min %1, median %2, max %3")
        .arg(AValues.first(), 0, 'f', 1)
        .arg(median, 0, 'f', 1)
        .arg(AValues.last(), 0, 'f', 1);
}

// Every result counts toward "as expected", measured or not, while the spreads and the within-aim
// count use only measured ones. Returns 0 only if each repeat was as expected.
int summarise(const QString& ACase, const QList<RepeatResult>& AResults)
{
    QList<double> stalls;
    QList<double> p99s;
    int within = 0;
    int expected = 0;
    for (const RepeatResult& result : AResults) {
        expected += result.status == 0 ? 1 : 0;
        if (!result.measured)
            continue;
        stalls.append(result.stallMs);
        p99s.append(result.p99Ms);
        within += result.stallMs <= stallAimMs ? 1 : 0;
    }
    const int count = int(AResults.size());
    std::printf("summary: %s, %d repeat(s): largest stall %s ms; p99 %s ms; %d of %d within %.0f ms; %d of %d as "
                "expected\n",
                qPrintable(ACase), count, qPrintable(spread(stalls)), qPrintable(spread(p99s)), within, count,
                stallAimMs, expected, count);
    std::fflush(stdout);
    return expected == count ? 0 : 1;
}

// Runs each repeat as a process of its own, passing its output through and reading its "repeat" line.
int runRepeats(const QStringList& AArguments, const QString& ACase, int ACount)
{
    // MultilineOption lets ^ match at any line start, so the line is found anywhere in the child's
    // output; the two groups hold the largest stall and p99.
    static const QRegularExpression repeatLine(
        QStringLiteral("^repeat \\d+ of \\d+: largest stall ([0-9.]+) ms, p99 ([0-9.]+) ms;"),
        QRegularExpression::MultilineOption);
    QList<RepeatResult> results;
    for (int index = 1; index <= ACount; ++index) {
        std::printf("== %s, repeat %d of %d\n", qPrintable(ACase), index, ACount);
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs this same program with the same arguments plus --repeat-index, so the child runs
        // one repeat in a fresh process and returns its status instead of starting repeats of its
        // own.
        child.start(QCoreApplication::applicationFilePath(),
                    AArguments + QStringList{QStringLiteral("--repeat-index"), QString::number(index)});
        QByteArray output;
        const auto pass = [&]() {
            const QByteArray data = child.readAllStandardOutput();
            std::fwrite(data.constData(), 1, size_t(data.size()), stdout);
            std::fflush(stdout);
            output += data;
        };
        // Blocks without timeout, passing output through as it arrives; the pass after exit
        // collects anything left.
        while (child.waitForReadyRead(-1))
            pass();
        child.waitForFinished(-1);
        pass();
        RepeatResult result;
        // A crash counts as failure; otherwise the child's exit code is its status.
        result.status = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
        const QRegularExpressionMatch match = repeatLine.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            result.measured = true;
            result.stallMs = match.captured(1).toDouble();
            result.p99Ms = match.captured(2).toDouble();
        } else {
            // Without the line the repeat fails and stays unmeasured, whatever its exit code.
            result.status = 1;
            std::printf("repeat %d of %d: no figures (exit %s)\n", index, ACount,
                        child.exitStatus() == QProcess::NormalExit ? qPrintable(QString::number(child.exitCode()))
                                                                   : "by a signal");
        }
        results.append(result);
    }
    return summarise(ACase, results);
}

} // namespace

// The environment is set before the application object is constructed, so Qt and the window see
// the private home from the start.
int main(int argc, char* argv[])
{
    // A settings home of its own, as on an operator's first start, set before Qt reads it.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zlm-gui-bench-XXXXXX"));
    if (!home.isValid())
        return 1;
    // Settings, config and runtime directories point into the temporary directory, which is
    // removed when home goes out of scope as main returns.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    // Only the simulator in this namespace is asked.
    qputenv("ZLM_SEARCH_TARGETS", QByteArrayLiteral("127.0.0.1:9999"));
    // Each event delivery in this process is timed from here on.
    TTimedApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The main window against zlm-devsim: list load, UDP search, hostile devices, firmware run."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("list, search, hostile or run"));
    const QCommandLineOption devices(
        QStringLiteral("devices"),
        QStringLiteral(
            "Number of devices (hostile: healthy ones; default list 1000, search 1000, hostile 100, run 200)."),
        QStringLiteral("N"));
    const QCommandLineOption divisor(QStringLiteral("divisor"),
                                     QStringLiteral("Time divisor of the fixed waits (1: the shipped waits)."),
                                     QStringLiteral("D"), QStringLiteral("1"));
    const QCommandLineOption flash(QStringLiteral("flash-ms"), QStringLiteral("Simulated flash time (run)."),
                                   QStringLiteral("MS"), QStringLiteral("1000"));
    const QCommandLineOption imageMb(QStringLiteral("image-mb"), QStringLiteral("Firmware image size in MB (run)."),
                                     QStringLiteral("MB"), QStringLiteral("4"));
    const QCommandLineOption uploads(QStringLiteral("uploads-at-once"),
                                     QStringLiteral("Uploads in flight at once (run; default: the program's)."),
                                     QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption endless(QStringLiteral("endless"),
                                     QStringLiteral("Devices whose documents never end (hostile)."),
                                     QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption huge(QStringLiteral("huge"), QStringLiteral("Devices with 100 MB documents (hostile)."),
                                  QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption repeat(QStringLiteral("repeat"),
                                    QStringLiteral("Repeats, each in a process of its own, then a summary."),
                                    QStringLiteral("R"), QStringLiteral("10"));
    QCommandLineOption repeatIndex(QStringLiteral("repeat-index"),
                                   QStringLiteral("Run only this repeat, in this process."), QStringLiteral("I"));
    repeatIndex.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({devices, divisor, flash, imageMb, uploads, endless, huge, repeat, repeatIndex});
    // Exits the process on --help or an unknown option.
    parser.process(application);
    const QString mode = parser.positionalArguments().value(0);
    // At least 1: a missing, non-numeric or negative value becomes 1.
    const int divisorValue = qMax(1, parser.value(divisor).toInt());
    const auto devicesOr = [&](int ADefault) {
        return parser.isSet(devices) ? parser.value(devices).toInt() : ADefault;
    };
    // At least 1; a single repeat runs in this process.
    const int repeats = qMax(1, parser.value(repeat).toInt());
    const Repeat thisRepeat{parser.isSet(repeatIndex) ? parser.value(repeatIndex).toInt() : 1, repeats};
    // The whole command line after the program name, options included, names the case in the
    // summary.
    const QString caseName = QStringList(application.arguments().mid(1)).join(QLatin1Char(' '));
    // Only the parent forks: more than one repeat and no index given.
    if (repeats > 1 && !parser.isSet(repeatIndex))
        return runRepeats(application.arguments().mid(1), caseName, repeats);

    RepeatResult result;
    if (mode == QLatin1String("list")) {
        // As the program does at start; only the run keeps the limit it was given.
        TOpenFileLimit::raiseToHard();
        result = runList(devicesOr(1000), divisorValue, thisRepeat);
    } else if (mode == QLatin1String("search")) {
        TOpenFileLimit::raiseToHard();
        result = runSearch(devicesOr(1000), divisorValue, thisRepeat);
    } else if (mode == QLatin1String("hostile")) {
        TOpenFileLimit::raiseToHard();
        result = runHostile(devicesOr(100), qMax(0, parser.value(endless).toInt()), qMax(0, parser.value(huge).toInt()),
                            divisorValue, thisRepeat);
    } else if (mode == QLatin1String("run")) {
        // Run mode keeps the open-file limit it was started with. The image size may be
        // fractional: 0.5 gives 524288 bytes.
        result =
            runFirmware(devicesOr(200), divisorValue, parser.value(flash).toInt(),
                        qint64(parser.value(imageMb).toDouble() * 1048576), parser.value(uploads).toInt(), thisRepeat);
    } else {
        // A missing or unknown mode prints the help and exits with code 2.
        parser.showHelp(2);
    }
    // A child returns its status to the parent; a lone run prints a one-line summary of its own.
    if (parser.isSet(repeatIndex))
        return result.status;
    return summarise(caseName, {result});
}
