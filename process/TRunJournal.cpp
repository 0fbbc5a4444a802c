/*
 * Writes and reads per-run journals as one JSON object per line. create() starts a new file with a
 * header line and takes an exclusive lock on it. reopen() first checks an unfinished file with
 * read(), then locks it for appending. Each record method adds one line through append(), which
 * flushes the line at once and forces it to the disk at most once per interval; the header, upload
 * and end lines are synced immediately. finish() and abandon() write an "end" line and close the
 * file, after which append() does nothing. The static readers list journals by name, parse them
 * while ignoring a torn last line, find the newest unfinished unlocked run, gather one device's
 * history and check whether the run's image changed.
 */
#include "TRunJournal.h"

#include "TDeviceItemCtx.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QRandomGenerator>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// journals() lists only names with the "run-" prefix and this suffix, and create() builds every
// new file name that way.
const QString fileSuffix = QStringLiteral(".jsonl");

// How often, at most, the lines written so far are forced to the disk: each line reaches the
// system at once (a crash of the program loses nothing), a power cut loses at most this much.
constexpr qint64 syncIntervalMs = 1000;

// Every journal time is UTC in ISO form with milliseconds, and read() parses it back with the same
// format.
QString isoTime(const QDateTime& ATime)
{
    return ATime.toUTC().toString(Qt::ISODateWithMs);
}

// Counts milliseconds since the first call, when the static clock starts. The first append()
// therefore sees about 0, and with m_lastSync at 0 it does not sync until a second has passed.
qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// Whether the journal's last whole line is its run's end; a journal is only ever appended to.
bool lastLineEnds(const QString& APath)
{
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only the last 4096 bytes are read, and a shorter file is read from its start. When the last
    // line is longer than that, mid(0) keeps a partial line that fails to parse, so the result is
    // false and unfinished() falls back to reading the whole file.
    constexpr qint64 tail = 4096;
    file.seek(std::max<qint64>(0, file.size() - tail));
    QByteArray data = file.read(tail);
    // A torn last line is no end.
    if (!data.endsWith('\n'))
        return false;
    // Dropping the final newline lets lastIndexOf find the break before the last line. In a
    // one-line file it returns -1, and mid(0) keeps that whole line.
    data.chop(1);
    const QByteArray last = data.mid(data.lastIndexOf('\n') + 1);
    // A line that does not parse gives an empty object, and so false.
    return QJsonDocument::fromJson(last).object().value(QStringLiteral("event")).toString() == QLatin1String("end");
}

} // namespace

// Replaces the device list instead of adding to it, with names built by deviceName() in the order
// given.
void TRunJournal::THeader::takeRun(const TDeviceItemCtx::TRunInputs& AInputs, const QList<TDeviceItemCtx*>& ADevices)
{
    file = AInputs.fileName;
    sha256 = AInputs.sha256;
    version = AInputs.version;
    setup = AInputs.setup;
    uploadUrl = AInputs.uploadUrl;
    devices.clear();
    for (const TDeviceItemCtx* ctx : ADevices)
        devices << deviceName(*ctx);
}

TRunJournal::TRunJournal() = default;

// A journal destroyed without finish() or abandon() still has the lines written since the last
// periodic sync forced to the disk.
TRunJournal::~TRunJournal()
{
    if (m_file.isOpen())
        ::fdatasync(m_file.handle());
}

QString TRunJournal::directory(const QString& ADataDir)
{
    return ADataDir + QDir::separator() + QStringLiteral("journal");
}

QString TRunJournal::deviceName(const TDeviceItemCtx& ACtx)
{
    // A device at "host" on port 8080 becomes "host:8080"; history() splits it again at the last
    // colon.
    return QString::fromStdString(ACtx.device->address) + QLatin1Char(':') + QString::number(ACtx.device->httpPort);
}

bool TRunJournal::lock()
{
    // Non-blocking, so it fails at once when another open descriptor holds the lock; reopen() and
    // unfinished() rely on this to detect a run still going on.
    return ::flock(m_file.handle(), LOCK_EX | LOCK_NB) == 0;
}

