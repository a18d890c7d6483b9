#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

inline double Ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// Largest gap between ticks of a 1 ms timer on this thread, in ms.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_worst = std::max(m_worst, Ms(m_since));
            m_since.restart();
        });
    }
    void Start()
    {
        m_worst = 0;
        m_since.start();
        m_timer.start();
    }
    double Stop()
    {
        m_timer.stop();
        return std::max(m_worst, Ms(m_since));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_worst = 0;
};
