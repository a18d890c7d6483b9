#pragma once

#include <QString>

#include <functional>

// Loading and saving of the data file, with the diagnostics lines that go
// with them. The load and save steps are passed in, so that the handling
// around them can be driven without a real file format.
namespace ConfigurationData {
using LoadStep = std::function<void(const QString& path)>;
using SaveStep = std::function<bool(const QString& path)>;

struct LoadResult {
    bool loaded = true;
    // Where an unreadable file was moved; empty when it stayed (or was absent).
    QString movedTo;
};

// $HOME/.Fernwave
QString DefaultPath();

// Removes the temporaries of interrupted saves (at start-up, under the
// single-instance lock), logs, runs load, and on DataLoadFailure moves the
// unreadable file aside before anything can be saved over it.
LoadResult Load(const QString& path, const LoadStep& load);
// Logs (when asked) and runs save; the saver logs its own failures and
// leaves the old file. Returns success.
bool Save(const QString& path, const SaveStep& save, bool logIt);
}  // namespace ConfigurationData
