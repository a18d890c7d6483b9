/*
 * Turns a space-separated filter text into include words, exclude words and attribute conditions,
 * and tests a name and an optional file item against them. Parse only appends, so a second call
 * adds to the conditions of the first text. IsMatching checks attributes first, then exclude
 * words, then include words, each word as a case-insensitive substring test. It can also pass what
 * is left of the filter into a second parser, for a later match against a folder's files.
 */
#include "transfers/FilterParser.h"

#include <limits>

namespace {
// The text after the first of the prefixes the token begins with; false when none does.
bool TakeValue(const QString& token, std::initializer_list<QLatin1StringView> prefixes, QString& rest)
{
    // Prefixes are tried in list order and the first hit wins: for "mbr:128", rest becomes "128".
    for (QLatin1StringView prefix : prefixes) {
        if (token.startsWith(prefix)) {
            rest = token.mid(prefix.size());
            return true;
        }
    }
    return false;
}

// Decimal megabytes in bytes; a figure too large for 64 bits means "no file is big enough".
qint64 Megabytes(const QString& text)
{
    // toLongLong gives 0 for text that is not a whole number, so "mfs:big" sets no size condition;
    // "mfs:5" gives 5 000 000 bytes. The bounds checks keep the multiplication from overflowing.
    const qint64 n = text.toLongLong();
    constexpr qint64 kMegabyte = 1000 * 1000;
    if (n > std::numeric_limits<qint64>::max() / kMegabyte)
        return std::numeric_limits<qint64>::max();
    if (n < std::numeric_limits<qint64>::min() / kMegabyte)
        return std::numeric_limits<qint64>::min();
    return n * kMegabyte;
}
}  // namespace

void FilterParser::Parse(const QString& text)
{
    const QStringList tokens = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& token : tokens) {
        QString rest;
        if (token.startsWith(QLatin1Char('-'))) {
            if (token.size() > 1)
                m_excludeWords.append(token.mid(1));
        } else if (token == QLatin1String("isvbr")) {
            m_variableBitrateOnly = true;
            m_hasAttributes = true;
        } else if (token == QLatin1String("iscbr")) {
            m_constantBitrateOnly = true;
            m_hasAttributes = true;
        } else if (TakeValue(token, {QLatin1StringView("minbitrate:"), QLatin1StringView("mbr:")}, rest)) {
            // Text that does not parse gives 0, which AttributesMatch treats as no bitrate
            // condition, though the filter still counts as having attributes.
            m_minBitrate = rest.toInt();
            m_hasAttributes = true;
        } else if (TakeValue(token, {QLatin1StringView("minfilesize:"), QLatin1StringView("mfs:")}, rest)) {
            m_minFileSize = Megabytes(rest);
            m_hasAttributes = true;
        } else if (TakeValue(token, {QLatin1StringView("minfilesinfolder:"), QLatin1StringView("mfif:")}, rest)) {
            // Stored only: unlike the other conditions it does not set m_hasAttributes, and
            // AttributesMatch never reads it.
            m_minFilesInFolder = rest.toInt();
        } else {
            m_includeWords.append(token);
        }
    }
}

bool FilterParser::AttributesMatch(ItemPtr file) const
{
    // With both isvbr and iscbr set, no mode string can equal both, so every file is rejected.
    if (m_variableBitrateOnly || m_constantBitrateOnly) {
        ItemPtr mode = file["bitrate_mode"];
        const QString value = mode ? mode.AsString() : QString();
        if (m_variableBitrateOnly && value != QLatin1String("vbr"))
            return false;
        if (m_constantBitrateOnly && value != QLatin1String("cbr"))
            return false;
    }
    if (m_minBitrate != 0) {
        ItemPtr bitrate = file["bitrate"];
        // A file without a bitrate item counts as 0 and so fails any positive minimum; the size
        // test below works the same way.
        if ((bitrate ? bitrate.AsInt() : 0) < m_minBitrate)
            return false;
    }
    if (m_minFileSize != 0) {
        ItemPtr size = file["file_size"];
        if ((size ? size.AsInt64() : 0) < m_minFileSize)
            return false;
    }
    return true;
}

int FilterParser::IsMatching(const QString& text, FilterParser* remaining, ItemPtr file) const
{
    // The word lists of remaining are cleared before any test, so a rejection leaves them empty;
    // its attribute fields are copied only once the attributes pass.
    if (remaining) {
        remaining->m_includeWords.clear();
        remaining->m_excludeWords.clear();
    }
    if (file && !AttributesMatch(file))
        return Rejected;
    if (remaining) {
        remaining->m_variableBitrateOnly = m_variableBitrateOnly;
        remaining->m_constantBitrateOnly = m_constantBitrateOnly;
        remaining->m_minBitrate = m_minBitrate;
        remaining->m_minFileSize = m_minFileSize;
        remaining->m_minFilesInFolder = m_minFilesInFolder;
        remaining->m_hasAttributes = m_hasAttributes;
    }
    // Exclude words are tested before include words, so a name holding both kinds is rejected.
    for (const QString& word : m_excludeWords)
        if (text.contains(word, Qt::CaseInsensitive))
            return Rejected;
    if (remaining)
        remaining->m_excludeWords = m_excludeWords;
    for (const QString& word : m_includeWords) {
        if (text.contains(word, Qt::CaseInsensitive))
            continue;
        // Without remaining, the first missing word settles the result; with it, every missing
        // word is collected.
        if (!remaining)
            return WordsMissing;
        remaining->m_includeWords.append(word);
    }
    if (remaining && !remaining->m_includeWords.isEmpty())
        return WordsMissing;
    return Accepted;
}
