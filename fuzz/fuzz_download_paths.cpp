// Remote folder and file names from other users must never lead a download
// outside the download folder: any input that does aborts.

#include <QDir>
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "transfers/TransferPaths.h"

// Every input is tried as an unfinished download and as a finished one, and each resulting path
// must stay under its own subfolder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte is read as signed, so levels from -128 to 127 reach TargetPath; 0xFF gives
    // -1.
    const int level = int(std::int8_t(data[0]));
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // Bytes before the first NUL are the folder and those after it are the name, so "a\0b" gives
    // folder "a" and name "b". With no NUL the name is empty.
    const qsizetype split = rest.indexOf('\0');
    const QString folder = QString::fromUtf8(split < 0 ? rest : rest.left(split));
    const QString name = split < 0 ? QString() : QString::fromUtf8(rest.mid(split + 1));

    const QString root = QStringLiteral("/root of/downloads");
    for (bool complete : {false, true}) {
        const QString base = root + (complete ? u"/complete" : u"/downloading");
        const QString path =
            TransferPaths::ToFileSystem(TransferPaths::TargetPath(root, folder, name, level, complete));
        // Any path that cleanPath would change, through doubled slashes or "." and ".." parts,
        // aborts even when it starts under base.
        if (!path.startsWith(base + u'/') || QDir::cleanPath(path) != path)
            std::abort();
        for (const QString& part : path.mid(base.size() + 1).split(u'/'))
            if (part.isEmpty() || part == u"." || part == u"..")
                std::abort();
    }
    return 0;
}
