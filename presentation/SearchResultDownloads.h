#pragma once

#include <QString>

#include <vector>

#include "core/Item.h"
#include "presentation/SearchResultsModel.h"

// Queues found files ("search_result" items) for download, in the order
// given, each entry linked to the text of the search it came from. Returns
// the entries.
std::vector<ItemPtr> QueueSearchResults(const std::vector<ItemPtr>& results, const QString& searchText);

// Whether a user's remote file is in the download queue or was downloaded.
SearchResultDownloadState DownloadStateOf(const QString& user, const QString& folder, const QString& name);
