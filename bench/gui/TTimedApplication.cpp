/*
 * Times each event that QApplication::notify delivers on the GUI thread. Every delivery's start,
 * length, event type and receiver class go into one preallocated vector. That record becomes text
 * either as the slowest single deliveries, or as the deliveries overlapping a time window, grouped
 * by type and receiver. Start times are steady-clock nanoseconds, the same base TStallProbe's
 * marks use, so a stall's start and end can be passed to between().
 */
#include "TTimedApplication.h"

#include <QMap>
#include <QMetaEnum>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace {

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TTimedApplication::TTimedApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // About a million entries are reserved so the push_back inside notify rarely reallocates
    // during a measured run.
    m_deliveries.reserve(1 << 20);
}

bool TTimedApplication::notify(QObject* AReceiver, QEvent* AEvent)
{
    // Only the GUI thread's loop is watched; the network threads deliver through here too.
    if (m_depth > 0 || QThread::currentThread() != thread())
        return QApplication::notify(AReceiver, AEvent);
    // Taken before delivery: the receiver may not survive it.
    const QEvent::Type type = AEvent->type();
    const char* className = AReceiver->metaObject()->className();
    // Deliveries nested inside this one pass straight through the depth check, so their time is
    // counted within this delivery rather than listed separately.
    ++m_depth;
    const qint64 start = steadyNs();
    const bool result = QApplication::notify(AReceiver, AEvent);
    const qint64 length = steadyNs() - start;
    --m_depth;
    // Recorded after delivery, so entries appear in order of completion, not of start.
    m_deliveries.push_back({start, length, type, className});
    return result;
}

QString TTimedApplication::describe(const Delivery& ADelivery)
{
    // Types outside the QEvent::Type enum, such as user-defined events, have no key and show as
    // "event".
    const char* typeName = QMetaEnum::fromType<QEvent::Type>().valueToKey(ADelivery.type);
    return QStringLiteral("%1 to %2")
        .arg(QLatin1String(typeName ? typeName : "event"), QLatin1String(ADelivery.className));
}

QString TTimedApplication::longest(int ACount) const
{
    std::vector<Delivery> sorted = m_deliveries;
    // When there are fewer deliveries than ACount, all of them are listed; only the first count
    // are put in order, longest first.
    const int count = std::min<int>(ACount, int(sorted.size()));
    std::partial_sort(sorted.begin(), sorted.begin() + count, sorted.end(),
                      [](const Delivery& A, const Delivery& B) { return A.lengthNs > B.lengthNs; });
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts.append(QStringLiteral("%1 ms %2").arg(sorted[i].lengthNs / 1e6, 0, 'f', 1).arg(describe(sorted[i])));
    return texts.join(QStringLiteral(", "));
}

QString TTimedApplication::between(qint64 AFromNs, qint64 AToNs, int ACount) const
{
    QMap<QString, QPair<int, qint64>> groups;
    int deliveries = 0;
    qint64 total = 0;
    for (const Delivery& delivery : m_deliveries) {
        // Keeps every delivery that overlaps the window at all, including one that only touches an
        // edge.
        if (delivery.startNs + delivery.lengthNs < AFromNs || delivery.startNs > AToNs)
            continue;
        // Grouping by the described text merges deliveries of the same event type to the same
        // class, whichever receiver object got them.
        auto& group = groups[describe(delivery)];
        ++group.first;
        group.second += delivery.lengthNs;
        ++deliveries;
        total += delivery.lengthNs;
    }
    QList<QPair<qint64, QString>> ranked;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        ranked.append({it.value().second, QStringLiteral("%1 x %2 %3 ms")
                                              .arg(it.value().first)
                                              .arg(it.key())
                                              .arg(it.value().second / 1e6, 0, 'f', 1)});
    // Groups are ranked by total time, so many short deliveries can outrank a single long one.
    std::sort(ranked.begin(), ranked.end(), [](const auto& A, const auto& B) { return A.first > B.first; });
    QStringList texts;
    for (int i = 0; i < ACount && i < ranked.size(); ++i)
        texts.append(ranked.at(i).second);
    // The heading counts every overlapping delivery, not just those in the ACount groups listed.
    return QStringLiteral("%1 deliveries, %2 ms: ").arg(deliveries).arg(total / 1e6, 0, 'f', 1) +
           texts.join(QStringLiteral(", "));
}
