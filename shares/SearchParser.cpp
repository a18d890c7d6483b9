#include "shares/SearchParser.h"

const QString SearchParser::Whitespace = QStringLiteral(" \t");

bool SearchParser::SetSearchText(const QString& text)
{
    return Tokenize(text);
}

bool SearchParser::Tokenize(const QString& text)
{
    m_included.clear();
    m_includedPart.clear();
    m_excluded.clear();

    const QString s = text.toLower();
    const qsizetype n = s.size();
    const QChar quote = QLatin1Char('"');
    qsizetype p = 0;
    for (;;) {
        while (p < n && Whitespace.contains(s[p]))
            ++p;
        // A query made only of excluded tokens has nothing to find and returns false.
        if (p == n)
            return !m_included.isEmpty() || !m_includedPart.isEmpty();

        QSet<QString>* target = &m_included;
        if (s[p] == QLatin1Char('-') || s[p] == QLatin1Char('*')) {
            target = s[p] == QLatin1Char('-') ? &m_excluded : &m_includedPart;
            // A marker followed by a space leads to an empty token below, which fails the parse.
            if (++p == n)
                return false;
        }

        QString token;
        if (s[p] == quote) {
            // An unclosed quote takes the rest of the text as its token. A pair of quotes with
            // nothing between them gives an empty token, which fails.
            const qsizetype close = s.indexOf(quote, p + 1);
            const qsizetype end = close < 0 ? n : close;
            token = s.mid(p + 1, end - p - 1);
            p = close < 0 ? n : close + 1;
        } else {
            qsizetype end = p;
            while (end < n && !Whitespace.contains(s[end]))
                ++end;
            token = s.mid(p, end - p);
            p = end;
        }
        // A quote inside an unquoted word, as in ab"c, fails the parse.
        if (token.isEmpty() || token.contains(quote))
            return false;
        target->insert(token);
    }
}

bool SearchParser::IsMatch(const QString& text) const
{
    const QString s = text.toLower();
    // Matching is by substring, not by whole word, so "rock" matches "rocket". Included and part
    // tokens are tested alike here.
    for (const QString& token : m_included)
        if (!s.contains(token))
            return false;
    for (const QString& token : m_includedPart)
        if (!s.contains(token))
            return false;
    for (const QString& token : m_excluded)
        if (s.contains(token))
            return false;
    return true;
}
