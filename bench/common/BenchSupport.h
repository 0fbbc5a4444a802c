#pragma once

// Small helpers shared by the window benchmarks.

#include "TDeviceTreeWidget.h"

#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTimer>
#include <QTreeWidgetItem>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace zlmbench {

// One field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
inline long procStatusKb(const char* AField)
{
    QFile file(QStringLiteral("/proc/self/status"));
    // A /proc file has no size: read it whole rather than trusting atEnd().
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(AField) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).simplified().split(' ').value(0).toLong();
    }
    return -1;
}

// Starts VmHWM afresh from the present VmRSS (Linux 4.0 on), so that a peak belongs to what follows.
inline bool resetPeakRss()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

inline double mb(long AKb)
{
    return AKb / 1024.0;
}

// The dotted IPv4 address AOffset places after AFirst (127.0.0.255 + 1 = 127.0.1.0).
inline QString address(const QString& AFirst, int AOffset)
{
    quint32 value = 0;
    for (const QString& part : AFirst.split(QLatin1Char('.')))
        value = (value << 8) | part.toUInt();
    value += quint32(AOffset);
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value >> 24)
        .arg((value >> 16) & 0xff)
        .arg((value >> 8) & 0xff)
        .arg(value & 0xff);
}

// Runs the event loop until AReady holds or ATimeoutMs has passed.
inline bool waitFor(const std::function<bool()>& AReady, int ATimeoutMs)
{
    if (AReady())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&]() {
        if (AReady())
            loop.quit();
    });
    check.start(2);
    QTimer::singleShot(ATimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return AReady();
}

// "Successful x198, Failed - ... x2": the rows' last process-state texts and how often each.
inline QString outcomes(const TDeviceTreeWidget* ATree)
{
    QMap<QString, int> counts;
    for (int i = 0; i < ATree->topLevelItemCount(); ++i)
        ++counts[ATree->topLevelItem(i)->text(6)];
    QStringList texts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        texts.append(QStringLiteral("%1 x%2").arg(it.key()).arg(it.value()));
    return texts.join(QStringLiteral(", "));
}

} // namespace zlmbench
