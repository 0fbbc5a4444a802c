/*
 * Parses zlm-upgrade's command line into the option fields and rejects bad input before any device
 * is touched. parse registers every option with QCommandLineParser, settles --help and the history
 * subcommand first, refuses repeated single-value options and copies the values into the members.
 * It then takes either the resume path or the fresh-run path, and both end in checkRunOptions,
 * which checks --uploads-at-once and --report. Every rejection writes a message naming the option
 * into *AError and returns false.
 */
#include "TUpgradeOptions.h"

#include "TGlobalData.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace {

// Checks existence first so that a missing path gets a different message from a directory or an
// unreadable file, for example "the device list hosts.txt does not exist". AError is written
// without a null check, so callers must pass a valid pointer.
bool readableFile(const QString& APath, const QString& AWhat, QString* AError)
{
    const QFileInfo info(APath);
    if (!info.exists()) {
        *AError = QStringLiteral("%1 %2 does not exist").arg(AWhat, APath);
        return false;
    }
    if (!info.isFile() || !info.isReadable()) {
        *AError = QStringLiteral("%1 %2 cannot be read").arg(AWhat, APath);
        return false;
    }
    return true;
}

// Judged by suffix alone and without regard to case, so "Setup.XML" counts and the file's content
// is never looked at. The fresh-run checks use it both ways: a firmware image must not match and a
// setup file must.
bool isConfiguration(const QString& APath)
{
    return APath.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive);
}

} // namespace

// Every option is registered in parse with an empty description, so the parser cannot describe
// them. An option added there must also be described here by hand.
QString TUpgradeOptions::helpText()
{
    return QStringLiteral(
        "Usage: zlm-upgrade [options]\n"
        "Upgrades the firmware of many devices, or sends them a configuration, without a window.\n"
        "\n"
        "Devices:\n"
        "  --list FILE            devices of a device list file (one address per line; credentials\n"
        "                         come from this file only)\n"
        "  --search               devices that answer a UDP search\n"
        "  --device ADDRESS       only this device (ADDRESS or ADDRESS:PORT; repeatable); without\n"
        "                         --list or --search, the devices to read\n"
        "Selection:\n"
        "  --family NAME|MODEL    the family to upgrade, as the catalogue names it or its model number\n"
        "  --older-than VERSION   only devices whose firmware is older than VERSION\n"
        "What to send (one of):\n"
        "  --firmware FILE --version VERSION   a firmware image, and the version each device must report\n"
        "  --setup FILE           a configuration file (.xml)\n"
        "  --download             the family's latest firmware from the firmware storage\n"
        "Run:\n"
        "  --canary N             first run on the first N selected devices; the rest only if all succeed\n"
        "  --halt-after F         start no new upload once F devices have failed\n"
        "  --resume               go on with the last run, which did not end (the program was killed)\n"
        "  --retry-failed REPORT  only the devices that failed in that report (.csv or .json)\n"
        "  --uploads-at-once N    uploads in flight at once (1-256; default: the program's setting)\n"
        "  --report FILE          write a report of every device (.csv or .json)\n"
        "  --dry-run              read the devices and tell what a run would do; nothing is sent\n"
        "  --yes                  do not ask before sending (needed when not on a terminal)\n"
        "  --json-lines           one JSON object per device event on standard output\n"
        "  --help                 this text\n"
        "\n"
        "zlm-upgrade history ADDRESS   every journal entry of a device (ADDRESS or ADDRESS:PORT), oldest first\n"
        "\n"
        "Exit codes: 0 every selected device succeeded, 1 at least one failed (or the run was\n"
        "interrupted or not confirmed), 2 usage or bad input, 3 nothing matched the selection.\n");
}

