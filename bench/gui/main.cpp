// zlm-gui-bench: the real main window against zlm-devsim.
//   list: load a list of many devices; time to the counted status line, the longest
//         event-loop stall while the searches run, resident memory per 1000 rows.
//   run:  a firmware run over many devices with a large image; wall time against the
//         fixed device-side waits, peak resident memory, the longest event-loop stall.
//
// Run it through run.sh, which gives it a private network namespace (loopback only).

#include "BenchSupport.h"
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

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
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

TTimedApplication* timedApplication()
{
    return static_cast<TTimedApplication*>(QCoreApplication::instance());
}

// zlm-devsim with N devices of one family on consecutive addresses, for the life of the object.
class Simulator
{
public:
    Simulator(int ADevices, const QString& AFirstAddress, int AFlashMs)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(ZLM_DEVSIM),
                        {QStringLiteral("--devices"), QString::number(ADevices), QStringLiteral("--first-address"),
                         AFirstAddress, QStringLiteral("--family"), QStringLiteral("KESTRION"),
                         QStringLiteral("--port"), QStringLiteral("80"), QStringLiteral("--flash-ms"),
                         QString::number(AFlashMs), QStringLiteral("--udp"), QStringLiteral("none")});
        if (!m_process.waitForStarted(5000))
            return;
        while (m_readyLine.isEmpty() && m_process.waitForReadyRead(10000)) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("ready ")))
                    m_readyLine = line;
            }
        }
    }
    ~Simulator()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    bool isReady() const { return !m_readyLine.isEmpty(); }

private:
    QProcess m_process;
    QString m_readyLine;
};

// The window with its own settings home, as an operator's first start would have it.
class Bench
{
public:
    explicit Bench(int ADivisor) : m_home(QString::fromLocal8Bit(qgetenv("HOME")))
    {
        TTimeScale::setDivisor(ADivisor);
        m_globalData = std::make_unique<TGlobalData>();
        m_window = std::make_unique<TMainWindow>();
        m_window->show();
        waitFor([]() { return false; }, 300);
        QObject::connect(m_window->statusBar(), &QStatusBar::messageChanged, [this](const QString& AText) {
            m_messages.append({m_clock.isValid() ? m_clock.nsecsElapsed() : 0, AText});
        });
    }
    ~Bench()
    {
        m_window.reset();
        m_globalData.reset();
    }

