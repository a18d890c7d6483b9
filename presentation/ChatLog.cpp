#include "presentation/ChatLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ChatLog {
namespace {
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Most file systems allow 255 bytes per name; ".log" follows the name.
constexpr qsizetype kMaxBaseBytes = 250;

bool IsOrdinary(const QString& name, const QByteArray& utf8)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.startsWith(QLatin1Char('%')) || utf8.size() > kMaxBaseBytes)
        return false;
    // Names that do not survive UTF-8 (lone surrogates) could meet another's.
    if (QString::fromUtf8(utf8) != name)
        return false;
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Creates the folder 0700 when missing and narrows it to 0700 when it exists.
bool EnsurePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), kFolderMode) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if ((st.st_mode & 07777) != kFolderMode)
        ::chmod(native.constData(), kFolderMode);
    return true;
}
}  // namespace

QString RootFolder()
{
    return QDir::homePath() + QLatin1String("/Fernwave Chat Logs");
}

QString Folder(Kind kind)
{
    return RootFolder() + (kind == Kind::User ? QLatin1String("/Users") : QLatin1String("/Rooms"));
}

QString SafeFileName(const QString& name)
{
    const QByteArray utf8 = name.toUtf8();
    if (IsOrdinary(name, utf8))
        return name + QLatin1String(".log");
    // Everything but letters, digits, "-", "." and "_" is encoded; "~" too,
    // so that it marks only the hashed form below.
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromUtf8(utf8), QByteArray(), "~");
    if (QString::fromUtf8(utf8) == name && encoded.size() + 1 <= kMaxBaseBytes)
        return QLatin1Char('%') + QString::fromLatin1(encoded) + QLatin1String(".log");
    // Too long, or not valid UTF-8 text: hash the name's own code units.
    const QByteArray units(reinterpret_cast<const char*>(name.utf16()), name.size() * 2);
    const QByteArray hash = QCryptographicHash::hash(units, QCryptographicHash::Sha256).toHex();
    return QLatin1Char('%') + QString::fromLatin1(encoded.left(150)) + QLatin1Char('~') + QString::fromLatin1(hash) +
        QLatin1String(".log");
}

QString FilePath(Kind kind, const QString& name)
{
    return Folder(kind) + QLatin1Char('/') + SafeFileName(name);
}

bool Append(Kind kind, const QString& name, const QString& line)
{
    if (!EnsurePrivateFolder(RootFolder()) || !EnsurePrivateFolder(Folder(kind)))
        return false;
    const QByteArray path = QFile::encodeName(FilePath(kind, name));
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kFileMode)
        ::fchmod(fd, kFileMode);
    const QByteArray bytes = line.toUtf8() + '\n';
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool closed = ::close(fd) == 0;
    return closed && written == bytes.size();
}

}  // namespace ChatLog