bool TUpgradeOptions::parse(const QStringList& AArguments, QString* AError)
{
    QCommandLineParser parser;
    // With this mode a single dash is read as a long option, so "-list FILE" means "--list FILE"
    // rather than the letters l, i, s and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption listOption(QStringLiteral("list"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption searchOption(QStringLiteral("search"));
    const QCommandLineOption familyOption(QStringLiteral("family"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption olderOption(QStringLiteral("older-than"), QString(), QStringLiteral("VERSION"));
    const QCommandLineOption deviceOption(QStringLiteral("device"), QString(), QStringLiteral("ADDRESS"));
    const QCommandLineOption firmwareOption(QStringLiteral("firmware"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption versionOption(QStringLiteral("version"), QString(), QStringLiteral("VERSION"));
    const QCommandLineOption setupOption(QStringLiteral("setup"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption downloadOption(QStringLiteral("download"));
    const QCommandLineOption uploadsOption(QStringLiteral("uploads-at-once"), QString(), QStringLiteral("N"));
    const QCommandLineOption reportOption(QStringLiteral("report"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption dryRunOption(QStringLiteral("dry-run"));
    const QCommandLineOption yesOption(QStringLiteral("yes"));
    const QCommandLineOption jsonLinesOption(QStringLiteral("json-lines"));
    const QCommandLineOption canaryOption(QStringLiteral("canary"), QString(), QStringLiteral("N"));
    const QCommandLineOption haltOption(QStringLiteral("halt-after"), QString(), QStringLiteral("F"));
    const QCommandLineOption resumeOption(QStringLiteral("resume"));
    const QCommandLineOption retryOption(QStringLiteral("retry-failed"), QString(), QStringLiteral("REPORT"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("help"), QStringLiteral("h")});
    parser.addOptions({listOption, searchOption, familyOption, olderOption, deviceOption, firmwareOption, versionOption,
                       setupOption, downloadOption, uploadsOption, reportOption, dryRunOption, yesOption,
                       jsonLinesOption, canaryOption, haltOption, resumeOption, retryOption, helpOption});
    // Fails on an unknown option or an option missing its value, and the parser's own message is
    // passed on.
    if (!parser.parse(AArguments)) {
        *AError = parser.errorText();
        return false;
    }
    // Help returns before every other check, so "--help" with no --family still succeeds.
    help = parser.isSet(helpOption);
    if (help)
        return true;
    const QStringList positional = parser.positionalArguments();
    // "history ADDRESS" is a subcommand. It returns before any other option is checked or copied,
    // so only historyOf is assigned on this path.
    if (!positional.isEmpty() && positional.first() == QLatin1String("history")) {
        if (positional.size() != 2) {
            *AError = QStringLiteral("history takes one device: zlm-upgrade history ADDRESS");
            return false;
        }
        historyOf = positional.at(1);
        return true;
    }
    // Any positional argument other than the history subcommand is rejected. Only the first one is
    // named in the message.
    if (!positional.isEmpty()) {
        *AError = QStringLiteral("unexpected argument %1").arg(positional.first());
        return false;
    }
    // A repeated single-value option is a mistake, not a choice of the last one.
    for (const QCommandLineOption* single : {&listOption, &familyOption, &olderOption, &firmwareOption, &versionOption,
                                             &setupOption, &uploadsOption, &reportOption}) {
        // values() returns every occurrence, so "--family A --family B" fails here instead of
        // quietly taking B. --device is left out of the loop because it is meant to repeat.
        if (parser.values(*single).size() > 1) {
            *AError = QStringLiteral("--%1 is given more than once").arg(single->names().first());
            return false;
        }
    }

    listFile = parser.value(listOption);
    search = parser.isSet(searchOption);
    family = parser.value(familyOption);
    olderThan = parser.value(olderOption);
    devices = parser.values(deviceOption);
    firmwareFile = parser.value(firmwareOption);
    version = parser.value(versionOption);
    setupFile = parser.value(setupOption);
    download = parser.isSet(downloadOption);
    reportFile = parser.value(reportOption);
    dryRun = parser.isSet(dryRunOption);
    yes = parser.isSet(yesOption);
    jsonLines = parser.isSet(jsonLinesOption);
    resume = parser.isSet(resumeOption);
    retryFailedReport = parser.value(retryOption);
    // --canary and --halt-after share one check through pairs of an option and a pointer to its
    // member. An option that is not given leaves its member as it was. For example, "--canary two"
    // fails toInt, and "--canary 0" fails the lower bound.
    for (const auto& [option, value] : {std::pair{&canaryOption, &canary}, std::pair{&haltOption, &haltAfter}}) {
        if (!parser.isSet(*option))
            continue;
        bool number = false;
        *value = parser.value(*option).toInt(&number);
        if (!number || *value < 1) {
            *AError = QStringLiteral("--%1 takes a number of devices of 1 or more, not %2")
                          .arg(option->names().first(), parser.value(*option));
            return false;
        }
    }
    // The resume path returns before the device-source, family and send checks, because those come
    // from the interrupted run. Only --list, --uploads-at-once, --report, --yes and --json-lines
    // may be combined with it, and --dry-run is refused as well.
    if (resume) {
        // The interrupted run says what it sends, to which devices and how; the list file only
        // lends its credentials.
        for (const QCommandLineOption* fixed :
             {&searchOption, &familyOption, &olderOption, &deviceOption, &firmwareOption, &versionOption, &setupOption,
              &downloadOption, &canaryOption, &haltOption, &retryOption, &dryRunOption}) {
            if (parser.isSet(*fixed)) {
                *AError = QStringLiteral("--resume goes on with the interrupted run as it was: --%1 cannot change it")
                              .arg(fixed->names().first());
                return false;
            }
        }
        if (!listFile.isEmpty() && !readableFile(listFile, QStringLiteral("the device list"), AError))
            return false;
        return checkRunOptions(parser.isSet(uploadsOption) ? parser.value(uploadsOption) : QString(), AError);
    }
    // A retry report is checked here, before the no-devices test, because it is a device source on
    // its own.
    if (!retryFailedReport.isEmpty() && !readableFile(retryFailedReport, QStringLiteral("the report"), AError))
        return false;

    if (listFile.isEmpty() && !search && devices.isEmpty() && retryFailedReport.isEmpty()) {
        *AError = QStringLiteral("no devices: give --list FILE, --search or --device ADDRESS");
        return false;
    }
    // Checked only after the no-devices test, so a run with no sources at all reports that first
    // rather than a file error.
    if (!listFile.isEmpty() && !readableFile(listFile, QStringLiteral("the device list"), AError))
        return false;
    if (family.isEmpty()) {
        *AError = QStringLiteral("--family is required: a run sends one family's image to that family's devices");
        return false;
    }

    // Each source counts as 0 or 1, so "--firmware a.bin --download" gives 2 and is refused.
    const int sources = int(!firmwareFile.isEmpty()) + int(!setupFile.isEmpty()) + int(download);
    if (sources > 1) {
        *AError = QStringLiteral("give only one of --firmware, --setup and --download");
        return false;
    }
    // A dry run may name no source because it only reads the devices. With any other run, a
    // missing source is an error.
    if (sources == 0 && !dryRun) {
        *AError = QStringLiteral("nothing to send: give --firmware FILE --version VERSION, --setup FILE or "
                                 "--download");
        return false;
    }
    // The firmware image must be readable, must not be an .xml file, and must come with --version.
    // Going the other way, --version without --firmware is refused, and the message says why when
    // --download was given.
    if (!firmwareFile.isEmpty()) {
        if (!readableFile(firmwareFile, QStringLiteral("the firmware image"), AError))
            return false;
        if (isConfiguration(firmwareFile)) {
            *AError = QStringLiteral("%1 is a configuration file: send it with --setup").arg(firmwareFile);
            return false;
        }
        if (version.isEmpty()) {
            *AError = QStringLiteral("--version is required with --firmware: each device is checked for it after "
                                     "the upgrade");
            return false;
        }
    } else if (!version.isEmpty()) {
        *AError = download ? QStringLiteral("--version goes with --firmware: --download takes the storage's version")
                           : QStringLiteral("--version goes with --firmware");
        return false;
    }
    // A setup file must be readable and end in .xml, the reverse of the firmware check above.
    if (!setupFile.isEmpty()) {
        if (!readableFile(setupFile, QStringLiteral("the configuration file"), AError))
            return false;
        if (!isConfiguration(setupFile)) {
            *AError =
                QStringLiteral("%1 is not a configuration file (.xml): send an image with --firmware").arg(setupFile);
            return false;
        }
    }

    // Passes a null string when --uploads-at-once is absent, so checkRunOptions can tell "not
    // given" apart from an empty value.
    return checkRunOptions(parser.isSet(uploadsOption) ? parser.value(uploadsOption) : QString(), AError);
}

// Shared by the resume and fresh-run paths.
bool TUpgradeOptions::checkRunOptions(const QString& AUploadsAtOnce, QString* AError)
{
    // isNull, not isEmpty, is the test. "--uploads-at-once ''" is empty but not null, so it
    // reaches toInt, fails, and is reported instead of being treated as absent.
    if (!AUploadsAtOnce.isNull()) {
        bool number = false;
        uploadsAtOnce = AUploadsAtOnce.toInt(&number);
        // The upper bound comes from TGlobalData::maxUploadsAtOnce and the lower bound is 1. A
        // value is stored in uploadsAtOnce before it is checked, so a rejected value stays in the
        // member.
        if (!number || uploadsAtOnce < 1 || uploadsAtOnce > TGlobalData::maxUploadsAtOnce) {
            *AError = QStringLiteral("--uploads-at-once takes a number from 1 to %1, not %2")
                          .arg(TGlobalData::maxUploadsAtOnce)
                          .arg(AUploadsAtOnce);
            return false;
        }
    }
    if (!reportFile.isEmpty()) {
        const QFileInfo report(reportFile);
        // The suffix is lowercased, so "out/REPORT.CSV" is accepted. The format is chosen from the
        // suffix only.
        const QString suffix = report.suffix().toLower();
        if (suffix != QLatin1String("csv") && suffix != QLatin1String("json")) {
            *AError = QStringLiteral("the report %1 must end in .csv or .json").arg(reportFile);
            return false;
        }
        // Only the folder that will hold the report is tested: it must exist and be writable. The
        // report file itself is neither created nor checked here.
        const QFileInfo folder(report.absolutePath());
        if (!folder.isDir() || !folder.isWritable()) {
            *AError = QStringLiteral("the report cannot be written to %1").arg(report.absolutePath());
            return false;
        }
    }
    return true;
}