bool TRunJournal::create(const QString& ADirectory, THeader AHeader, QString* AError)
{
    // mkpath also succeeds when the folder already exists, so the chmod below applies either way.
    QDir().mkpath(ADirectory);
    // Its devices' addresses and the run's history are the owner's business only.
    ::chmod(QFile::encodeName(ADirectory).constData(), 0700);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A runId given by the caller is kept. Otherwise it is the UTC start time plus four hex
    // digits: bounded(0x10000) gives 0 to 65535, so 42 becomes "2a" and then "002a".
    if (AHeader.runId.isEmpty())
        AHeader.runId =
            // To the millisecond: runs one right after the other keep their order by name.
            now.toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'-")) +
            QString::number(QRandomGenerator::global()->bounded(0x10000), 16).rightJustified(4, QLatin1Char('0'));
    AHeader.started = now;
    // A runId R gives "<dir>/run-R.jsonl", which journals() finds by its prefix and suffix.
    const QString path = ADirectory + QDir::separator() + QStringLiteral("run-") + AHeader.runId + fileSuffix;
    // O_EXCL makes the open fail if the name already exists, so two runs never share a file.
    // O_APPEND puts every write at the end, and 0600 keeps the file owner-only.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    // QFile takes over the descriptor and closes it itself; the descriptor is closed here only
    // when that hand-over fails.
    if (fd < 0 || !m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        if (AError)
            *AError = QStringLiteral("the run journal %1 cannot be written: %2")
                          .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_path = path;
    // The lock lasts while the descriptor stays open, and it marks the run as live for
    // unfinished() and reopen().
    lock();
    m_runId = AHeader.runId;
    QJsonObject header{{QStringLiteral("event"), QStringLiteral("run")},
                       {QStringLiteral("run"), AHeader.runId},
                       {QStringLiteral("time"), isoTime(now)},
                       {QStringLiteral("face"), AHeader.face},
                       {QStringLiteral("file"), AHeader.file},
                       {QStringLiteral("sha256"), AHeader.sha256},
                       {QStringLiteral("version"), AHeader.version},
                       {QStringLiteral("mode"), AHeader.setup ? QStringLiteral("setup") : QStringLiteral("firmware")},
                       {QStringLiteral("uploadUrl"), AHeader.uploadUrl},
                       {QStringLiteral("family"), AHeader.family},
                       {QStringLiteral("canary"), AHeader.canary},
                       {QStringLiteral("haltAfter"), AHeader.haltAfter},
                       {QStringLiteral("listFile"), AHeader.listFile},
                       {QStringLiteral("devices"), QJsonArray::fromStringList(AHeader.devices)}};
    // Synced at once rather than after the interval, so the line read() needs to accept the file
    // reaches the disk before any device line.
    append(header);
    ::fdatasync(m_file.handle());
    return true;
}

bool TRunJournal::reopen(const QString& APath, QString* AError)
{
    // Reading first refuses a file without a header line and provides the run's id.
    const std::optional<TContent> content = read(APath, AError);
    if (!content)
        return false;
    // No O_CREAT is given, so only an existing journal can be reopened.
    const int fd = ::open(QFile::encodeName(APath).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || !m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        if (AError)
            *AError = QStringLiteral("the run journal %1 cannot be written").arg(APath);
        return false;
    }
    m_path = APath;
    // If a live program holds the lock, the descriptor is closed and the run is left to that
    // program.
    if (!lock()) {
        m_file.close();
        if (AError)
            *AError = QStringLiteral("the run of %1 is still going on in another program").arg(APath);
        return false;
    }
    m_runId = content->header.runId;
    // A torn last line must not swallow the next one.
    QFile check(APath);
    // When the file ends mid-line, a newline is added. The torn fragment then reads as a whole
    // line, fails to parse and is skipped by read() for having no event. Without it, read() would
    // stop at the fragment and lose every later line.
    if (check.open(QIODevice::ReadOnly) && check.size() > 0 && check.seek(check.size() - 1) && check.read(1) != "\n")
        m_file.write("\n");
    return true;
}

void TRunJournal::append(const QJsonObject& ALine)
{
    // Lines written after finish(), after abandon() or after a failed create() are dropped
    // silently.
    if (!m_file.isOpen())
        return;
    m_file.write(QJsonDocument(ALine).toJson(QJsonDocument::Compact) + '\n');
    // Out of the program's buffers at once: a crash of the program loses nothing written so far.
    m_file.flush();
    const qint64 now = monotonicMs();
    if (now - m_lastSync >= syncIntervalMs) {
        ::fdatasync(m_file.handle());
        m_lastSync = now;
    }
}

QJsonObject TRunJournal::deviceLine(const QString& AEvent, const TDeviceItemCtx& ACtx) const
{
    // Every device line carries the device's reported firmware version, and resumePlan() takes the
    // version of a verified device from its last status line.
    return {{QStringLiteral("event"), AEvent},
            {QStringLiteral("run"), m_runId},
            {QStringLiteral("time"), isoTime(QDateTime::currentDateTimeUtc())},
            {QStringLiteral("device"), deviceName(ACtx)},
            {QStringLiteral("state"), TDeviceItemCtx::statusName(ACtx.status())},
            {QStringLiteral("version"), QString::fromStdString(ACtx.device->firmwareVersion)}};
}

void TRunJournal::recordStatus(const TDeviceItemCtx& ACtx)
{
    QJsonObject line = deviceLine(QStringLiteral("status"), ACtx);
    line.insert(QStringLiteral("process"), ACtx.processStep());
    line.insert(QStringLiteral("processState"), ACtx.processState());
    append(line);
}

void TRunJournal::recordUpload(const TDeviceItemCtx& ACtx)
{
    append(deviceLine(QStringLiteral("upload"), ACtx));
    // This line decides whether a resumed run reads the device back first: it is on the disk
    // before the upload goes out.
    ::fdatasync(m_file.handle());
}

// Marks where a resumed run began appending. read() keeps it as an entry with no device, which
// history() then skips.
void TRunJournal::recordResume()
{
    append({{QStringLiteral("event"), QStringLiteral("resume")},
            {QStringLiteral("run"), m_runId},
            {QStringLiteral("time"), isoTime(QDateTime::currentDateTimeUtc())}});
}

void TRunJournal::finish(int AProcessed, int AFailed, int ANotStarted)
{
    // Any "end" line, from here or from abandon(), makes read() report the journal as ended and
    // makes lastLineEnds() true.
    append({{QStringLiteral("event"), QStringLiteral("end")},
            {QStringLiteral("run"), m_runId},
            {QStringLiteral("time"), isoTime(QDateTime::currentDateTimeUtc())},
            {QStringLiteral("processed"), AProcessed},
            {QStringLiteral("failed"), AFailed},
            {QStringLiteral("notStarted"), ANotStarted}});
    ::fdatasync(m_file.handle());
    m_file.close();
}

void TRunJournal::abandon()
{
    // Written without counts. The abandoned flag tells it apart from a real end, but read() treats
    // both as ended, so unfinished() stops offering this run.
    append({{QStringLiteral("event"), QStringLiteral("end")},
            {QStringLiteral("run"), m_runId},
            {QStringLiteral("time"), isoTime(QDateTime::currentDateTimeUtc())},
            {QStringLiteral("abandoned"), true}});
    ::fdatasync(m_file.handle());
    m_file.close();
}

QStringList TRunJournal::journals(const QString& ADirectory)
{
    QStringList paths;
    // The names begin with the run's start time: name order is time order.
    const QStringList names =
        QDir(ADirectory).entryList({QStringLiteral("run-*") + fileSuffix}, QDir::Files, QDir::Name);
    for (const QString& name : names)
        paths << ADirectory + QDir::separator() + name;
    return paths;
}

std::optional<TRunJournal::TContent> TRunJournal::read(const QString& APath, QString* AError)
{
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly)) {
        if (AError)
            *AError = QStringLiteral("the run journal %1 cannot be read: %2").arg(APath, file.errorString());
        return std::nullopt;
    }
    TContent content;
    content.path = APath;
    bool haveHeader = false;
    // Each line is parsed on its own; a line that is not valid JSON gives an empty object and is
    // skipped for having no event.
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A line without its end is the one a crash tore: it never counts.
        if (!line.endsWith('\n'))
            break;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString event = object.value(QStringLiteral("event")).toString();
        // A header line fills content.header; if a file had several, the last one read would win.
        if (event == QLatin1String("run")) {
            THeader& header = content.header;
            header.runId = object.value(QStringLiteral("run")).toString();
            header.started = QDateTime::fromString(object.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
            header.face = object.value(QStringLiteral("face")).toString();
            header.file = object.value(QStringLiteral("file")).toString();
            header.sha256 = object.value(QStringLiteral("sha256")).toString();
            header.version = object.value(QStringLiteral("version")).toString();
            header.setup = object.value(QStringLiteral("mode")).toString() == QLatin1String("setup");
            header.uploadUrl = object.value(QStringLiteral("uploadUrl")).toString();
            // A missing number reads as 0.
            header.family = object.value(QStringLiteral("family")).toInt();
            header.canary = object.value(QStringLiteral("canary")).toInt();
            header.haltAfter = object.value(QStringLiteral("haltAfter")).toInt();
            header.listFile = object.value(QStringLiteral("listFile")).toString();
            for (const QJsonValue& device : object.value(QStringLiteral("devices")).toArray())
                header.devices << device.toString();
            haveHeader = true;
            continue;
        }
        if (event.isEmpty())
            continue;
        // An end line sets ended and is also kept as an entry.
        if (event == QLatin1String("end"))
            content.ended = true;
        TEntry entry;
        entry.runId = object.value(QStringLiteral("run")).toString();
        entry.time = QDateTime::fromString(object.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        entry.device = object.value(QStringLiteral("device")).toString();
        entry.event = event;
        entry.state = object.value(QStringLiteral("state")).toString();
        entry.process = object.value(QStringLiteral("process")).toString();
        entry.processState = object.value(QStringLiteral("processState")).toString();
        entry.version = object.value(QStringLiteral("version")).toString();
        content.entries.append(entry);
    }
    // Lines alone do not make a journal: a file without a "run" line is refused.
    if (!haveHeader) {
        if (AError)
            *AError = QStringLiteral("%1 is not a run journal").arg(APath);
        return std::nullopt;
    }
    return content;
}