    template<class T>
    T* child(const char* AName) const
    {
        return m_window->findChild<T*>(QLatin1String(AName));
    }
    TMainWindow* window() const { return m_window.get(); }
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

bool isCountedLine(const QString& AText)
{
    return AText.startsWith(QLatin1String("Loading devices... ")) && AText.contains(QLatin1String("supported"));
}

bool isSummaryLine(const QString& AText)
{
    return AText.startsWith(QLatin1String("Processing ")) && AText.contains(QLatin1String("... finished, failed "));
}

// Loads the list as "Open..." would and waits for the counted status line.
bool loadList(Bench& ABench, const QString& AList, int ATimeoutMs, double* ACallMs, double* ACountedMs,
              TStallProbe* AProbe)
{
    ABench.child<QRadioButton>("LoadListRadioButton")->click();
    TGlobalData::instance()->setListFilename(AList);
    ABench.startClock();
    ABench.window()->loadList(AList);
    *ACallMs = ABench.elapsedNs() / 1e6;
    // The load call itself is reported apart; the probe watches the searches that follow.
    if (AProbe) {
        AProbe->reset();
        timedApplication()->reset();
    }
    if (!waitFor([&]() { return isCountedLine(ABench.statusText()); }, ATimeoutMs))
        return false;
    *ACountedMs = ABench.shownAt(isCountedLine) / 1e6;
    return true;
}

int runList(int ADevices, int ADivisor)
{
    const QString first = QStringLiteral("127.0.1.0");
    Simulator simulator(ADevices, first, 10000);
    if (!simulator.isReady()) {
        std::printf("error: zlm-devsim did not get ready\n");
        return 1;
    }
    Bench bench(ADivisor);
    TStallProbe probe;
    if (!bench.writeList(QStringLiteral("devices.txt"), first, ADevices))
        return 1;
    const long rssBefore = procStatusKb("VmRSS");
    double callMs = 0;
    double countedMs = 0;
    if (!loadList(bench, bench.path(QStringLiteral("devices.txt")), 120000, &callMs, &countedMs, &probe)) {
        std::printf("error: no counted status line within 120 s; last: %s\n", qPrintable(bench.statusText()));
        return 1;
    }
    const double stallMs = probe.maxGapMs();
    const int over50 = probe.gapsOver(50);
    const int ticks = probe.ticks();
    const long rssAfter = procStatusKb("VmRSS");
    const int rows = bench.window()->deviceTree()->topLevelItemCount();
    const QString expected =
        QStringLiteral(
            "Loading devices... %1 supported device(s) from all %1 loaded, %1 device(s) filtered and displayed")
            .arg(ADevices);

    std::printf("list: %d devices, time divisor %d (%s)\n", ADevices, ADivisor,
                ADivisor == 1 ? "shipped waits: 1 s to the first read" : "shortened waits");
    std::printf("status line: %s\n", qPrintable(bench.statusText()));
    std::printf("rows in the tree: %d\n", rows);
    std::printf("load call (rows created, clients opened, GUI blocked): %.1f ms\n", callMs);
    std::printf("time to the counted status line: %.3f s\n", countedMs / 1000);
    std::printf("largest event-loop stall while searching (5 ms probe, %d ticks): %.1f ms; gaps over 50 ms: %d\n",
                ticks, stallMs, over50);
    std::printf("longest gaps: %s\n", qPrintable(probe.longest(5)));
    std::printf("longest event deliveries: %s\n", qPrintable(timedApplication()->longest(3)));
    std::printf("inside the longest gap: %s\n",
                qPrintable(timedApplication()->between(probe.maxGapStartNs(), probe.maxGapEndNs(), 4)));
    std::printf("resident memory: %.1f MB before, %.1f MB after, growth %.1f MB per 1000 rows\n", mb(rssBefore),
                mb(rssAfter), mb(rssAfter - rssBefore) * 1000.0 / (rows > 0 ? rows : 1));
    std::fflush(stdout);
    return bench.statusText() == expected && rows == ADevices ? 0 : 1;
}

// A firmware image whose first line names its version, as the devices read it.
bool writeImage(const QString& APath, const QByteArray& AVersion, qint64 ASize)
{
    QFile file(APath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block = QByteArrayLiteral("ZLMFW version=") + AVersion + '\n';
    qint64 written = 0;
    while (written < ASize) {
        while (block.size() < 65536)
            block.append(char((block.size() * 131) & 0xff));
        const qint64 chunk = qMin<qint64>(block.size(), ASize - written);
        if (file.write(block.constData(), chunk) != chunk)
            return false;
        written += chunk;
    }
    return true;
}

// Entries of /proc/self/fd: every file, socket and pipe the process holds.
int openFiles()
{
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files).size());
}

