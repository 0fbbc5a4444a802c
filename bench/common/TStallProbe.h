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
    // A moment on the steady clock and the GUI thread's CPU time then (ns).
    struct TMark
    {
        qint64 ns = 0;
        qint64 cpuNs = 0;
    };

    explicit TStallProbe(int AIntervalMs = 5);

    // Starts a new measuring window; the gaps before it are forgotten.
    void reset();
    // Ends the window, so that the figures no longer grow while they are printed.
    void stop();
    // Now, to look at the part of the window after it: the gap it falls into counts from it on.
    // Call it on the GUI thread.
    TMark mark() const;

    // Each figure below covers the window since reset(), or since AFrom when given; until stop(),
    // the gap still open counts as it stands.
    double maxGapMs(const TMark* AFrom = nullptr) const;
    // The gap length that APercent of the gaps do not exceed (nearest rank), in ms.
    double percentileMs(double APercent, const TMark* AFrom = nullptr) const;
    int gapsOver(int AMs, const TMark* AFrom = nullptr) const;
    int ticks(const TMark* AFrom = nullptr) const;
    // Start and end of the longest gap on the steady clock (ns).
    qint64 maxGapStartNs(const TMark* AFrom = nullptr) const;
    qint64 maxGapEndNs(const TMark* AFrom = nullptr) const;
    // The longest gaps as "97.1 ms (cpu 80.2) at +909 ms, ...": time since reset(), and how much of
    // the gap the GUI thread spent on the CPU (the rest it waited: descheduled or blocked).
    QString longest(int ACount, const TMark* AFrom = nullptr) const;

private:
    struct Gap
    {
        qint64 lengthNs;
        qint64 cpuNs;
        qint64 endNs;
    };

    void tick();
    std::vector<Gap> gaps(const TMark* AFrom) const;
    Gap longestGap(const TMark* AFrom) const;

    QTimer m_timer;
    // The reset, then every tick: some ten thousand for a half-minute run, so all are kept.
    std::vector<TMark> m_samples;
};
