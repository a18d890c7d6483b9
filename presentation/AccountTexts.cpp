/*
 * Builds the texts and the address behind the privileges button: the day count, the button label,
 * and the account page URL with the user name added as a single query value.
 */
#include "presentation/AccountTexts.h"

#include <QCoreApplication>
#include <QUrl>
#include <QUrlQuery>

long long PrivilegeDays(long long secondsLeft)
{
    // Adding half a day before integer division rounds the result: 129600 s (1.5 days) gives
    // 172800 / 86400 = 2.
    return (secondsLeft + 43200) / 86400;
}

QString PrivilegesButtonText(long long secondsLeft)
{
    if (secondsLeft > 0)
        return QCoreApplication::translate("ActionSetToolBar", "%1 Days Left").arg(PrivilegeDays(secondsLeft));
    return QCoreApplication::translate("ActionSetToolBar", "Support Fernwave!");
}

QString AccountPageAddress(const QString& pageUrl, const QString& userName)
{
    if (pageUrl.trimmed().isEmpty())
        return QString();
    QUrl url(pageUrl.trimmed());
    QUrlQuery query(url);
    // The user name is one query value, never a way to add other keys.
    query.addQueryItem(QStringLiteral("username"), QString::fromLatin1(QUrl::toPercentEncoding(userName)));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}
