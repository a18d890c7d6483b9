#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "LoadAverage.h"

inline double Ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// CPU time this thread has used, in ms.
inline double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Largest gap between ticks of a 1 ms timer on this thread, in ms. Besides
// the wall-clock gap it keeps the largest CPU time the thread spent inside one
// gap: the work that blocked the loop, without the time the scheduler gave to
// other processes (which dominates on a loaded machine).
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    }
    // A gap of the loop over some threshold: when it ended (ms after Start)
    // and how long it was.
    struct Gap {
        double endMs;
        double ms;
        double cpuMs;
    };

    void Start()
    {
        m_gaps.clear();
        m_started.start();
        m_worst = 0;
        m_worstCpu = 0;
        m_since.start();
        m_cpuSince = ThreadCpuMs();
        m_timer.start();
    }
    double Stop()
    {
        m_timer.stop();
        Tick();
        return m_worst;
    }
    // The largest CPU time spent in one gap, valid after Stop().
    double WorstCpu() const { return m_worstCpu; }
    // The gaps over kLongGapMs, in order, to tell which step held the loop.
    const std::vector<Gap>& LongGaps() const { return m_gaps; }
    static constexpr double kLongGapMs = 40;

private:
    void Tick()
    {
        const double cpu = ThreadCpuMs();
        const double gap = Ms(m_since);
        if (gap > kLongGapMs)
            m_gaps.push_back({Ms(m_started), gap, cpu - m_cpuSince});
        m_worst = std::max(m_worst, gap);
        m_worstCpu = std::max(m_worstCpu, cpu - m_cpuSince);
        m_since.restart();
        m_cpuSince = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_since;
    QElapsedTimer m_started;
    std::vector<Gap> m_gaps;
    double m_cpuSince = 0;
    double m_worst = 0;
    double m_worstCpu = 0;
};

// Where the loop was held, in ms after offset (the phase's start).
inline void PrintLongGaps(const StallMeter& stalls, double offsetMs = 0)
{
    for (const StallMeter::Gap& gap : stalls.LongGaps())
        std::printf("    gap of %.1f ms (%.1f ms of it on the CPU) ending at +%.0f ms\n", gap.ms, gap.cpuMs,
                    gap.endMs + offsetMs);
}
