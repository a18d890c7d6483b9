#pragma once

#include <QMutex>
#include <QtGlobal>

// The upload speed limit shared by every upload thread: each thread earns credit
// at its per-upload rate and spends it on what it sent. One mutex guards it all;
// a thread never holds it together with its own.
class UploadThrottle {
public:
    // Limits in KiB/s; 0 means unlimited. Setting limits empties the pool.
    void SetLimits(int totalLimit, int perUploadLimit);
    void SetUnlimited();
    int TotalLimit() const;
    int PerUploadLimit() const;

    // Takes `bytes` out of the pool and returns what the pool did not cover.
    qint64 TakeCredit(qint64 bytes);
    void AddCredit(qint64 bytes);
    qint64 Pool() const;

private:
    mutable QMutex m_mutex;
    qint64 m_creditPool = 0;
    int m_totalLimit = 0;
    int m_perUploadLimit = 0;
};