QString TRunJournal::unfinished(const QString& ADirectory)
{
    const QStringList all = journals(ADirectory);
    // A run that ended later, or one going on now, does not hide one cut off before it.
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        // Most journals ended: their last line tells, without reading runs of thousands of devices.
        if (lastLineEnds(*it))
            continue;
        // Reached only when the tail check fails, for example because the last line is torn or
        // longer than 4096 bytes.
        const std::optional<TContent> content = read(*it);
        if (!content || content->ended)
            continue;
        // A run still going on holds its journal locked.
        const int fd = ::open(QFile::encodeName(*it).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // flock locks belong to the open file description, so this fresh descriptor conflicts even
        // with a lock held by this same program. Closing it releases the probe lock at once.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free)
            return *it;
    }
    return QString();
}

QList<TRunJournal::TEntry> TRunJournal::history(const QString& ADirectory, const QString& AHost, int APort)
{
    QList<TEntry> entries;
    // Journals are read oldest first and their lines in file order, and the result keeps that
    // order.
    for (const QString& path : journals(ADirectory)) {
        const std::optional<TContent> content = read(path);
        if (!content)
            continue;
        for (const TEntry& entry : content->entries) {
            // Splitting at the last colon keeps the host whole: for "host:8080" the host is "host"
            // and the port 8080. Resume and end entries have no device and are skipped.
            const qsizetype colon = entry.device.lastIndexOf(QLatin1Char(':'));
            if (entry.device.isEmpty() || entry.device.left(colon).compare(AHost, Qt::CaseInsensitive) != 0 ||
                (APort != 0 && entry.device.mid(colon + 1).toInt() != APort))
                continue;
            entries.append(entry);
        }
    }
    return entries;
}

