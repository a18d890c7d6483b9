#include "core/TimerManager.h"

#include <QTimer>

TimerManager* timerManager = nullptr;

namespace {
QTimer* StartRepeating(QObject* parent, int msec)
{
    auto* timer = new QTimer(parent);
    timer->setInterval(msec);
    timer->setSingleShot(false);
    timer->start();
    return timer;
}
}  // namespace

// The timers run before anyone subscribes, so every subscriber sees the
// same phase whenever it connects.
TimerManager::TimerManager(QObject* parent)
    : QObject(parent),
      halfMinuteTimer(StartRepeating(this, 30000)),
      fiveMinuteTimer(StartRepeating(this, 300000)),
      hourTimer(StartRepeating(this, 3600000))
{
    timerManager = this;
}

TimerManager::~TimerManager()
{
    if (timerManager == this)
        timerManager = nullptr;
}
