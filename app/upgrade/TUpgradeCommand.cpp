/*
 * Runs a firmware or configuration upgrade from the command line, without the window. main parses
 * the options, routes SIGINT and SIGTERM into the event loop and calls exec. exec loads the
 * catalogue and picks the family. It gathers devices from --device, a failed report, a list file
 * or a UDP search into owned rows, reads them and gives each a TRunPlan verdict. After the
 * firmware is fetched or chosen and the user confirms, it hands the selected rows to a TRollout
 * with a journal. Every wait is one nested event loop in waitUntil, which search callbacks,
 * settling devices and interrupts can quit. m_run stays empty until the run begins, and the
 * printing and the status line rely on that.
 */
#include "TUpgradeCommand.h"

#include "TCatalogue.h"
#include "TCatalogueFamilies.h"
#include "TCommandRow.h"
#include "TDeviceListLine.h"
#include "TFirmwareStorage.h"
#include "TGlobalData.h"
#include "TNetworkPump.h"
#include "TOpenFileLimit.h"
#include "TRollout.h"
#include "TRunReport.h"
#include "TRunTally.h"
#include "TRunningInstanceMarker.h"
#include "TUdps.h"
#include "TUploadScheduler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QTimer>

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Flushes after each write, so device lines reach a pipe or log as they happen instead of when the
// buffer fills.
void writeOut(const QString& AText)
{
    std::fputs(AText.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void writeErr(const QString& AText)
{
    std::fputs(AText.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Formats elapsed milliseconds as HH:MM:SS. For example, 3725000 ms is 3725 s, which gives
// 01:02:05. Hours are not wrapped, so 100 hours shows as 100:00:00.
QString clock(qint64 AMilliseconds)
{
    const qint64 seconds = AMilliseconds / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Self-pipe from the signal handler to the event loop: the handler writes one byte to the write
// end, and a socket notifier on the read end calls interrupt() on the main thread, because the
// handler itself may only do async-signal-safe work.
int interruptPipe[2] = {-1, -1};
// Set by the handler so that a second signal is recognised. confirm() also reads it after fgets
// returns, because the notifier cannot run while fgets blocks the loop.
volatile std::sig_atomic_t interruptRequested = 0;

// The first signal ends the run cleanly; should that ever hang, a second one ends the command.
void onInterrupt(int ASignal)
{
    // On the second signal the default action is restored and the signal raised again, so the
    // process ends the way that signal normally ends it.
    if (interruptRequested) {
        std::signal(ASignal, SIG_DFL);
        std::raise(ASignal);
        return;
    }
    // The result of the write is ignored. The pipe is non-blocking, so a full pipe drops the byte
    // instead of blocking inside the handler, and bytes are already waiting in that case.
    interruptRequested = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(interruptPipe[1], &byte, 1);
}

} // namespace

// Bad options, --help and a history query all return before the running-instance marker is taken
// and before any network object exists. Only a check or a real run reaches the command.
int TUpgradeCommand::main(int argc, char* argv[])
{
    // Before Qt opens anything: its own pipes and sockets count against the limit too.
    TOpenFileLimit::raiseToHard();
    QCoreApplication application(argc, argv);
    TGlobalData globalData;
    TUpgradeOptions options;
    QString error;
    if (!options.parse(application.arguments(), &error)) {
        writeErr(QStringLiteral("zlm-upgrade: %1\nTry 'zlm-upgrade --help'.\n").arg(error));
        return exitBadInput;
    }
    if (options.help) {
        writeOut(TUpgradeOptions::helpText());
        return exitSuccess;
    }
    if (!options.historyOf.isEmpty())
        return printHistory(options.historyOf);
    TRunningInstanceMarker::acquire();

    TUpgradeCommand command(options);
    // SIGINT and SIGTERM reach the loop through a pipe; without SA_RESTART a question waiting
    // for its answer ends at once.
    std::unique_ptr<QSocketNotifier> notifier;
    // If the pipe cannot be made, no handler is installed, so SIGINT and SIGTERM keep their
    // default action and end the command at once.
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier = std::make_unique<QSocketNotifier>(interruptPipe[0], QSocketNotifier::Read);
        // Drains every pending byte so the notifier does not fire again for the same signals.
        // interrupt() itself ignores any call after the first.
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &command, [&command]() {
            char bytes[16];
            while (::read(interruptPipe[0], bytes, sizeof bytes) > 0) {
            }
            command.interrupt();
        });
        // Zero-initialised, so no sa_flags are set. sa_mask is cleared so that no other signal is
        // blocked while the handler runs.
        struct sigaction action = {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    return command.exec();
}

TUpgradeCommand::TUpgradeCommand(const TUpgradeOptions& AOptions) : m_options(AOptions)
{
    // The live line is for a person watching; a log or a pipe gets the device lines only.
    m_statusLine = !m_options.jsonLines && ::isatty(STDERR_FILENO) == 1;
    // Redraws the live line every 500 ms while a phase that started the timer is under way.
    // showStatusLine draws nothing once the timer has been stopped.
    m_statusTimer = new QTimer(this);
    m_statusTimer->setInterval(500);
    connect(m_statusTimer, &QTimer::timeout, this, &TUpgradeCommand::showStatusLine);
}

TUpgradeCommand::~TUpgradeCommand()
{
    // The rows own SDK clients and uploads: they go while the network loop still exists, and
    // none of them hands its upload slot to a device that waits.
    if (m_scheduler)
        m_scheduler->hold();
    // The order of the comment above is kept: rows first, then the UDP search object, and the pump
    // is stopped last.
    m_rows.clear();
    delete m_udps;
    m_udps = nullptr;
    if (m_pump)
        m_pump->stop();
}

// Clears the live line first, so the message starts on a clean line. It returns exitBadInput so
// callers can write return fail(...).
int TUpgradeCommand::fail(const QString& AMessage)
{
    clearStatusLine();
    writeErr(QStringLiteral("zlm-upgrade: ") + AMessage + QLatin1Char('\n'));
    return exitBadInput;
}

// Acts only once per command. It holds the scheduler so no waiting device is given an upload slot,
// stops the rollout with a not-started reason, aborts every device of m_run and quits the current
// wait. Before the run, m_run is empty and only the wait ends. Any later waitUntil returns at once
// because it checks m_interrupted.
void TUpgradeCommand::interrupt()
{
    if (m_interrupted)
        return;
    m_interrupted = true;
    clearStatusLine();
    writeErr(QStringLiteral("zlm-upgrade: interrupted, ending the run\n"));
    if (m_scheduler)
        m_scheduler->hold();
    if (m_rollout)
        m_rollout->stop(QStringLiteral("Not started - the run was interrupted"));
    // As closing the window mid-run ends its rows.
    for (TCommandRow* row : m_run)
        row->ctx()->abortRun(QStringLiteral("the run was interrupted"));
    if (m_loop)
        m_loop->quit();
}

// Runs the event loop until ADone holds or the command is interrupted.
void TUpgradeCommand::waitUntil(const std::function<bool()>& ADone)
{
    // Returns without a loop when the condition already holds or an interrupt has come. A phase
    // after an interrupt therefore never blocks.
    if (ADone() || m_interrupted)
        return;
    // m_loop and m_done let callbacks quit this wait from outside. Both are cleared after exec, so
    // no callback quits a loop that has already ended.
    QEventLoop loop;
    m_loop = &loop;
    m_done = ADone;
    // A condition may also change without an event of its own (a row of an unknown model).
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [this, &loop]() {
        if (m_done())
            loop.quit();
    });
    // The 100 ms poll bounds how late a wait notices a condition that changed without a callback
    // of its own.
    poll.start(100);
    loop.exec();
    m_loop = nullptr;
    m_done = nullptr;
}

// The catalogue and the family connections are set up before the resume branch, which needs them.
// Named and failed devices are gathered before the network starts, and list and search rows are
// added after it.
int TUpgradeCommand::exec()
{
    m_elapsed.start();
    TGlobalData* globalData = TGlobalData::instance();

    // An unreadable or empty catalogue stops the command before any device is touched.
    TCatalogue catalogue;
    if (!catalogue.load(TCatalogue::defaultFile()) || catalogue.entries().isEmpty())
        return fail(QStringLiteral("cannot read the device catalogue %1").arg(TCatalogue::defaultFile()));
    m_families = std::make_unique<TCatalogueFamilies>(catalogue);
    TCatalogueFamilies* families = m_families.get();
    // Connects the global data's lookup signals to the families built from this catalogue, before
    // any row is added or read.
    connect(globalData, &TGlobalData::deviceIndexSig, families, &TCatalogueFamilies::deviceIndex);
    connect(globalData, &TGlobalData::deviceDescriptionSig, families, &TCatalogueFamilies::deviceDescription);
    connect(globalData, &TGlobalData::firmwareJavascriptUrlSig, families, &TCatalogueFamilies::firmwareJavascriptUrl);
    connect(globalData, &TGlobalData::upgradePostUrlSig, families, &TCatalogueFamilies::upgradePostUrl);
    connect(globalData, &TGlobalData::currentFilterSig, families, &TCatalogueFamilies::currentFilter);
    if (m_options.resume)
        return resume();
    // indexOf gives 0 for a name it does not know, so index 0 is never a usable family here. The
    // error message lists every description in the catalogue.
    const int familyIndex = families->indexOf(m_options.family);
    if (familyIndex == 0) {
        QStringList known;
        for (const TCatalogue::TEntry& entry : catalogue.entries())
            known << entry.description;
        return fail(QStringLiteral("unknown family %1; the catalogue has: %2")
                        .arg(m_options.family, known.join(QStringLiteral(", "))));
    }
    families->setCurrentIndex(familyIndex);
    // m_choice is what verdictOf compares each row against: the family filter and the optional
    // older-than version.
    m_choice.family = families->currentFilter();
    m_choice.olderThan = m_options.olderThan;
    globalData->setFilterVersion(m_options.olderThan);
    // --device values are checked first, so a bad address ends the command before the network is
    // started.
    if (!addNamedDevices())
        return exitBadInput;
    // A retry can itself end the command, for example with exitNothingSelected when the report has
    // no failed device.
    if (!m_options.retryFailedReport.isEmpty()) {
        const int retry = addFailedDevices();
        if (retry != exitSuccess)
            return retry;
    }
    startNetwork();

    if (!m_options.listFile.isEmpty() && !addListDevices())
        return exitBadInput;
    if (m_options.search && !searchDevices())
        return exitBadInput;
    // With neither a list nor a search, the named devices are the only source of rows. A device
    // with port 0 (none given) is added at port 80, and so is the "-" placeholder of an empty
    // retry. With a list or a search, the named devices only filter rows through isNamed.
    if (m_options.listFile.isEmpty() && !m_options.search) {
        for (const TNamedDevice& named : m_named)
            addRow(named.host, named.port > 0 ? named.port : 80);
    }
    readDevices();
    // An interrupt during the reads ends here with exitFailed, before anything has been sent.
    if (m_interrupted) {
        writeErr(QStringLiteral("zlm-upgrade: nothing was sent\n"));
        return exitFailed;
    }

    // Every row gets a verdict, and only WouldUpload rows go on. JSON lines mode prints a check
    // event per row, a dry run prints a line per row, and a real run prints only the unreadable
    // rows.
    std::vector<TCommandRow*> selected;
    for (const std::unique_ptr<TCommandRow>& row : m_rows) {
        row->verdict = verdictOf(*row);
        const QString text = TRunPlan::text(row->verdict);
        if (m_options.jsonLines)
            printEvent(row.get(), QStringLiteral("check"), text);
        else if (m_options.dryRun)
            writeOut(row->name() + QStringLiteral("  ") + text + QLatin1Char('\n'));
        else if (row->verdict == TRunPlan::TVerdict::Unreadable)
            // A device that could not be read is worth a line even when the run goes on without it.
            writeOut(QStringLiteral("%1  %2  %3\n").arg(row->name(), text, row->ctx()->processState()));
        if (row->verdict == TRunPlan::TVerdict::WouldUpload)
            selected.push_back(row.get());
    }
    const QString familyName = families->deviceDescription(familyIndex);
    if (m_options.dryRun) {
        writeReport(true);
        const QString summary = QStringLiteral("Check: %1 of %2 device(s) would be upgraded (family %3)")
                                    .arg(selected.size())
                                    .arg(m_rows.size())
                                    .arg(familyName);
        if (!m_options.jsonLines)
            writeOut(summary + QLatin1Char('\n'));
        // A check that would upload nothing exits with exitNothingSelected, the same code a real
        // run gets when nothing is selected.
        return selected.empty() ? exitNothingSelected : exitSuccess;
    }
    if (selected.empty()) {
        clearStatusLine();
        writeErr(QStringLiteral("zlm-upgrade: nothing matched the selection (%1 device(s) read, family %2%3)\n")
                     .arg(m_rows.size())
                     .arg(familyName)
                     .arg(m_options.olderThan.isEmpty() ? QString()
                                                        : QStringLiteral(", older than ") + m_options.olderThan));
        return exitNothingSelected;
    }

    // Three firmware sources. A download sets the file and version itself. A firmware file uses
    // the version given. Otherwise the setup file is used, with the version cleared.
    if (m_options.download) {
        if (!download())
            return m_interrupted ? exitFailed : exitBadInput;
    } else if (!m_options.firmwareFile.isEmpty()) {
        globalData->setFirmwareFilename(QFileInfo(m_options.firmwareFile).absoluteFilePath());
        globalData->setFirmwareVersion(m_options.version);
    } else {
        // The setup path gets an empty version, which confirm and the run inputs then see.
        globalData->setFirmwareFilename(QFileInfo(m_options.setupFile).absoluteFilePath());
        globalData->setFirmwareVersion(QString());
    }

    const int refused = confirm(int(selected.size()));
    if (refused != exitSuccess)
        return refused;
    // m_run is set only now. From here on statusEntered prints device lines and the live line
    // shows run counts. openJournal also reads m_run.
    m_run = selected;
    TRunJournal::THeader header;
    header.face = QStringLiteral("command");
    header.family = m_choice.family;
    header.canary = m_options.canary;
    header.haltAfter = m_options.haltAfter;
    if (!m_options.listFile.isEmpty())
        header.listFile = QFileInfo(m_options.listFile).absoluteFilePath();
    // The inputs are taken once, after the file and version are set. The same inputs go into the
    // journal header and into the rollout.
    const TDeviceItemCtx::TRunInputs inputs = TDeviceItemCtx::TRunInputs::fromGlobalData();
    // Without a journal there is no run: the command ends with bad input before anything is sent.
    if (!openJournal(header, inputs))
        return exitBadInput;
    runSelected(inputs, {});
    return finish();
}

// Goes on with the newest run that did not end: same file, version, mode and devices. Devices
// that succeeded or failed there keep that; those that may have taken the image are read back
// before anything is sent to them.
int TUpgradeCommand::resume()
{
    TGlobalData* globalData = TGlobalData::instance();
    const QString folder = TRunJournal::directory(globalData->dataDir());
    const QString path = TRunJournal::unfinished(folder);
    // Only the newest unfinished journal in the data directory is considered. If there is none,
    // the command ends with exitNothingSelected.
    if (path.isEmpty()) {
        writeErr(QStringLiteral("zlm-upgrade: no interrupted run to resume in %1\n").arg(folder));
        return exitNothingSelected;
    }
    QString error;
    const std::optional<TRunJournal::TContent> content = TRunJournal::read(path, &error);
    if (!content)
        return fail(error);
    const TRunJournal::THeader& header = content->header;
    // Any text from imageChange refuses the resume. Its first letter is lowered and its last
    // character dropped to fit the "zlm-upgrade: ..." form, so "Abc." becomes "abc".
    const QString changed = TRunJournal::imageChange(header);
    if (!changed.isEmpty()) {
        QString message = changed;
        message[0] = message.at(0).toLower();
        message.chop(1);
        return fail(message);
    }
    // The family is looked up by the model recorded in the header. 0 means it is no longer in the
    // catalogue.
    const int familyIndex = m_families->deviceIndex(header.family);
    if (familyIndex == 0)
        return fail(QStringLiteral("the family of the run %1 (model %2) is not in the catalogue any more")
                        .arg(header.runId)
                        .arg(header.family));
    m_families->setCurrentIndex(familyIndex);
    m_choice.family = header.family;
    // Canary and halt-after come from the header and override anything given on this command line.
    m_options.canary = header.canary;
    m_options.haltAfter = header.haltAfter;

    // Credentials, from the list file given now or the one the run was made from.
    const QHash<QString, TDeviceListLine::TDevice> credentials =
        TDeviceListLine::readByDevice(m_options.listFile.isEmpty() ? header.listFile : m_options.listFile);
    startNetwork();
    std::vector<TCommandRow*> rows;
    for (const QString& name : header.devices) {
        const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
        TCommandRow* row = addRow(name.left(colon), name.mid(colon + 1).toInt());
        if (!row)
            continue;
        // A device missing from the credentials file gets a default-constructed entry, so its user
        // name and password stay default.
        const TDeviceListLine::TDevice device = credentials.value(name);
        row->ctx()->userName = device.userName;
        row->ctx()->password = device.password;
        rows.push_back(row);
    }
    readDevices();
    if (m_interrupted) {
        writeErr(QStringLiteral("zlm-upgrade: nothing was sent\n"));
        return exitFailed;
    }
    // Only now: reading the devices again settles none of them in this run.
    m_run = rows;

    QList<TDeviceItemCtx*> devices;
    for (TCommandRow* row : m_run)
        devices << row->ctx();
    const TRollout::TResumePlan plan = TRollout::resumePlan(*content, devices);
    const TDeviceItemCtx::TRunInputs inputs = TRollout::resumeInputs(header);
    globalData->setFirmwareFilename(header.file);
    globalData->setFirmwareVersion(header.version);
    const QString summary =
        QStringLiteral("Resume: run %1 of %2 device(s): %3 ended before, %4 to read back first, %5 to upload\n")
            .arg(header.runId)
            .arg(m_run.size())
            .arg(plan.done)
            .arg(plan.readBack)
            .arg(plan.run);
    if (!m_options.jsonLines)
        writeOut(summary);
    // Only devices that have not already ended are asked about. For example, 10 devices with 4
    // done gives a question about 6.
    const int refused = confirm(int(m_run.size()) - plan.done);
    if (refused != exitSuccess)
        return refused;
    // The resumed run appends to the interrupted run's journal file instead of creating a new one.
    m_journal = std::make_unique<TRunJournal>();
    if (!m_journal->reopen(path, &error))
        return fail(error);
    m_journal->recordResume();
    runSelected(inputs, plan.devices);
    return finish();
}

// Lists every journal entry for one address, across all runs in the data directory. Upload events
// are shown as "upload sent" instead of a state.
int TUpgradeCommand::printHistory(const QString& AAddress)
{
    const std::optional<TDeviceListLine::TDevice> wanted = TDeviceListLine::parse(AAddress);
    if (!wanted) {
        writeErr(QStringLiteral("zlm-upgrade: %1 is not an address\n").arg(AAddress));
        return exitBadInput;
    }
    static const QRegularExpression withPort(QStringLiteral(":[0-9]+/?$"));
    const bool anyPort = !withPort.match(AAddress.trimmed()).hasMatch();
    const QString folder = TRunJournal::directory(TGlobalData::instance()->dataDir());
    int shown = 0;
    for (const TRunJournal::TEntry& entry : TRunJournal::history(folder, wanted->host, anyPort ? 0 : wanted->port)) {
        writeOut(QStringLiteral("%1  %2  %3  %4  %5  %6  %7\n")
                     .arg(entry.time.toString(Qt::ISODate), entry.runId, entry.device,
                          entry.event == QLatin1String("upload") ? QStringLiteral("upload sent") : entry.state,
                          entry.process, entry.processState, entry.version));
        ++shown;
    }
    // No matching entry gives exitNothingSelected, with the folder named in the message.
    if (shown == 0) {
        writeErr(QStringLiteral("zlm-upgrade: no journal entry for %1 in %2\n").arg(AAddress, folder));
        return exitNothingSelected;
    }
    return exitSuccess;
}

void TUpgradeCommand::startNetwork()
{
    // A positive uploads-at-once option overrides the stored setting. The pump made here is
    // stopped in the destructor.
    m_scheduler = std::make_unique<TUploadScheduler>(
        m_options.uploadsAtOnce > 0 ? m_options.uploadsAtOnce : TGlobalData::instance()->uploadsAtOnce());
    m_pump = new TNetworkPump(this);
}

// The journal of this run, in the data directory; a run is not started without one.
bool TUpgradeCommand::openJournal(TRunJournal::THeader AHeader, const TDeviceItemCtx::TRunInputs& AInputs)
{
    // takeRun fills the header from the inputs and the run's devices, so m_run must be set before
    // this call.
    QList<TDeviceItemCtx*> devices;
    for (TCommandRow* row : m_run)
        devices << row->ctx();
    AHeader.takeRun(AInputs, devices);
    m_journal = std::make_unique<TRunJournal>();
    QString error;
    if (!m_journal->create(TRunJournal::directory(TGlobalData::instance()->dataDir()), AHeader, &error)) {
        fail(error + QStringLiteral("; nothing was sent"));
        return false;
    }
    return true;
}

// --retry-failed: exactly the devices that failed in the report, each at its own port.
int TUpgradeCommand::addFailedDevices()
{
    // A report that cannot be read ends the command. Only rows whose outcome is "failed" are kept,
    // each with the address and port the report gives.
    QString error;
    const std::optional<QList<TRunReport::TRow>> rows = TRunReport::read(m_options.retryFailedReport, &error);
    if (!rows)
        return fail(error);
    std::vector<TNamedDevice> failed;
    for (const TRunReport::TRow& row : *rows) {
        if (TRunReport::outcome(row) != QLatin1String("failed"))
            continue;
        failed.push_back({row.address, row.port});
    }
    if (failed.empty()) {
        writeErr(
            QStringLiteral("zlm-upgrade: no device failed in %1; nothing to retry\n").arg(m_options.retryFailedReport));
        return exitNothingSelected;
    }
    // With --device as well, only the failed devices among those named.
    if (!m_named.empty()) {
        std::vector<TNamedDevice> both;
        for (const TNamedDevice& device : failed) {
            for (const TNamedDevice& named : m_named) {
                // The host is compared case-insensitively, and a named port of 0 matches any port.
                // For example, --device HOST keeps both HOST:80 and HOST:8080 from the report.
                if (named.host.compare(device.host, Qt::CaseInsensitive) == 0 &&
                    (named.port == 0 || named.port == device.port)) {
                    both.push_back(device);
                    break;
                }
            }
        }
        failed = both;
    }
    // m_named is replaced, so from here on isNamed selects exactly these failed devices.
    m_named = failed;
    // An empty selection is the caller's to report: nothing matched.
    if (m_named.empty())
        m_named.push_back({QStringLiteral("-"), -1});
    return exitSuccess;
}

bool TUpgradeCommand::addNamedDevices()
{
    static const QRegularExpression withPort(QStringLiteral(":[0-9]+/?$"));
    for (const QString& value : m_options.devices) {
        const std::optional<TDeviceListLine::TDevice> device = TDeviceListLine::parse(value);
        if (!device) {
            fail(QStringLiteral("--device %1 is not an address").arg(value));
            return false;
        }
        // A command line is seen by every user of the machine: passwords belong in the list file.
        if (!device->userName.isEmpty() || !device->password.isEmpty()) {
            fail(QStringLiteral("--device takes no credentials; put them in the list file given with --list"));
            return false;
        }
        m_named.push_back({device->host, withPort.match(value.trimmed()).hasMatch() ? device->port : 0});
    }
    return true;
}

bool TUpgradeCommand::addListDevices()
{
    QFile file(m_options.listFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        fail(QStringLiteral("cannot read the device list %1: %2").arg(m_options.listFile, file.errorString()));
        return false;
    }
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        // Lines that do not parse are skipped silently. For a device listed twice, addRow returns
        // null, so the first line's credentials stay.
        const std::optional<TDeviceListLine::TDevice> device = TDeviceListLine::parse(stream.readLine());
        if (!device)
            continue;
        TCommandRow* row = addRow(device->host, device->port);
        if (row) {
            row->ctx()->userName = device->userName;
            row->ctx()->password = device->password;
        }
    }
    // A read error fails the whole list, even though rows from the lines read before it were
    // already added.
    if (stream.status() != QTextStream::Ok) {
        fail(QStringLiteral("cannot read the device list %1").arg(m_options.listFile));
        return false;
    }
    return true;
}

// A device listed twice is read and sent to once; null for the second.
TCommandRow* TUpgradeCommand::addRow(const QString& AHost, int APort)
{
    // Duplicates match on the exact UTF-8 address and the port, so addresses that differ only in
    // letter case count as two devices.
    const std::string address = AHost.toUtf8().toStdString();
    for (const std::unique_ptr<TCommandRow>& row : m_rows) {
        if (row->ctx()->device->address == address && row->ctx()->device->httpPort == APort)
            return nullptr;
    }
    auto row = std::make_unique<TCommandRow>();
    TDeviceItemCtx* ctx = row->ctx();
    // Placeholder texts and device type 0 mark a row that has not been read. readDevices opens
    // only rows still at type 0.
    ctx->device->name = "-";
    ctx->device->modelText = "-";
    ctx->device->firmwareVersion = "-";
    ctx->device->deviceType = 0;
    ctx->device->address = address;
    ctx->device->httpPort = APort;
    ctx->xml->Address = address;
    ctx->xml->Port = APort;
    TCommandRow* added = row.get();
    // The row pointer stays valid in the lambda because m_rows holds the unique_ptr until the
    // destructor clears it, and moving the unique_ptr does not move the row.
    connect(ctx, &TDeviceItemCtx::statusEntered, this, [this, added]() { statusEntered(added); });
    m_rows.push_back(std::move(row));
    return added;
}

// A non-zero result from Search() means the search did not start. The wait ends on OnSearchDone or
// OnSearchError. An interrupt also ends it with neither flag set, and true is returned; exec then
// stops after readDevices.
bool TUpgradeCommand::searchDevices()
{
    m_udps = new zlmapi::TUdps(this);
    m_udps->Configure("127.0.0.1", 9999, "Zlm-Zevuroda");
    using zlmapi::EventHandler;
    m_udps->OnSearchDone =
        new EventHandler<TUpgradeCommand, zlmapi::TSdkSimpleEventArgs>(this, &TUpgradeCommand::OnSearchDone);
    m_udps->OnError =
        new EventHandler<TUpgradeCommand, zlmapi::TSdkErrorEventArgs>(this, &TUpgradeCommand::OnSearchError);
    m_phase = QStringLiteral("Searching devices...");
    if (m_statusLine)
        m_statusTimer->start();
    if (m_udps->Search() != 0) {
        fail(QStringLiteral("the UDP search could not start"));
        return false;
    }
    waitUntil([this]() { return m_searchDone || m_searchFailed; });
    if (m_searchFailed) {
        fail(QStringLiteral("the UDP search failed"));
        return false;
    }
    return true;
}

void TUpgradeCommand::OnSearchDone(zlmapi::TSdkSimpleEventArgs*)
{
    const int count = m_udps->GetCount();
    for (int i = 0; i < count; ++i) {
        zlmapi::TUdpsDevice record;
        if (m_udps->GetDevice(i, &record) != 0)
            continue;
        // The type and its extension are combined into one number before deviceIndex is asked. For
        // example, type 12 with extension 3 gives 30012.
        record.deviceType += 10000 * record.typeExtension;
        TCommandRow* row = addRow(QString::fromStdString(record.address), record.httpPort);
        if (!row)
            continue;
        *row->ctx()->device = record;
        // The search record has replaced the controller's device, so a row with a non-zero type is
        // not read again. A model missing from the catalogue is flagged through removeLater, which
        // on a command row only marks it unknown.
        if (TGlobalData::instance()->deviceIndex(record.deviceType) == 0)
            row->removeLater();
        row->ctx()->setStatus(TDeviceItemCtx::stFound);
    }
    m_searchDone = true;
    // Quits the wait directly instead of leaving it to the 100 ms poll.
    if (m_loop && m_done && m_done())
        m_loop->quit();
}

void TUpgradeCommand::OnSearchError(zlmapi::TSdkErrorEventArgs*)
{
    m_searchFailed = true;
    if (m_loop)
        m_loop->quit();
}

// Reads the document of every device that has not been read, as the window's list load does.
void TUpgradeCommand::readDevices()
{
    m_phase = QStringLiteral("Reading devices...");
    for (const std::unique_ptr<TCommandRow>& row : m_rows) {
        // Rows already known from the search (non-zero type) and rows of unknown model are not
        // read again.
        if (row->ctx()->device->deviceType != 0 || row->unknownModel())
            continue;
        // The status is set before Open, so the wait below counts the row as pending from the
        // start.
        row->ctx()->setStatus(TDeviceItemCtx::stSearching);
        row->ctx()->xml->Open();
    }
    if (m_statusLine)
        m_statusTimer->start();
    // The wait ends when no row of known model is still searching.
    waitUntil([this]() {
        for (const std::unique_ptr<TCommandRow>& row : m_rows) {
            if (row->ctx()->status() == TDeviceItemCtx::stSearching && !row->unknownModel())
                return false;
        }
        return true;
    });
    // The live line is stopped and cleared here, so the verdict lines that follow print on clean
    // lines.
    m_statusTimer->stop();
    clearStatusLine();
}

bool TUpgradeCommand::isNamed(const TCommandRow& ARow) const
{
    // With no --device and no retry, every row counts as named.
    if (m_named.empty())
        return true;
    const QString address = QString::fromStdString(ARow.ctx()->device->address);
    for (const TNamedDevice& named : m_named) {
        if (named.host.compare(address, Qt::CaseInsensitive) == 0 &&
            (named.port == 0 || named.port == ARow.ctx()->device->httpPort))
            return true;
    }
    return false;
}

TRunPlan::TVerdict TUpgradeCommand::verdictOf(const TCommandRow& ARow) const
{
    const TDeviceItemCtx* ctx = ARow.ctx();
    // An unknown model is passed to TRunPlan as family 0, whatever type the search reported.
    const int family = ARow.unknownModel() ? 0 : ctx->device->deviceType;
    return TRunPlan::verdict(ctx->status(), family, QString::fromStdString(ctx->device->firmwareVersion), m_choice,
                             true, isNamed(ARow));
}

bool TUpgradeCommand::download()
{
    TGlobalData* globalData = TGlobalData::instance();
    // The file and version are cleared first, so values left from before cannot pass the check
    // after the wait. Success needs both to be set again during the download.
    globalData->clearFirmwareFilename();
    globalData->clearFirmwareVersion();
    m_storage = std::make_unique<TFirmwareStorage>();
    QString error;
    connect(m_storage.get(), &TFirmwareStorage::failed, this, [&error](const QString& AMessage) { error = AMessage; });
    const QString url = globalData->firmwareJavascriptUrl();
    if (url.isEmpty()) {
        fail(QStringLiteral("the catalogue names no firmware storage for family %1").arg(m_options.family));
        return false;
    }
    if (!m_options.jsonLines)
        writeOut(QStringLiteral("Downloading the latest firmware from %1\n").arg(url));
    m_phase = QStringLiteral("Downloading firmware...");
    m_storage->fetchLatestFirmware(url);
    // Nothing but the poll checks this condition, so the wait ends within about 100 ms of the
    // download's end.
    waitUntil([this]() { return !m_storage->isDownloading(); });
    if (m_interrupted)
        return false;
    // Newlines in the storage's message become spaces, keeping the error on one line.
    if (!error.isEmpty() || globalData->firmwareFilename().isEmpty() || globalData->firmwareVersion().isEmpty()) {
        fail(QStringLiteral("the firmware could not be downloaded: %1")
                 .arg(error.isEmpty() ? QStringLiteral("no image")
                                      : QString(error).replace(QLatin1Char('\n'), QLatin1Char(' '))));
        return false;
    }
    return true;
}

// Says what is about to be sent; on a terminal, asks first. exitSuccess to go on.
int TUpgradeCommand::confirm(int ACount)
{
    TGlobalData* globalData = TGlobalData::instance();
    const QString family = m_families->deviceDescription(m_families->currentIndex());
    const bool setup = globalData->firmwareIsSetup();
    // The JSON plan event omits the version when a configuration is sent.
    if (m_options.jsonLines) {
        QJsonObject plan{{QStringLiteral("event"), QStringLiteral("plan")},
                         {QStringLiteral("devices"), ACount},
                         {QStringLiteral("family"), family},
                         {QStringLiteral("file"), globalData->firmwareFilename()},
                         {QStringLiteral("mode"), setup ? QStringLiteral("setup") : QStringLiteral("firmware")}};
        if (!setup)
            plan.insert(QStringLiteral("version"), globalData->firmwareVersion());
        writeOut(QString::fromUtf8(QJsonDocument(plan).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    } else {
        writeOut(setup ? QStringLiteral("Plan: send the configuration %2 to %1 device(s) of family %3\n")
                             .arg(ACount)
                             .arg(globalData->firmwareFilename(), family)
                       : QStringLiteral("Plan: upgrade %1 device(s) of family %3 with %2, version %4\n")
                             .arg(ACount)
                             .arg(globalData->firmwareFilename(), family, globalData->firmwareVersion()));
    }
    // --yes skips the question. Without it, stdin must be a terminal.
    if (m_options.yes)
        return exitSuccess;
    // Without a terminal and without --yes, the command refuses instead of reading an answer from
    // a pipe.
    if (::isatty(STDIN_FILENO) != 1)
        return fail(QStringLiteral("not on a terminal: add --yes to run without asking; nothing was sent"));
    writeErr(QStringLiteral("Send to %1 device(s)? [y/N] ").arg(ACount));
    char answer[16] = {};
    // An interrupt ends the wait for an answer, and the answer is no.
    const bool read = std::fgets(answer, sizeof answer, stdin) != nullptr;
    // Only an answer starting with y or Y confirms. End of input, a read cut short by a signal, or
    // either interrupt flag ends with exitFailed.
    if (!read || m_interrupted || interruptRequested || (answer[0] != 'y' && answer[0] != 'Y')) {
        writeErr(QStringLiteral("\nzlm-upgrade: not confirmed; nothing was sent\n"));
        return exitFailed;
    }
    return exitSuccess;
}

void TUpgradeCommand::runSelected(const TDeviceItemCtx::TRunInputs& AInputs,
                                  const QHash<TDeviceItemCtx*, TRollout::TResume>& AResume)
{
    // The phase text is what the live line shows until the run counts take over.
    m_phase = QStringLiteral("Running");
    QList<TDeviceItemCtx*> devices;
    for (TCommandRow* row : m_run)
        devices << row->ctx();
    // One set of inputs for the whole run, as at the window's Start.
    m_rollout = std::make_unique<TRollout>(devices, AInputs, TRollout::TOptions{m_options.canary, m_options.haltAfter},
                                           m_journal.get());
    // The rollout is given the per-device resume plan before start. A fresh run passes an empty
    // hash.
    m_rollout->setResume(AResume);
    m_rollout->start();
    if (m_statusLine)
        m_statusTimer->start();
    // Devices that settle quit this wait through statusEntered, and the poll catches the rest.
    waitUntil([this]() { return m_rollout->isFinished(); });
    // The last rows' lines, and the journal's end, when the run ended at once.
    QCoreApplication::sendPostedEvents();
    m_statusTimer->stop();
    clearStatusLine();
}

void TUpgradeCommand::statusEntered(TCommandRow* ARow)
{
    // The status is captured now, because by the time the deferred call runs the row may already
    // have moved on.
    const TDeviceItemCtx::TStatus status = ARow->ctx()->status();
    // A change while the devices are read is not the run's, even when shown after the run began.
    const bool inRun = !m_run.empty();
    // After the call that changed it: the texts of the new status are written by then.
    QTimer::singleShot(0, this, [this, ARow, status, inRun]() {
        if (inRun) {
            if (m_options.jsonLines)
                printEvent(ARow, QStringLiteral("status"));
            else if (TDeviceItemCtx::isFinal(status))
                printSettled(ARow);
        }
        // Only a device that settles can end a wait; the check walks every row.
        if (TDeviceItemCtx::isFinal(status) && m_loop && m_done && m_done())
            m_loop->quit();
    });
}

// Clears the live line, prints "NAME  OUTCOME  PROCESS  STATE" and redraws the line. The redraw is
// skipped when the timer is not running.
void TUpgradeCommand::printSettled(TCommandRow* ARow)
{
    const TRunReport::TRow report = TRunReport::rowOf(*ARow->ctx());
    clearStatusLine();
    writeOut(QStringLiteral("%1  %2  %3  %4\n")
                 .arg(ARow->name(), TRunReport::outcome(report), report.process, report.processState));
    showStatusLine();
}

// Writes one compact JSON object per line. A check event adds the verdict text. Any other event
// adds the outcome only when the device's status is final.
void TUpgradeCommand::printEvent(TCommandRow* ARow, const QString& AEvent, const QString& AExtra)
{
    const TDeviceItemCtx* ctx = ARow->ctx();
    const TRunReport::TRow report = TRunReport::rowOf(*ctx);
    QJsonObject event{{QStringLiteral("event"), AEvent},
                      {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                      {QStringLiteral("device"), ARow->name()},
                      {QStringLiteral("name"), report.name},
                      {QStringLiteral("model"), report.model},
                      {QStringLiteral("family"), report.family},
                      {QStringLiteral("version"), QString::fromStdString(ctx->device->firmwareVersion)},
                      {QStringLiteral("status"), TDeviceItemCtx::statusName(ctx->status())},
                      {QStringLiteral("process"), report.process},
                      {QStringLiteral("processState"), report.processState}};
    if (AEvent == QLatin1String("check"))
        event.insert(QStringLiteral("verdict"), AExtra);
    else if (TDeviceItemCtx::isFinal(ctx->status()))
        event.insert(QStringLiteral("outcome"), TRunReport::outcome(report));
    writeOut(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
}

void TUpgradeCommand::showStatusLine()
{
    // Draws nothing unless stderr is a terminal without JSON lines and a phase has the timer
    // running.
    if (!m_statusLine || !m_statusTimer->isActive())
        return;
    QString line;
    // Before the run it counts rows read: any row no longer searching, or of unknown model. For
    // example, 3 of 5 such rows shows "3/5 read".
    if (m_run.empty()) {
        int read = 0;
        for (const std::unique_ptr<TCommandRow>& row : m_rows)
            read += row->ctx()->status() != TDeviceItemCtx::stSearching || row->unknownModel();
        line = QStringLiteral("%1 %2/%3 read").arg(m_phase).arg(read).arg(m_rows.size());
    } else {
        // In the run, each device of m_run falls into one bucket, tested in this order: verified
        // is done, any other final status is failed, then waiting for a slot, then uploading, and
        // everything else counts as flashing/verifying.
        int done = 0, failed = 0, uploading = 0, waiting = 0, verifying = 0;
        for (const TCommandRow* row : m_run) {
            const TDeviceItemCtx* ctx = row->ctx();
            const TDeviceItemCtx::TStatus status = ctx->status();
            if (status == TDeviceItemCtx::stVerified)
                ++done;
            else if (TDeviceItemCtx::isFinal(status))
                ++failed;
            else if (ctx->isWaitingForSlot())
                ++waiting;
            else if (status == TDeviceItemCtx::stUploading)
                ++uploading;
            else
                ++verifying;
        }
        line = QStringLiteral("done %1, failed %2, uploading %3, flashing/verifying %4, waiting %5 of %6")
                   .arg(done)
                   .arg(failed)
                   .arg(uploading)
                   .arg(verifying)
                   .arg(waiting)
                   .arg(m_run.size());
    }
    // The carriage return and ESC [K move to the start of the line and erase it, so each draw
    // overwrites the last one. No newline is written.
    writeErr(QStringLiteral("\r\033[K[%1] %2").arg(clock(m_elapsed.elapsed()), line));
    m_statusShown = true;
}

void TUpgradeCommand::clearStatusLine()
{
    if (!m_statusShown)
        return;
    writeErr(QStringLiteral("\r\033[K"));
    m_statusShown = false;
}

void TUpgradeCommand::writeReport(bool ADryRun)
{
    // No report file was asked for, so nothing is written.
    if (m_options.reportFile.isEmpty())
        return;
    // Every device read, in list order: those the run took as they ended, the others with why not.
    QList<TRunReport::TRow> rows;
    const QSet<const TCommandRow*> run(m_run.begin(), m_run.end());
    for (const std::unique_ptr<TCommandRow>& row : m_rows) {
        TRunReport::TRow report = TRunReport::rowOf(*row->ctx());
        // In a dry run no row counts as in the run. Every row then gets a not-started record with
        // the version it was read at, the process "Check" and its verdict text. In a real run,
        // rows outside m_run get the same, except that an unreadable row keeps its own state text.
        const bool inRun = !ADryRun && run.contains(row.get());
        if (!inRun) {
            report.verified = false;
            report.record = TRunRecord();
            report.record.notStarted = true;
            report.record.versionBefore = QString::fromStdString(row->ctx()->device->firmwareVersion);
            if (ADryRun)
                report.process = QStringLiteral("Check");
            if (ADryRun || row->verdict != TRunPlan::TVerdict::Unreadable)
                report.processState = TRunPlan::text(row->verdict);
        }
        rows.append(report);
    }
    QString error;
    // A failed write only prints a warning and does not change the exit code.
    if (!TRunReport::write(m_options.reportFile, rows, &error))
        writeErr(QStringLiteral("zlm-upgrade: the report could not be written to %1: %2\n")
                     .arg(m_options.reportFile, error));
    else if (!m_options.jsonLines)
        writeOut(QStringLiteral("Report: %1\n").arg(m_options.reportFile));
}

int TUpgradeCommand::finish()
{
    // Summed up as the window sums up its run: every device of the run counts.
    TRunTally tally;
    // Only devices of m_run are counted. Rows that were read but not selected do not affect
    // failed.
    for (const TCommandRow* row : m_run)
        tally.add(row->ctx()->status(), true, false);
    const unsigned failed = tally.failed();
    const int notStarted = m_rollout ? m_rollout->notStarted() : 0;
    const QString note = m_rollout ? m_rollout->note() : QString();
    writeReport(false);
    // Success needs no failed device and no device the rollout reports as not started. For
    // example, 0 failed with 3 not started still gives exitFailed.
    const int code = failed == 0 && notStarted == 0 ? exitSuccess : exitFailed;
    if (m_options.jsonLines) {
        const QJsonObject end{
            {QStringLiteral("event"), QStringLiteral("end")}, {QStringLiteral("processed"), int(m_run.size())},
            {QStringLiteral("failed"), int(failed)},          {QStringLiteral("notStarted"), notStarted},
            {QStringLiteral("interrupted"), m_interrupted},   {QStringLiteral("exitCode"), code}};
        writeOut(QString::fromUtf8(QJsonDocument(end).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    } else {
        writeOut(QStringLiteral("Processing %1 device(s)... finished, failed %2 device(s)%3 in %4\n")
                     .arg(m_run.size())
                     .arg(failed)
                     .arg(note.isEmpty() ? QString() : QStringLiteral("; ") + note)
                     .arg(clock(m_elapsed.elapsed())));
    }
    return code;
}
