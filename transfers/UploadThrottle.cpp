/*
 * Keeps the shared upload limits and credit pool behind one mutex, so upload threads can read
 * limits and trade credit at the same time. SetLimits also empties the pool; SetUnlimited leaves
 * it as it is.
 */
#include "transfers/UploadThrottle.h"

#include <QMutexLocker>

void UploadThrottle::SetLimits(int totalLimit, int perUploadLimit)
{
    QMutexLocker lock(&m_mutex);
    m_totalLimit = totalLimit;
    m_perUploadLimit = perUploadLimit;
    m_creditPool = 0;
}

void UploadThrottle::SetUnlimited()
{
    QMutexLocker lock(&m_mutex);
    m_totalLimit = 0;
    m_perUploadLimit = 0;
}

int UploadThrottle::TotalLimit() const
{
    QMutexLocker lock(&m_mutex);
    return m_totalLimit;
}

int UploadThrottle::PerUploadLimit() const
{
    QMutexLocker lock(&m_mutex);
    return m_perUploadLimit;
}

qint64 UploadThrottle::TakeCredit(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    // Example: with a pool of 5000, taking 8192 empties the pool and returns 3192. Taking 3000
    // leaves 2000 and returns 0.
    if (bytes <= m_creditPool) {
        m_creditPool -= bytes;
        return 0;
    }
    const qint64 excess = bytes - m_creditPool;
    m_creditPool = 0;
    return excess;
}

void UploadThrottle::AddCredit(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_creditPool += bytes;
}

qint64 UploadThrottle::Pool() const
{
    QMutexLocker lock(&m_mutex);
    return m_creditPool;
}
