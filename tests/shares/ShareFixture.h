#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "shares/SharedFoldersManager.h"

// The graph schema and one manager for a whole test executable (types can
// only be created once per process).
inline SharedFoldersManager* CreateShareFixture(const QString& home)
{
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", QFile::encodeName(home));
    CreateSettingsSchema();
    ServerSchema::Create();
    return new SharedFoldersManager;
}

// Runs the event loop until every queued walk has been applied.
inline bool WaitUntilIdle(SharedFoldersManager* m, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (m->IsWalking() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return !m->IsWalking();
}

inline bool MakeFile(const QString& path, const QByteArray& bytes = QByteArray("x"))
{
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline ItemPtr Flag(const char* type)
{
    return d.GetType(type)->GetGlobalNullItem();
}
