#pragma once

#include <QLockFile>
#include <QString>

// One running instance per user: a lock file named after the application id
// in the user's runtime folder. A lock left behind by a process that no
// longer runs is taken over.
class SingleInstance {
public:
    explicit SingleInstance(const QString& applicationId);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process now holds the lock; false when another instance runs.
    bool TryAcquire();
    QString LockPath() const { return m_path; }

    static QString LockPathFor(const QString& applicationId);

private:
    QString m_path;
    QLockFile m_lock;
};
