#include "ui/SingleInstance.h"

#include <QDir>
#include <QStandardPaths>

SingleInstance::SingleInstance(const QString& applicationId) : m_path(LockPathFor(applicationId)), m_lock(m_path)
{
    // A running instance holds the lock however long it runs; only a lock
    // whose owner is gone counts as stale.
    m_lock.setStaleLockTime(0);
}

bool SingleInstance::TryAcquire()
{
    return m_lock.isLocked() || m_lock.tryLock(0);
}

QString SingleInstance::LockPathFor(const QString& applicationId)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QLatin1Char('/') + applicationId + QLatin1String(".lock");
}
