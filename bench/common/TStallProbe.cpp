#include "TStallProbe.h"

#include <algorithm>
#include <chrono>

#include <time.h>

namespace {

const qint64 keptGapNs = 20 * 1000000LL;

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace

TStallProbe::TStallProbe(int AIntervalMs)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(AIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &TStallProbe::tick);
    reset();
    m_timer.start();
}

void TStallProbe::reset()
{
    m_windowStartNs = m_lastNs = steadyNs();
    m_lastCpuNs = threadCpuNs();
    m_maxGapNs = m_maxGapEndNs = 0;
    m_ticks = 0;
    m_longGaps.clear();
}

double TStallProbe::maxGapMs() const
{
    // A window that is still open counts its running gap too.
    return std::max(m_maxGapNs, steadyNs() - m_lastNs) / 1e6;
}

int TStallProbe::gapsOver(int AMs) const
{
    return int(std::count_if(m_longGaps.begin(), m_longGaps.end(),
                             [AMs](const Gap& AGap) { return AGap.lengthNs > AMs * 1000000LL; }));
}

QString TStallProbe::longest(int ACount) const
{
    std::vector<Gap> gaps = m_longGaps;
    std::sort(gaps.begin(), gaps.end(), [](const Gap& A, const Gap& B) { return A.lengthNs > B.lengthNs; });
    QStringList texts;
    for (int i = 0; i < ACount && i < int(gaps.size()); ++i)
        texts.append(QStringLiteral("%1 ms (cpu %2) at +%3 ms")
                         .arg(gaps[i].lengthNs / 1e6, 0, 'f', 1)
                         .arg(gaps[i].cpuNs / 1e6, 0, 'f', 1)
                         .arg((gaps[i].endNs - m_windowStartNs) / 1000000));
    return texts.isEmpty() ? QStringLiteral("none over 20 ms") : texts.join(QStringLiteral(", "));
}

void TStallProbe::tick()
{
    const qint64 now = steadyNs();
    const qint64 cpu = threadCpuNs();
    const qint64 gap = now - m_lastNs;
    const qint64 gapCpu = cpu - m_lastCpuNs;
    m_lastNs = now;
    m_lastCpuNs = cpu;
    ++m_ticks;
    if (gap > m_maxGapNs) {
        m_maxGapNs = gap;
        m_maxGapEndNs = now;
    }
    if (gap > keptGapNs)
        m_longGaps.push_back({gap, gapCpu, now});
}