int runFirmware(int ADevices, int ADivisor, int AFlashMs, qint64 AImageBytes, int AUploadsAtOnce)
{
    const QString first = QStringLiteral("127.0.2.0");
    Simulator simulator(ADevices, first, AFlashMs);
    if (!simulator.isReady()) {
        std::printf("error: zlm-devsim did not get ready\n");
        return 1;
    }
    Bench bench(ADivisor);
    TStallProbe probe;
    if (!bench.writeList(QStringLiteral("devices.txt"), first, ADevices))
        return 1;
    double callMs = 0;
    double countedMs = 0;
    if (!loadList(bench, bench.path(QStringLiteral("devices.txt")), 120000, &callMs, &countedMs, nullptr)) {
        std::printf("error: no counted status line; last: %s\n", qPrintable(bench.statusText()));
        return 1;
    }
    const QString image = bench.path(QStringLiteral("kestrion_2.0.0.zlm"));
    if (!writeImage(image, "2.0.0", AImageBytes))
        return 1;
    auto* family = bench.child<TFilterComboBox>("FilterComboBox");
    family->setCurrentIndex(family->findText(QStringLiteral("Kestrion model 3")));
    bench.child<QLineEdit>("FwFileLineEdit")->setText(image);
    bench.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("2.0.0"));
    if (AUploadsAtOnce > 0)
        bench.child<QSpinBox>("UploadsAtOnceSpinBox")->setValue(AUploadsAtOnce);
    const int atOnce = bench.window()->uploadScheduler()->limit();
    auto* start = bench.child<QPushButton>("StartPushButton");
    if (!start->isEnabled()) {
        std::printf("error: Start Process is disabled\n");
        return 1;
    }

    // When each device's upload was sent and answered, to split the wall time into its phases.
    QHash<QTreeWidgetItem*, qint64> uploadBegin;
    QHash<QTreeWidgetItem*, qint64> uploadEnd;
    qint64 firstVerified = -1;
    // Goes before the records above, and so do the connections.
    QObject watcher;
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
                         if (AColumn == 6 && AItem->text(6) == QLatin1String("Connecting...") &&
                             static_cast<TDeviceItem*>(AItem)->ctx->status() == TDeviceItemCtx::stUploading &&
                             !uploadBegin.contains(AItem))
                             uploadBegin.insert(AItem, bench.elapsedNs());
                     });
    int peakOpenFiles = openFiles();
    QTimer fileSampler;
    QObject::connect(&fileSampler, &QTimer::timeout, &watcher,
                     [&peakOpenFiles]() { peakOpenFiles = std::max(peakOpenFiles, openFiles()); });
    fileSampler.start(20);

    const long rssBefore = procStatusKb("VmRSS");
    bench.startClock();
    probe.reset();
    timedApplication()->reset();
    start->click();
    const double clickMs = bench.elapsedNs() / 1e6;
    const int fixedMs =
        TDeviceItemCtx::preVerifyDelayMs + TDeviceItemCtx::flashDelayMs + TDeviceItemCtx::firstReadDelayMs;
    const int timeoutMs = 120000 + (fixedMs + TDeviceItemCtx::uploadFinishTimeoutMs) / ADivisor;
    if (!waitFor([&]() { return isSummaryLine(bench.statusText()); }, timeoutMs)) {
        std::printf("error: no summary; last: %s\n", qPrintable(bench.statusText()));
        return 1;
    }
    const double summaryMs = bench.shownAt(isSummaryLine) / 1e6;
    const double stallMs = probe.maxGapMs();
    const int over50 = probe.gapsOver(50);
    fileSampler.stop();
    qint64 firstUpload = -1;
    qint64 lastUpload = -1;
    QList<qint64> uploadTimes;
    for (auto it = uploadEnd.begin(); it != uploadEnd.end(); ++it) {
        firstUpload = firstUpload < 0 ? it.value() : qMin(firstUpload, it.value());
        lastUpload = qMax(lastUpload, it.value());
        if (uploadBegin.contains(it.key()))
            uploadTimes.append(it.value() - uploadBegin.value(it.key()));
    }
    std::sort(uploadTimes.begin(), uploadTimes.end());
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
    std::printf("wall time Start to summary: %.3f s; fixed waits per device %.3f s (2 s + 18 s + 1 s / %d); "
                "beyond them %.3f s\n",
                summaryMs / 1000, fixedMs / 1000.0 / ADivisor, ADivisor,
                (summaryMs - fixedMs / double(ADivisor)) / 1000);
    if (firstVerified >= 0)
        std::printf("first device verified %.3f s after Start\n", firstVerified / 1e9);
    std::printf("one upload (median, sent to answered): %.3f s; aim 1.3 x fixed waits + %d / %d x one upload = "
                "%.3f s: %s\n",
                uploadMedianS, ADevices, atOnce, aimS, summaryMs / 1000 <= aimS ? "met" : "missed");
    std::printf("peak open files: %d\n", peakOpenFiles);
    std::printf("largest event-loop stall during the run (5 ms probe, %d ticks): %.1f ms; gaps over 50 ms: %d\n",
                probe.ticks(), stallMs, over50);
    std::printf("longest gaps: %s\n", qPrintable(probe.longest(5)));
    std::printf("longest event deliveries: %s\n", qPrintable(timedApplication()->longest(3)));
    std::printf("inside the longest gap: %s\n",
                qPrintable(timedApplication()->between(probe.maxGapStartNs(), probe.maxGapEndNs(), 4)));
    std::printf("resident memory: %.1f MB before Start, %.1f MB after, peak (VmHWM) %.1f MB\n", mb(rssBefore),
                mb(procStatusKb("VmRSS")), mb(procStatusKb("VmHWM")));
    std::fflush(stdout);
    const QString expected = QStringLiteral("Processing %1 device(s)... finished, failed 0 device(s)").arg(ADevices);
    return bench.statusText() == expected ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A settings home of its own, as on an operator's first start, set before Qt reads it.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zlm-gui-bench-XXXXXX"));
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    TTimedApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The main window against zlm-devsim: list load and firmware run."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("list or run"));
    const QCommandLineOption devices(QStringLiteral("devices"), QStringLiteral("Number of devices."),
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
    parser.addOptions({devices, divisor, flash, imageMb, uploads});
    parser.process(application);
    const QString mode = parser.positionalArguments().value(0);
    const int divisorValue = qMax(1, parser.value(divisor).toInt());
    if (mode == QLatin1String("list"))
        return runList(parser.isSet(devices) ? parser.value(devices).toInt() : 1000, divisorValue);
    if (mode == QLatin1String("run"))
        return runFirmware(parser.isSet(devices) ? parser.value(devices).toInt() : 200, divisorValue,
                           parser.value(flash).toInt(), qint64(parser.value(imageMb).toDouble() * 1048576),
                           parser.value(uploads).toInt());
    parser.showHelp(2);
}
