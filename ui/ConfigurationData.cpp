#include "ui/ConfigurationData.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "core/DataSaver.h"
#include "core/Log.h"

namespace {
const QString kCategory = QStringLiteral("Configuration Data");
}

namespace ConfigurationData {
QString DefaultPath()
{
    return QDir::homePath() + QLatin1String("/.Fernwave");
}

LoadResult Load(const QString& path, const FileStep& load)
{
    LoadResult result;
    ::Log(kCategory, 1, QStringLiteral("Loading configuration data from %1").arg(path));
    try {
        load(path);
        ::Log(kCategory, 1, QStringLiteral("Data loaded successfully."));
    } catch (const DataLoadFailure&) {
        ::Log(kCategory, 1, QStringLiteral("Failure to load configuration data."));
        result.loaded = false;
        result.movedTo = MoveAside(path, QDateTime::currentDateTime());
    }
    return result;
}

bool Save(const QString& path, const FileStep& save, bool logIt)
{
    if (logIt)
        ::Log(kCategory, 1, QStringLiteral("Saving configuration data to %1").arg(path));
    try {
        save(path);
        return true;
    } catch (const DataSaveFailure&) {
        if (logIt)
            ::Log(kCategory, 1, QStringLiteral("Failure to save configuration data."));
        return false;
    }
}

QString MoveAside(const QString& path, const QDateTime& when)
{
    if (!QFile::exists(path))
        return QString();
    const QString base = path + QLatin1String(".unreadable-") + when.toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString target = base;
    for (int n = 1; QFile::exists(target); ++n)
        target = base + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path, target))
        return target;
    // Keeping a copy is enough: the next save replaces the original safely.
    if (QFile::copy(path, target))
        return target;
    return QString();
}
}  // namespace ConfigurationData
