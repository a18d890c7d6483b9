#include "peer/SearchResultMatch.h"

#include <QRegularExpression>
#include <QStringList>

// Until the shares' search parser is in: every word must occur in the path
// and no word written with a leading '-' may, case-insensitively.
bool SearchResultMatches(const QString& searchText, const QString& path)
{
    const QString lowerPath = path.toLower();
    const QStringList words = searchText.toLower().split(QRegularExpression(QStringLiteral("[ \t]+")), Qt::SkipEmptyParts);
    bool anyIncluded = false;
    for (const QString& word : words) {
        const bool excluded = word.startsWith(QLatin1Char('-'));
        const QString token = excluded || word.startsWith(QLatin1Char('*')) ? word.mid(1) : word;
        if (token.isEmpty())
            return false;
        if (excluded) {
            if (lowerPath.contains(token))
                return false;
        } else {
            anyIncluded = true;
            if (!lowerPath.contains(token))
                return false;
        }
    }
    return anyIncluded;
}
