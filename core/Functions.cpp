/*
 * String and path helpers. The QString ones format numbers, durations and HTML for display; the
 * std::string ones split paths into file, folder and extension. Both kinds accept '/' and '\' as
 * separators, and every function takes its input by value and returns a new result.
 */
#include "core/Functions.h"

#include <QRegularExpression>

#include <algorithm>
#include <climits>

namespace {
bool IsSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Drops at most one separator, so GetFileName and GetFolder treat "a/b/" like "a/b".
void DropOneTrailingSeparator(std::string& path)
{
    if (!path.empty() && IsSeparator(path.back()))
        path.pop_back();
}
}  // namespace

QString CommafyNumber(long long n)
{
    if (n <= 0)
        return QString();
    const QString digits = QString::number(n);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose remaining count is a multiple of three: for
        // "1234567", before indices 1 and 4.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += QLatin1Char(',');
        out += digits[i];
    }
    return out;
}

QString FormatSeconds(long s)
{
    const long days = s / 86400;
    const long hours = (s / 3600) % 24;
    const long minutes = (s / 60) % 60;
    const long seconds = s % 60;
    QString out;
    if (days != 0)
        out += QString::number(days) + QLatin1Char('d');
    // Hours stay once days are shown: 86405 gives "1d0h0m5s".
    if (days != 0 || hours != 0)
        out += QString::number(hours) + QLatin1Char('h');
    out += QString::number(minutes) + QLatin1Char('m') + QString::number(seconds) + QLatin1Char('s');
    return out;
}

QString EscapeHTML(QString text)
{
    // Ampersands go first, so the "&" of the inserted entities is not escaped again.
    text.replace(QLatin1String("&"), QLatin1String("&amp;"));
    text.replace(QLatin1String("<"), QLatin1String("&lt;"));
    text.replace(QLatin1String(">"), QLatin1String("&gt;"));
    return text;
}

QString ConvertLinks(QString text)
{
    // The last character class excludes '.', ',', ';', ':', '?' and '!', so punctuation ending a
    // sentence stays outside the link.
    static const QRegularExpression link(
        QStringLiteral("(\\bhttps?://[-a-zA-Z0-9+&@#/%?=~_|!:,.;]*[a-zA-Z0-9+&@#/%=~_|])"));
    text.replace(link, QStringLiteral("<a href=\"\\1\">\\1</a>"));
    return text;
}

QString ReversePathname(QString path)
{
    while (!path.isEmpty() && IsSeparator(path.back()))
        path.chop(1);
    QString out;
    bool first = true;
    while (!path.isEmpty()) {
        qsizetype cut = path.size() - 1;
        // Cut falls to -1 when no separator is left; mid(0) then takes the remainder and
        // truncate(0) ends the loop. "C:\a\b" gives "b/a/C:".
        while (cut >= 0 && !IsSeparator(path[cut]))
            --cut;
        if (!first)
            out += QLatin1Char('/');
        out += path.mid(cut + 1);
        first = false;
        path.truncate(std::max<qsizetype>(cut, 0));
    }
    return out;
}

QString GetAbsoluteFileName(QString path)
{
    if (path.isEmpty())
        return path;
    if (IsSeparator(path.back()))
        path.chop(1);
    return path.toLower();
}

std::string GetFileName(std::string path)
{
    DropOneTrailingSeparator(path);
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string GetFolder(std::string path)
{
    DropOneTrailingSeparator(path);
    const std::size_t cut = path.find_last_of("/\\");
    // Without a separator the whole path comes back, not an empty string.
    return cut == std::string::npos ? path : path.substr(0, cut);
}

std::string GetParentFolder(std::string path)
{
    // Only backslashes are stripped here; GetFolder then drops one more separator of either kind.
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    if (path.empty())
        return path;
    return GetFolder(path);
}

std::string GetFileExtension(std::string path)
{
    // The last dot anywhere counts, even in a folder name: "dir.v2/file" gives "v2/file".
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

std::string StringReplace(std::string s, std::string from, std::string to)
{
    // An empty pattern would match at every position forever.
    if (from.empty())
        return s;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Resuming after the inserted text keeps a `to` that contains `from` from being replaced
        // again.
        pos += to.size();
    }
    return s;
}

int findFirstOf(QString s, QString chars, int from)
{
    for (qsizetype i = std::max(from, 0); i < s.size(); ++i) {
        if (chars.contains(s[i]))
            return static_cast<int>(i);
    }
    return -1;
}

bool GetBit(unsigned int value, int n)
{
    // Out-of-range n returns early, which also avoids shifting by the full width or more.
    // GetBit(6, 2): 6 >> 1 is 3, so true.
    if (n < 1 || n > static_cast<int>(sizeof(value) * CHAR_BIT))
        return false;
    return ((value >> (n - 1)) & 1u) != 0;
}
