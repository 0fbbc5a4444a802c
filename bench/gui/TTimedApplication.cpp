#include "TTimedApplication.h"

#include <QEvent>
#include <QMetaEnum>
#include <QThread>

#include <algorithm>

namespace {

const qint64 keptDeliveryNs = 10 * 1000000LL;

} // namespace

TTimedApplication::TTimedApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    m_clock.start();
}

bool TTimedApplication::notify(QObject* AReceiver, QEvent* AEvent)
{
    // Only the GUI thread's loop is watched; the network threads deliver through here too.
    if (m_depth > 0 || QThread::currentThread() != thread())
        return QApplication::notify(AReceiver, AEvent);
    // Names are taken before delivery: the receiver may not survive it.
    const QEvent::Type type = AEvent->type();
    const char* className = AReceiver->metaObject()->className();
    ++m_depth;
    const qint64 start = m_clock.nsecsElapsed();
    const bool result = QApplication::notify(AReceiver, AEvent);
    const qint64 length = m_clock.nsecsElapsed() - start;
    --m_depth;
    if (length > keptDeliveryNs) {
        const char* typeName = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
        m_slow.push_back(
            {length,
             QStringLiteral("%1 to %2").arg(QLatin1String(typeName ? typeName : "event"), QLatin1String(className))});
    }
    return result;
}

QString TTimedApplication::longest(int ACount) const
{
    std::vector<Delivery> slow = m_slow;
    std::sort(slow.begin(), slow.end(), [](const Delivery& A, const Delivery& B) { return A.lengthNs > B.lengthNs; });
    QStringList texts;
    for (int i = 0; i < ACount && i < int(slow.size()); ++i)
        texts.append(QStringLiteral("%1 ms %2").arg(slow[i].lengthNs / 1e6, 0, 'f', 1).arg(slow[i].what));
    return texts.isEmpty() ? QStringLiteral("none over 10 ms") : texts.join(QStringLiteral(", "));
}
