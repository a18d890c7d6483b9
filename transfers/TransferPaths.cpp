/*
 * Turns remote folder and file names sent by other users into local download paths. Each remote
 * component goes through SafeName before it is joined. RelativeFolderComponents picks which
 * trailing folder components to recreate, and TargetFolder and TargetPath join them below the
 * download folder in backslash form. ToFileSystem converts a finished path for file calls.
 * FreeFileName stands apart: it asks a caller's predicate about numbered variants of a name.
 */
#include "transfers/TransferPaths.h"

namespace TransferPaths {

QString SafeName(const QString& name)
{
    QString safe;
    safe.reserve(name.size());
    for (QChar c : name) {
        // Each separator, control character or DEL becomes one "_", so "a/b" gives "a_b" and the
        // name keeps its length.
        if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f)
            safe += u'_';
        else
            safe += c;
    }
    // Only the exact names "", "." and ".." get the prefix: "..." passes unchanged, while ".."
    // becomes "_..".
    if (safe.isEmpty() || safe == u"." || safe == u"..")
        safe.prepend(u'_');
    return safe;
}

QStringList RelativeFolderComponents(const QString& remoteFolder, int subfolderSaveLevel)
{
    if (subfolderSaveLevel < 0)
        return {};
    QStringList parts;
    for (const QString& part : remoteFolder.split(u'\\'))
        for (const QString& piece : part.split(u'/'))
            if (!piece.isEmpty())
                parts << piece;
    // Example: remote "a\b/c" splits into [a, b, c]. At level 1, keep = min(3, 2) = 2, giving [b,
    // c]. At level 0 only [c] is kept.
    const qsizetype keep = qMin<qsizetype>(parts.size(), qsizetype(subfolderSaveLevel) + 1);
    QStringList kept = parts.mid(parts.size() - keep);
    for (QString& part : kept)
        part = SafeName(part);
    return kept;
}

QString RelativeFolder(const QString& remoteFolder, int subfolderSaveLevel)
{
    return RelativeFolderComponents(remoteFolder, subfolderSaveLevel).join(u'\\');
}

QString TargetFolder(const QString& downloadFolder, const QString& remoteFolder, int subfolderSaveLevel, bool complete)
{
    // Forward slashes in the setting are turned around first, so "/home/x" with [b, c] gives
    // "\home\x\complete\b\c".
    QString folder = QString(downloadFolder).replace(u'/', u'\\');
    folder += complete ? u"\\complete" : u"\\downloading";
    const QString relative = RelativeFolder(remoteFolder, subfolderSaveLevel);
    if (!relative.isEmpty())
        folder += u'\\' + relative;
    return folder;
}

QString TargetPath(const QString& downloadFolder, const QString& remoteFolder, const QString& fileName,
                   int subfolderSaveLevel, bool complete)
{
    return TargetFolder(downloadFolder, remoteFolder, subfolderSaveLevel, complete) + u'\\' + SafeName(fileName);
}

QString ToFileSystem(const QString& path)
{
    return QString(path).replace(u'\\', u'/');
}

QString FreeFileName(const QString& fileName, const std::function<bool(const QString&)>& taken)
{
    if (!taken(fileName))
        return fileName;
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // A dot at index 0 is not an extension, so ".bashrc" tries ".bashrc (1)". "a.tar.gz" splits at
    // the last dot and tries "a.tar (1).gz".
    const bool hasExtension = dot > 0;
    const QString stem = hasExtension ? fileName.left(dot) : fileName;
    const QString extension = hasExtension ? fileName.mid(dot) : QString();
    for (qint64 n = 1;; ++n) {
        const QString candidate = stem + u" (" + QString::number(n) + u')' + extension;
        if (!taken(candidate))
            return candidate;
    }
}

}  // namespace TransferPaths
