#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <functional>

// Runs the event loop until done() holds; false if timeoutMs passed first.
// It sleeps between events (a timer wakes it to look at the clock), so that
// the thread's CPU time is the work of what it waits for, not the waiting.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // With a time limit, processEvents would not sleep but poll.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
