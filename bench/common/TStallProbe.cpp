/*
 * Measures how long the GUI thread's event loop goes without running a short precise timer. Each
 * tick appends a steady-clock and thread-CPU mark to one vector. That vector starts with the reset
 * mark and, after stop(), ends with the stop mark. Every figure is worked out on demand by turning
 * consecutive marks into gaps, optionally cut to begin at a caller's earlier mark. Nothing is
 * summarised while ticking, so each tick costs a single push_back.
 */
#include "TStallProbe.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <time.h>

namespace {

// Gaps up to this are the loop's ordinary rhythm and are not listed by longest().
const qint64 listedGapNs = 20 * 1000000LL;

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time used by the calling thread alone, so marks taken on the GUI thread separate its own
// work from time it spent waiting.
qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace

TStallProbe::TStallProbe(int AIntervalMs)
{
    // A precise timer keeps ticks near the interval, so a gap well above it reflects a busy loop
    // rather than coarse timer rounding.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(AIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &TStallProbe::tick);
    // A growing vector would copy itself inside a measured gap.
    m_samples.reserve(1 << 16);
    // The window begins at construction, since reset() starts the timer at once.
    reset();
}

void TStallProbe::reset()
{
    m_samples.clear();
    m_samples.push_back(mark());
    m_timer.start();
}

void TStallProbe::stop()
{
    // Without this check a second stop() would append another mark, which ticks() would then count
    // as a tick.
    if (!m_timer.isActive())
        return;
    m_timer.stop();
    m_samples.push_back(mark());
}

TStallProbe::TMark TStallProbe::mark() const
{
    return {steadyNs(), threadCpuNs()};
}

std::vector<TStallProbe::Gap> TStallProbe::gaps(const TMark* AFrom) const
{
    std::vector<Gap> result;
    result.reserve(m_samples.size());
    // An AFrom at or before the first sample is ignored; a later one becomes the starting point,
    // so the first gap runs from AFrom to the next sample after it.
    TMark last = AFrom && AFrom->ns > m_samples.front().ns ? *AFrom : m_samples.front();
    const auto add = [&](const TMark& ANext) {
        // Samples at or before the starting point yield no gap, which is how everything before
        // AFrom drops out.
        if (ANext.ns <= last.ns)
            return;
        result.push_back({ANext.ns - last.ns, ANext.cpuNs - last.cpuNs, ANext.ns});
        last = ANext;
    };
    for (const TMark& sample : m_samples)
        add(sample);
    // While running, the gap since the last tick is still open; closing it with the present moment
    // makes a stall in progress visible.
    if (m_timer.isActive())
        add(mark());
    return result;
}

TStallProbe::Gap TStallProbe::longestGap(const TMark* AFrom) const
{
    // With no gaps the result stays all zero, so maxGapMs, maxGapStartNs and maxGapEndNs all give
    // 0.
    Gap longest{0, 0, 0};
    for (const Gap& gap : gaps(AFrom)) {
        if (gap.lengthNs > longest.lengthNs)
            longest = gap;
    }
    return longest;
}

double TStallProbe::maxGapMs(const TMark* AFrom) const
{
    return longestGap(AFrom).lengthNs / 1e6;
}

double TStallProbe::percentileMs(double APercent, const TMark* AFrom) const
{
    std::vector<Gap> all = gaps(AFrom);
    if (all.empty())
        return 0;
    // Nearest rank: with 10 gaps, 95 gives ceil(9.5) = 10, the longest, and 50 gives rank 5, the
    // fifth shortest. The clamp turns 0 percent into rank 1 and anything over 100 into the last
    // rank.
    const auto rank = std::clamp<std::size_t>(std::size_t(std::ceil(APercent / 100.0 * all.size())), 1, all.size());
    // A partial ordering is enough because only the one rank is read afterwards.
    std::nth_element(all.begin(), all.begin() + (rank - 1), all.end(),
                     [](const Gap& A, const Gap& B) { return A.lengthNs < B.lengthNs; });
    return all[rank - 1].lengthNs / 1e6;
}

int TStallProbe::gapsOver(int AMs, const TMark* AFrom) const
{
    const std::vector<Gap> all = gaps(AFrom);
    return int(
        std::count_if(all.begin(), all.end(), [AMs](const Gap& AGap) { return AGap.lengthNs > AMs * 1000000LL; }));
}

int TStallProbe::ticks(const TMark* AFrom) const
{
    const qint64 from = AFrom ? AFrom->ns : m_samples.front().ns;
    // The first sample is the reset and the last, once stopped, the stop: neither is a tick.
    const int real = int(m_samples.size()) - 1 - (m_timer.isActive() ? 0 : 1);
    // Example: reset, three ticks and stop make five samples, so real is 3 and the range covers
    // just the three ticks. Each of those counts only if it lies after from.
    return int(std::count_if(m_samples.begin() + 1, m_samples.begin() + 1 + std::max(0, real),
                             [from](const TMark& ASample) { return ASample.ns > from; }));
}

qint64 TStallProbe::maxGapStartNs(const TMark* AFrom) const
{
    const Gap gap = longestGap(AFrom);
    return gap.endNs - gap.lengthNs;
}

qint64 TStallProbe::maxGapEndNs(const TMark* AFrom) const
{
    return longestGap(AFrom).endNs;
}

QString TStallProbe::longest(int ACount, const TMark* AFrom) const
{
    std::vector<Gap> all = gaps(AFrom);
    // Gaps of 20 ms or less are dropped, which matches the "none over 20 ms" text when nothing
    // remains.
    all.erase(std::remove_if(all.begin(), all.end(), [](const Gap& AGap) { return AGap.lengthNs <= listedGapNs; }),
              all.end());
    std::sort(all.begin(), all.end(), [](const Gap& A, const Gap& B) { return A.lengthNs > B.lengthNs; });
    QStringList texts;
    // The offset shown is counted from the reset sample in whole milliseconds, truncated by
    // integer division.
    for (int i = 0; i < ACount && i < int(all.size()); ++i)
        texts.append(QStringLiteral("%1 ms (cpu %2) at +%3 ms")
                         .arg(all[i].lengthNs / 1e6, 0, 'f', 1)
                         .arg(all[i].cpuNs / 1e6, 0, 'f', 1)
                         .arg((all[i].endNs - m_samples.front().ns) / 1000000));
    return texts.isEmpty() ? QStringLiteral("none over 20 ms") : texts.join(QStringLiteral(", "));
}

void TStallProbe::tick()
{
    // Runs on the GUI thread from the timer; the reserved capacity keeps the first 65536 samples
    // from reallocating.
    m_samples.push_back(mark());
}
