#pragma once

#include <QObject>
#include <QString>

#include <map>
#include <utility>

class QTimer;

// Coalesces repeated requests to call one slot of one object into a single
// call, made msec after the first request.
class DelayedInvoker : public QObject {
    Q_OBJECT
public:
    explicit DelayedInvoker(QObject* parent = nullptr);
    ~DelayedInvoker() override;

    // slot is in Qt's connection form, for example "1Sort()". While a call
    // for (target, slot) is pending this does nothing: the delay is not extended.
    void Invoke(QObject* target, QString slot, int msec);

private slots:
    void OnTimeout();

private:
    using Key = std::pair<QObject*, QString>;
    void Forget(QTimer* timer);

    std::map<Key, QTimer*> m_timers;
    std::map<QTimer*, Key> m_keys;
};

extern DelayedInvoker* delayedInvoker;
