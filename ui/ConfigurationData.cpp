/*
 * Wraps the caller's load and save steps with diagnostics lines and, after a failed load, moves
 * the unreadable file aside.
 */
#include "ui/ConfigurationData.h"

#include <QDir>

#include "core/DataSaver.h"
#include "core/Log.h"

namespace {
const QString kCategory = QStringLiteral("Configuration Data");
}

namespace ConfigurationData {
QString DefaultPath()
{
    // The data lives in the user's home directory.
    return QDir::homePath() + QLatin1String("/.Fernwave");
}

LoadResult Load(const QString& path, const LoadStep& load)
{
    LoadResult result;
    // Only an interrupted save leaves these, and none can be running now.
    for (const QString& stale : DataSaver::RemoveStaleTemporaries(path))
        ::Log(kCategory, 1, QStringLiteral("Removed %1, left by an interrupted save.").arg(stale));
    ::Log(kCategory, 1, QStringLiteral("Loading configuration data from %1").arg(path));
    // Only DataLoadFailure is caught; any other exception leaves this function and the result is
    // never returned.
    try {
        load(path);
        ::Log(kCategory, 1, QStringLiteral("Data loaded successfully."));
    } catch (const DataLoadFailure&) {
        ::Log(kCategory, 1, QStringLiteral("Failure to load configuration data."));
        result.loaded = false;
        // loaded is false and movedTo names the new place of the file, so the next save cannot
        // overwrite it.
        result.movedTo = DataSaver::MoveAside(path);
    }
    return result;
}

bool Save(const QString& path, const SaveStep& save, bool logIt)
{
    if (logIt)
        ::Log(kCategory, 1, QStringLiteral("Saving configuration data to %1").arg(path));
    // The step's own result is returned; a failed save adds no line here.
    return save(path);
}
}  // namespace ConfigurationData
