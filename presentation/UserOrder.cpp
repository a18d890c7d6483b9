/*
 * Turns column texts into numbers and compares user rows for sorting, and formats the member
 * list's figures and flag paths.
 */
#include "presentation/UserOrder.h"

#include "core/Functions.h"

namespace UserOrder {

long long WholeNumber(const QString& text)
{
    long long n = 0;
    bool negative = false;
    bool seen = false;
    // Commas are skipped anywhere. A minus counts only before the first digit and only once, and
    // any other character ends the number. "-1,234.5" gives -1234, "5-3" gives 5 and "--5" gives
    // 0.
    for (QChar c : text.trimmed()) {
        if (c == QLatin1Char(','))
            continue;
        if (c == QLatin1Char('-') && !seen && !negative) {
            negative = true;
            continue;
        }
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            break;
        seen = true;
        // Once n reaches 2^58, later digits are ignored, so n * 10 + 9 can never overflow.
        if (n < (1LL << 58))
            n = n * 10 + (c.unicode() - '0');
    }
    return negative ? -n : n;
}

bool MemberLessThan(int column, const QString& nameA, const QString& textA, const QString& nameB, const QString& textB)
{
    if (column != 0) {
        const long long a = WholeNumber(textA);
        const long long b = WholeNumber(textB);
        if (a != b)
            return a < b;
    }
    // This is QString's code-unit order, so case matters here, unlike in UserListLessThan.
    return nameA < nameB;
}

bool UserListLessThan(bool onlineA, const QString& nameA, bool onlineB, const QString& nameB)
{
    // When exactly one row is online, A sorts first only if it is the online one.
    if (onlineA != onlineB)
        return onlineA;
    return nameA.compare(nameB, Qt::CaseInsensitive) < 0;
}

QString FilesText(long long files)
{
    return CommafyNumber(files);
}

QString SpeedText(long long bytesPerSecond)
{
    // For example, 1536 gives "1.5".
    return QString::number(double(bytesPerSecond) / 1024.0, 'f', 1);
}

QString FlagResource(const QString& countryCode)
{
    // Trimming and lowering first makes " NZ " map to the same file as "nz".
    const QString code = countryCode.trimmed().toLower();
    const auto letter = [](QChar c) { return c >= QLatin1Char('a') && c <= QLatin1Char('z'); };
    if (code.size() != 2 || !letter(code.at(0)) || !letter(code.at(1)))
        return QString();
    return QLatin1String(":/resources/flags/") + code + QLatin1String(".png");
}

}  // namespace UserOrder
