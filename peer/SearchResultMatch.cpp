/*
 * Builds a fresh SearchParser per call; unparsable search text never matches.
 */
#include "peer/SearchResultMatch.h"

#include "shares/SearchParser.h"

bool SearchResultMatches(const QString& searchText, const QString& path)
{
    SearchParser parser;
    return parser.SetSearchText(searchText) && parser.IsMatch(path);
}