QString TRunJournal::imageChange(const THeader& AHeader)
{
    // The devices that already have the image got exactly this file: the rest must get it too.
    QFile image(AHeader.file);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the whole file through the device. A file that cannot be opened or read gives
    // the message with its error text.
    if (!image.open(QIODevice::ReadOnly) || !hash.addData(&image))
        return QStringLiteral("The run %1 sent %2, which cannot be read now (%3): it cannot be resumed.")
            .arg(AHeader.runId, AHeader.file, image.errorString());
    const QString sha256 = QString::fromLatin1(hash.result().toHex());
    // Both hashes go into the message so the user can see the file changed.
    if (sha256 != AHeader.sha256)
        return QStringLiteral("%1 has changed since the run %2 began (SHA-256 %3, then %4): it cannot be resumed; "
                              "start a new run.")
            .arg(AHeader.file, AHeader.runId, sha256, AHeader.sha256);
    return QString();
}

std::optional<int> TRunJournal::statusOf(const TEntry& AEntry)
{
    // Only status lines carry a state, and the empty check also keeps key[2] below within range.
    if (AEntry.event != QLatin1String("status") || AEntry.state.isEmpty())
        return std::nullopt;
    // The key is the enum's name, "st" plus the state with its first letter raised, so "verified"
    // becomes "stVerified".
    QByteArray key = "st" + AEntry.state.toLatin1();
    key[2] = char(QChar::toUpper(uint(key.at(2))));
    bool known = false;
    // keyToValue finds names only because TStatus is registered with Qt's meta-object system. An
    // unknown name sets known to false and gives nullopt.
    const int value = QMetaEnum::fromType<TDeviceItemCtx::TStatus>().keyToValue(key.constData(), &known);
    return known ? std::optional<int>(value) : std::nullopt;
}
