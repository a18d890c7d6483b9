#include "core/DelayedInvoker.h"

#include <QTimer>

DelayedInvoker* delayedInvoker = nullptr;

DelayedInvoker::DelayedInvoker(QObject* parent) : QObject(parent)
{
    delayedInvoker = this;
}

DelayedInvoker::~DelayedInvoker()
{
    if (delayedInvoker == this)
        delayedInvoker = nullptr;
}

void DelayedInvoker::Invoke(QObject* target, QString slot, int msec)
{
    Key key(target, slot);
    if (m_timers.count(key))
        return;
    auto* timer = new QTimer(this);
    // OnTimeout must run first: it frees the key, so the slot itself may
    // schedule the next call.
    connect(timer, &QTimer::timeout, this, &DelayedInvoker::OnTimeout);
    connect(timer, SIGNAL(timeout()), target, slot.toLatin1().constData());
    // A target destroyed while its call is pending must not leave its key
    // behind: a new object at the same address would never be called.
    connect(target, &QObject::destroyed, timer, [this, timer] {
        timer->stop();
        Forget(timer);
        timer->deleteLater();
    });
    timer->setInterval(msec);
    timer->setSingleShot(true);
    m_timers[key] = timer;
    m_keys[timer] = key;
    timer->start();
}

void DelayedInvoker::OnTimeout()
{
    auto* timer = qobject_cast<QTimer*>(sender());
    if (!timer)
        return;
    Forget(timer);
    timer->deleteLater();
}

void DelayedInvoker::Forget(QTimer* timer)
{
    auto it = m_keys.find(timer);
    if (it == m_keys.end())
        return;
    m_timers.erase(it->second);
    m_keys.erase(it);
}
