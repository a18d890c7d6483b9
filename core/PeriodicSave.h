#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <thread>

class DataSnapshot;

// The five-minute sweep and save, without stopping the window: the sweep and
// the copy of the saved items run a slice at a time on this thread between
// other events; the bytes are made, written, flushed and renamed into place
// on a worker thread. Nothing is written when nothing saved changed since
// the last save.
class PeriodicSave : public QObject {
    Q_OBJECT
public:
    explicit PeriodicSave(QString path, QObject* parent = nullptr);
    // Waits for a write under way.
    ~PeriodicSave() override;

    // Starts a sweep and save; false (and nothing done) while one runs.
    bool Start();
    bool IsRunning() const { return m_state != State::Idle; }
    // Drops a copy in progress and waits for a write under way: at exit,
    // before the last save.
    void Stop();
    // The save at exit: Stop(), then a sweep and a save, unless nothing
    // saved changed since the file was written or loaded. The sweep is
    // skipped then too: it could only remove items the file holds, which
    // the next start loads and sweeps again. False when a needed save
    // failed.
    bool SaveAtExit();
    // How long one slice of the sweep or copy may take.
    void SetSliceBudget(qint64 ns) { m_sliceNs = ns; }

signals:
    // The save that Start began is over: written or not (a failure is
    // logged); nothing changed means nothing written and saved false.
    void Finished(bool saved);

private slots:
    void Step();
    void OnWritten();

private:
    enum class State { Idle, Sweeping, Copying, Writing };
    void Join();

    QString m_path;
    State m_state = State::Idle;
    QTimer m_stepTimer;
    qint64 m_sliceNs = 10'000'000;
    // Copied here, then read by the writer; destroyed here after the join.
    std::unique_ptr<DataSnapshot> m_snapshot;
    struct Result {
        bool ok = false;
        QString error;
    };
    Result m_result;  // written by the writer, read after the join
    std::thread m_writer;
};
