#pragma once

#include <QSet>
#include <QString>

// Splits a search query into the tokens a match needs and the tokens it must
// not have, and tests texts against them. All tokens are lower case.
class SearchParser {
public:
    // The characters between tokens: space and tab.
    static const QString Whitespace;

    // Tokenizes the text; false when the query is unusable.
    bool SetSearchText(const QString& text);
    // Fills the three sets from the lower-cased text. False for a marker at
    // the very end, an empty token or one holding a double quote (the sets
    // keep what was collected until then), or a query with nothing to find.
    bool Tokenize(const QString& text);
    // Every included and part token occurs in the lower-cased text and no
    // excluded token does.
    bool IsMatch(const QString& text) const;

    const QSet<QString>& GetIncludedTokenSet() const { return m_included; }
    const QSet<QString>& GetIncludedPartTokenSet() const { return m_includedPart; }
    const QSet<QString>& GetExcludedTokenSet() const { return m_excluded; }

private:
    QSet<QString> m_included;
    QSet<QString> m_includedPart;
    QSet<QString> m_excluded;
};
