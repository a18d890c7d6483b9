#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal delivered by the event loop, so
// that they end the program the same orderly way closing the window does.
// One instance at a time.
class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignals(QObject* parent = nullptr);
    ~ShutdownSignals() override;

signals:
    void Requested(int signalNumber);

private slots:
    void OnReadable();

private:
    QSocketNotifier* m_notifier = nullptr;
};
