#pragma once

#include <QString>

// Whether a received search result (the file's full path) answers the search
// text it was sent for. A search text the parser cannot use accepts nothing.
bool SearchResultMatches(const QString& searchText, const QString& path);
