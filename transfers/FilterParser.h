#pragma once

#include <QString>
#include <QStringList>

#include "core/Item.h"

// The filter typed into a result or share view: words that must or must not
// occur in a name, and conditions on a file's attributes. A new parser is
// made for each new filter text.
class FilterParser {
public:
    enum Match { Accepted = 0, WordsMissing = 1, Rejected = 2 };

    // Adds the text's conditions to this parser.
    void Parse(const QString& text);

    // 0 accepted, 1 accepted but some include words are missing from text,
    // 2 rejected. With remaining given, the words text satisfies are dropped
    // and what is left (missing include words, the exclude words, every
    // attribute condition) is put into remaining, so that a folder's name can
    // be matched first and its files then matched against remaining. A null
    // file skips the attribute tests.
    int IsMatching(const QString& text, FilterParser* remaining, ItemPtr file) const;

    bool HasAttributes() const { return m_hasAttributes; }
    int MinFilesInFolder() const { return m_minFilesInFolder; }

    const QStringList& IncludeWords() const { return m_includeWords; }
    const QStringList& ExcludeWords() const { return m_excludeWords; }
    int MinBitrate() const { return m_minBitrate; }
    qint64 MinFileSize() const { return m_minFileSize; }
    bool VariableBitrateOnly() const { return m_variableBitrateOnly; }
    bool ConstantBitrateOnly() const { return m_constantBitrateOnly; }

private:
    bool AttributesMatch(ItemPtr file) const;

    QStringList m_includeWords;
    QStringList m_excludeWords;  // stored without the dash
    int m_minBitrate = 0;        // kbit/s
    bool m_variableBitrateOnly = false;
    bool m_constantBitrateOnly = false;
    qint64 m_minFileSize = 0;  // bytes
    int m_minFilesInFolder = 0;
    bool m_hasAttributes = false;
};
