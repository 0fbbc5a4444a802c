#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <vector>

// A short repeating timer on the GUI thread: the longest gap between two of its ticks is
// the longest time the event loop could not answer (an input event, a repaint).
class TStallProbe : public QObject
{
public:
    explicit TStallProbe(int AIntervalMs = 5);

    // Starts a new measuring window; the gaps before it are forgotten.
    void reset();
    double maxGapMs() const;
    int gapsOver(int AMs) const;
    int ticks() const { return m_ticks; }
    // Start and end of the longest gap on the steady clock (ns).
    qint64 maxGapStartNs() const { return m_maxGapEndNs - m_maxGapNs; }
    qint64 maxGapEndNs() const { return m_maxGapEndNs; }
    // The longest gaps as "97.1 ms (cpu 80.2) at +909 ms, ...": time since reset(), and how much of
    // the gap the GUI thread spent on the CPU (the rest it waited: descheduled or blocked).
    QString longest(int ACount) const;

private:
    struct Gap
    {
        qint64 lengthNs;
        qint64 cpuNs;
        qint64 endNs;
    };

    void tick();

    QTimer m_timer;
    qint64 m_windowStartNs = 0;
    qint64 m_lastNs = 0;
    qint64 m_lastCpuNs = 0;
    qint64 m_maxGapNs = 0;
    qint64 m_maxGapEndNs = 0;
    int m_ticks = 0;
    // Only the gaps worth reporting are kept.
    std::vector<Gap> m_longGaps;
};
