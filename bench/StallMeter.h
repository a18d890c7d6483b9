#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

#include <time.h>

inline double Ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// CPU time this thread has used, in ms.
inline double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Largest gap between ticks of a 1 ms timer on this thread, in ms. On a
// loaded machine the gap also holds the time the thread waited for a core;
// the largest CPU time the thread used between two ticks does not, and
// shows what the code itself holds the loop for.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_worst = std::max(m_worst, Ms(m_since));
            m_since.restart();
            const double cpu = ThreadCpuMs();
            m_worstCpu = std::max(m_worstCpu, cpu - m_cpuSince);
            m_cpuSince = cpu;
        });
    }
    void Start()
    {
        m_worst = 0;
        m_worstCpu = 0;
        m_since.start();
        m_cpuSince = ThreadCpuMs();
        m_timer.start();
    }
    double Stop()
    {
        m_timer.stop();
        m_worstCpu = std::max(m_worstCpu, ThreadCpuMs() - m_cpuSince);
        return std::max(m_worst, Ms(m_since));
    }
    // After Stop: the largest CPU time between two ticks, in ms.
    double WorstCpu() const { return m_worstCpu; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_worst = 0;
    double m_cpuSince = 0;
    double m_worstCpu = 0;
};
