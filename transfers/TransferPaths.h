#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Local paths of downloads. Remote folder and file names come from other
// users: nothing in them may choose where we write, so every component is made
// a plain name before it is joined below the download folder. Paths are kept
// in backslash form, as the queue stores them, until handed to the file system.
namespace TransferPaths {

// One remote name made into a plain local name: separators become "_", control
// characters too, and ".", ".." and the empty name can never mean a folder.
QString SafeName(const QString& name);

// The last `subfolderSaveLevel + 1` components of the remote folder (either
// separator, empty components dropped), each made safe. Empty when the remote
// folder has no components or the level is negative.
QStringList RelativeFolderComponents(const QString& remoteFolder, int subfolderSaveLevel);

// The recreated subfolders joined with "\", without a leading backslash.
QString RelativeFolder(const QString& remoteFolder, int subfolderSaveLevel);

// The download folder ("/" turned into "\"), then "\complete" or
// "\downloading", then the recreated subfolders.
QString TargetFolder(const QString& downloadFolder, const QString& remoteFolder, int subfolderSaveLevel, bool complete);

// TargetFolder + "\" + the safe file name.
QString TargetPath(const QString& downloadFolder, const QString& remoteFolder, const QString& fileName,
                   int subfolderSaveLevel, bool complete);

// Backslash form to the form the file system takes.
QString ToFileSystem(const QString& path);

// The first of "name.ext", "name (1).ext", "name (2).ext", ... that `taken`
// does not report as taken. A leading dot does not start an extension.
QString FreeFileName(const QString& fileName, const std::function<bool(const QString&)>& taken);

}  // namespace TransferPaths
