#include "core/PeriodicSave.h"

#include <QCoreApplication>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/DataSnapshot.h"
#include "core/Log.h"

namespace {
const QString kCategory = QStringLiteral("Configuration Data");
}

PeriodicSave::PeriodicSave(QString path, QObject* parent) : QObject(parent), m_path(std::move(path))
{
    m_stepTimer.setSingleShot(true);
    m_stepTimer.setInterval(0);
    connect(&m_stepTimer, &QTimer::timeout, this, &PeriodicSave::Step);
}

PeriodicSave::~PeriodicSave()
{
    Stop();
}

bool PeriodicSave::Start()
{
    if (m_state != State::Idle)
        return false;
    m_state = State::Sweeping;
    m_stepTimer.start();
    return true;
}

void PeriodicSave::Stop()
{
    m_stepTimer.stop();
    if (m_state == State::Writing) {
        OnWritten();  // waits for the worker, and counts the save if it succeeded
        return;
    }
    m_snapshot.reset();
    m_state = State::Idle;
}

bool PeriodicSave::SaveAtExit()
{
    Stop();
    if (!dataSaver || !dataSaver->HasUnsavedChanges())
        return true;
    d.RemoveDisconnectedItems();
    return dataSaver->Save(m_path);
}

void PeriodicSave::Join()
{
    if (m_writer.joinable())
        m_writer.join();
}

void PeriodicSave::Step()
{
    if (!dataSaver) {
        m_state = State::Idle;
        return;
    }
    if (m_state == State::Sweeping) {
        if (!d.RemoveDisconnectedItemsFor(m_sliceNs)) {
            m_stepTimer.start();
            return;
        }
        if (!dataSaver->HasUnsavedChanges()) {
            m_state = State::Idle;
            emit Finished(false);
            return;
        }
        // The allocator sorts what the sweep freed at the next requests:
        // each step in a turn of its own.
        m_state = State::Copying;
        m_stepTimer.start();
        return;
    }
    if (!m_snapshot) {
        Log(kCategory, 1, QStringLiteral("Saving configuration data to %1").arg(m_path));
        m_snapshot = std::make_unique<DataSnapshot>(*dataSaver);
        m_stepTimer.start();
        return;
    }
    if (!m_snapshot->Copy(m_sliceNs)) {
        m_stepTimer.start();
        return;
    }
    // The copy matches this moment; the rest needs no graph.
    m_state = State::Writing;
    m_result = Result{};
    m_writer = std::thread([this, snapshot = m_snapshot.get(), path = m_path] {
        Result result;
        try {
            result.ok = DataSaver::WriteFile(path, snapshot->Encode(), &result.error);
        } catch (const DataSaveFailure&) {
            result.error =
                QCoreApplication::translate("DataSaver", "Failure to save configuration data to %1.").arg(path);
        }
        // Freed here: at a million shared files that takes the window's
        // thread a long step.
        snapshot->Release();
        m_result = result;  // read after the join
        QMetaObject::invokeMethod(this, &PeriodicSave::OnWritten, Qt::QueuedConnection);
    });
}

void PeriodicSave::OnWritten()
{
    if (m_state != State::Writing)
        return;  // Stop got there first
    Join();
    const quint64 changeCount = m_snapshot->ChangeCount();
    m_snapshot.reset();
    m_state = State::Idle;
    if (!m_result.error.isEmpty())
        Log(kCategory, 1, m_result.error);
    if (m_result.ok && dataSaver)
        dataSaver->MarkSaved(changeCount);
    emit Finished(m_result.ok);
}
