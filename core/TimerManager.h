#pragma once

#include <QObject>

class QTimer;

// The three repeating ticks that drive all housekeeping. Subscribers connect
// to the timeout() signal of the timer they need.
class TimerManager : public QObject {
    Q_OBJECT
public:
    explicit TimerManager(QObject* parent = nullptr);
    ~TimerManager() override;

    QTimer* halfMinuteTimer;  // 30000 ms
    QTimer* fiveMinuteTimer;  // 300000 ms
    QTimer* hourTimer;        // 3600000 ms
};

extern TimerManager* timerManager;
