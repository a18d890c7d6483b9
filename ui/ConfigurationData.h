#pragma once

#include <QString>

#include <functional>

class QDateTime;

// Loading and saving of the data file, with the diagnostics lines that go
// with them. The load and save steps are passed in, so that the handling
// around them can be driven without a real file format.
namespace ConfigurationData {
using FileStep = std::function<void(const QString& path)>;

struct LoadResult {
    bool loaded = true;
    // Where an unreadable file was moved; empty when it stayed (or was absent).
    QString movedTo;
};

// $HOME/.Fernwave
QString DefaultPath();

// Logs, runs load, and on DataLoadFailure moves the unreadable file aside
// before anything can be saved over it.
LoadResult Load(const QString& path, const FileStep& load);
// Runs save; a failed save leaves the old file and is logged. Returns success.
bool Save(const QString& path, const FileStep& save, bool logIt);

// Renames path to "<path>.unreadable-<yyyyMMdd-hhmmss>" (a further "-N" if
// taken), copying when it cannot be renamed. Returns the new path, or an
// empty string when path does not exist or could not be kept.
QString MoveAside(const QString& path, const QDateTime& when);
}  // namespace ConfigurationData
