// zlm-hostile-bench: the main window's mixed run of the hostile-device window test, timed, with
// the program's peak resident memory: a list of 100 healthy devices in three families and one
// device of each hostile kind, a firmware run per family, then a UDP search answered by broken
// answers and a flood of 5000 fake devices.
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
#include "TStallProbe.h"
#include "TTimeScale.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using namespace zlmbench;

// One family of healthy devices: model and version 1.0.0 go to the simulator with the first
// address and count, the list file gets address(first, i) for i from 0 to count - 1, catalogue is
// the filter entry chosen for the family's firmware run, and image is the file name written for
// that run.
struct Family
{
    const char* key;
    int model;
    const char* first;
    int count;
    const char* catalogue;
    const char* image;
};

// The counts add up to 100 (60 + 25 + 15), and the heading printed in run names these same
// numbers, so that text has to change with them.
const Family families[] = {
    {"KESTRION", 3, "127.0.1.1", 60, "Kestrion model 3", "kestrion_2.0.0.zlm"},
    {"BRISCA", 2, "127.0.2.1", 25, "Brisca model 2", "brisca_2.0.0.zlm"},
    {"ZLM_TALVO", 43, "127.0.3.1", 15, "Zlm-Talvo model 43", "talvo_2.0.0.zlm"},
};

// Not const because main replaces it from --faults. The order fixes the addresses: the i-th fault,
// counted from 1, sits at 127.0.4.i, and the hostile-rows report maps back through faults[i - 1].
QStringList faults = {QStringLiteral("endless-body"), QStringLiteral("huge-document"), QStringLiteral("binary-garbage"),
                      QStringLiteral("deep-nesting"), QStringLiteral("stall-after-headers")};

// Returns 0 only when every firmware run ended on exactly the expected status line and, if the
// search ran, the tree then held 1000 rows; any setup failure or timeout before that returns 1.
int run(int ADivisor, int AImageKb, bool ASearch)
{
    // Holds the scenario, the device list and the firmware images, and is removed when run
    // returns.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zlm-hostile-bench-XXXXXX"));
    QJsonArray devices;
    QByteArray list;
    for (const Family& family : families) {
        devices.append(QJsonObject{{QStringLiteral("address"), QLatin1String(family.first)},
                                   {QStringLiteral("count"), family.count},
                                   {QStringLiteral("model"), family.model},
                                   {QStringLiteral("version"), QStringLiteral("1.0.0")}});
        // The scenario only carries the first address and the count, while the list file spells
        // out every address, one per line.
        for (int i = 0; i < family.count; ++i)
            list += address(QLatin1String(family.first), i).toLatin1() + '\n';
    }
    int k = 1;
    for (const QString& fault : faults) {
        const QString where = QStringLiteral("127.0.4.%1").arg(k++);
        devices.append(QJsonObject{{QStringLiteral("address"), where},
                                   {QStringLiteral("family"), QStringLiteral("KESTRION")},
                                   {QStringLiteral("fault"), fault}});
        list += where.toLatin1() + '\n';
    }
    k = 1;
    for (const char* answer : {"truncated", "oversized", "unterminated"}) {
        devices.append(QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.5.%1").arg(k++)},
                                   {QStringLiteral("family"), QStringLiteral("KESTRION")},
                                   {QStringLiteral("udpAnswer"), QLatin1String(answer)}});
    }
    // flashMs shrinks with the divisor: divisor 10 gives 1000 ms. The division is integral, so a
    // divisor above 10000 gives 0.
    const QJsonObject scenario{{QStringLiteral("defaults"), QJsonObject{{QStringLiteral("port"), 80},
                                                                        {QStringLiteral("flashMs"), 10000 / ADivisor}}},
                               {QStringLiteral("devices"), devices},
                               {QStringLiteral("udpFlood"), 5000}};
    QFile scenarioFile(home.path() + QStringLiteral("/scenario.json"));
    QFile listFile(home.path() + QStringLiteral("/devices.txt"));
    // Failing here returns before the simulator is started, so there is nothing to stop.
    if (!scenarioFile.open(QIODevice::WriteOnly) || !listFile.open(QIODevice::WriteOnly))
        return 1;
    scenarioFile.write(QJsonDocument(scenario).toJson());
    scenarioFile.close();
    listFile.write(list);
    listFile.close();

    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    simulator.start(QStringLiteral(ZLM_DEVSIM), {QStringLiteral("--scenario"), scenarioFile.fileName()});
    bool ready = false;
    // Each chunk of simulator output is checked on its own. If 10 s pass without output, or the
    // process ends before "ready " appears, the loop stops and run gives up.
    while (!ready && simulator.waitForReadyRead(10000))
        ready = simulator.readAll().contains("ready ");
    if (!ready) {
        std::printf("error: zlm-devsim did not get ready\n");
        return 1;
    }

    // The window's time scale and the session layer get the same divisor as the simulator's
    // flashMs, so all the fixed waits shrink together.
    TTimeScale::setDivisor(ADivisor);
    zlmtcp2::TSession::SetTimeDivisor(ADivisor);
    auto globalData = std::make_unique<TGlobalData>();
    auto window = std::make_unique<TMainWindow>();
    window->show();
    // child finds window widgets by object name, and the casts below rely on those names and
    // types. status is the current status-bar text that every phase's wait polls.
    const auto child = [&](const char* AName) { return window->findChild<QObject*>(QLatin1String(AName)); };
    const auto status = [&]() { return window->statusBar()->currentMessage(); };
    // The probe is reset at the start of each phase, so each printed maxGapMs is that phase's
    // largest stall.
    TStallProbe probe;
    QElapsedTimer total;
    total.start();

    std::printf("mixed run: 100 healthy devices (60 Kestrion, 25 Brisca, 15 Zlm-Talvo 43) and hostile ones (%s), "
                "time divisor %d (%s), image %d kB, simulator flash %d ms\n",
                qPrintable(faults.join(QLatin1Char(' '))), ADivisor,
                ADivisor == 1 ? "shipped waits" : "shortened waits, not the shipped program", AImageKb,
                10000 / ADivisor);
    // VmHWM, read later, is the kernel's high-water mark of resident memory. It never falls, so
    // every later peak includes this phase.
    const long rssStart = procStatusKb("VmRSS");

    // 1. The list: every device is read; the hostile ones fail after two passes.
    qobject_cast<QRadioButton*>(child("LoadListRadioButton"))->click();
    // The list file name is handed to the global data before loadList runs.
    globalData->setListFilename(listFile.fileName());
    QElapsedTimer phase;
    phase.start();
    probe.reset();
    window->loadList(listFile.fileName());
    if (!waitFor([&]() { return status().contains(QLatin1String("supported device(s)")); }, 600000)) {
        std::printf("error: no counted status line; last: %s\n", qPrintable(status()));
        return 1;
    }
    std::printf("list load: %.3f s to \"%s\"; largest event-loop stall %.1f ms; peak resident %.1f MB\n",
                phase.nsecsElapsed() / 1e9, qPrintable(status()), probe.maxGapMs(), mb(procStatusKb("VmHWM")));
    std::printf("  hostile rows:");
    for (int i = 1; i <= faults.size(); ++i) {
        for (int r = 0; r < window->deviceTree()->topLevelItemCount(); ++r) {
            const QTreeWidgetItem* row = window->deviceTree()->topLevelItem(r);
            if (row->text(2).startsWith(QStringLiteral("127.0.4.%1:").arg(i)))
                std::printf(" [%s: %s]", qPrintable(faults[i - 1]), qPrintable(row->text(6)));
        }
    }
    std::printf("\n");

    // 2. One firmware run per family.
    QByteArray image = QByteArrayLiteral("ZLMFW version=2.0.0\n");
    // The header line stays at the front and the rest is padded with 'z': the default of 256 kB
    // gives 262144 bytes, and even the smallest size of 1 kB is longer than the header.
    image.resize(AImageKb * 1024, 'z');
    int failedRuns = 0;
    for (const Family& family : families) {
        auto* filter = qobject_cast<TFilterComboBox*>(child("FilterComboBox"));
        // findText returns -1 when no entry carries the catalogue name, which leaves the filter
        // with no selection.
        filter->setCurrentIndex(filter->findText(QLatin1String(family.catalogue)));
        QFile file(home.path() + QLatin1Char('/') + QLatin1String(family.image));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(image);
        file.close();
        qobject_cast<QLineEdit*>(child("FwFileLineEdit"))->setText(file.fileName());
        qobject_cast<QLineEdit*>(child("FwVerLineEdit"))->setText(QStringLiteral("2.0.0"));
        auto* start = qobject_cast<QPushButton*>(child("StartPushButton"));
        phase.restart();
        probe.reset();
        start->click();
        const QString expected =
            QStringLiteral("Processing %1 device(s)... finished, failed 0 device(s)").arg(family.count);
        const bool done = waitFor([&]() { return status().contains(QLatin1String("finished")); }, 600000);
        failedRuns += done && status() == expected ? 0 : 1;
        std::printf("firmware run %s: %.3f s to \"%s\"; largest stall %.1f ms\n", family.catalogue,
                    phase.nsecsElapsed() / 1e9, qPrintable(status()), probe.maxGapMs());
    }
    std::printf("row outcomes: %s\n", qPrintable(outcomes(window->deviceTree())));
    // Taken before the search, so the flood's share of memory shows as the difference from the
    // last VmHWM.
    const long peakAfterRuns = procStatusKb("VmHWM");

    // 3. A UDP search answered by the hostile answers and a flood.
    double searchS = 0;
    int searchRows = 0;
    if (ASearch) {
        qobject_cast<QRadioButton*>(child("UdpSearchRadioButton"))->click();
        auto* search = qobject_cast<QPushButton*>(child("UdpSearchPushButton"));
        phase.restart();
        probe.reset();
        search->click();
        // The search counts as finished once its button is enabled again. The wait's result is not
        // checked; the row count taken next is what decides the exit code.
        waitFor([&]() { return search->isEnabled(); }, 120000);
        searchS = phase.nsecsElapsed() / 1e9;
        searchRows = window->deviceTree()->topLevelItemCount();
        std::printf("UDP search with 5000 flood answers: %.3f s to \"%s\", %d rows; largest stall %.1f ms\n", searchS,
                    qPrintable(status()), searchRows, probe.maxGapMs());
    }
    std::printf("total: %.1f s; resident memory %.1f MB at start, %.1f MB at the end; peak (VmHWM) %.1f MB after "
                "the runs, %.1f MB in all\n",
                total.nsecsElapsed() / 1e9, mb(rssStart), mb(procStatusKb("VmRSS")), mb(peakAfterRuns),
                mb(procStatusKb("VmHWM")));
    std::fflush(stdout);
    // The window and the global data are destroyed before the simulator is stopped.
    window.reset();
    globalData.reset();
    simulator.terminate();
    simulator.waitForFinished(5000);
    return failedRuns == 0 && (!ASearch || searchRows == 1000) ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A private HOME, config directory and runtime directory keep the window's settings away from
    // the user's. They are set before QApplication is built.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zlm-hostile-home-XXXXXX"));
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    // Only the simulator in this namespace is asked.
    qputenv("ZLM_SEARCH_TARGETS", QByteArrayLiteral("127.0.0.1:9999"));
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The window's mixed run of healthy and hostile devices."));
    parser.addHelpOption();
    const QCommandLineOption divisor(QStringLiteral("divisor"),
                                     QStringLiteral("Time divisor of the fixed waits (1: the shipped waits)."),
                                     QStringLiteral("D"), QStringLiteral("1"));
    const QCommandLineOption imageKb(QStringLiteral("image-kb"), QStringLiteral("Firmware image size in kB."),
                                     QStringLiteral("KB"), QStringLiteral("256"));
    const QCommandLineOption noSearch(QStringLiteral("no-search"), QStringLiteral("Leave out the UDP search."));
    const QCommandLineOption only(QStringLiteral("faults"),
                                  QStringLiteral("The hostile devices, by fault, comma-separated (default: all five)."),
                                  QStringLiteral("LIST"));
    parser.addOptions({divisor, imageKb, noSearch, only});
    parser.process(application);
    // --faults replaces the default five, and empty pieces are dropped: "a,,b" gives two devices.
    // Names go to the simulator as they stand.
    if (parser.isSet(only))
        faults = parser.value(only).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // toInt gives 0 for non-numeric text, so qMax keeps both values at least 1; the divisor is a
    // divisor of 10000 in run.
    return run(qMax(1, parser.value(divisor).toInt()), qMax(1, parser.value(imageKb).toInt()), !parser.isSet(noSearch));
}
