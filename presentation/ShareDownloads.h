#pragma once

#include <QString>

#include <vector>

#include "core/Item.h"

class ShareFolderModel;

// Queues downloads from a received listing: one file, or every file of a
// folder and, recursively, of the folders below it.
namespace ShareDownloads {
// A single file recreates its own folder only (subfolder save level 0).
ItemPtr DownloadFile(const QString& user, ItemPtr file);
// Files below the chosen folder recreate the chosen folder and the folders
// between it and theirs. Returns the entries in listing order.
std::vector<ItemPtr> DownloadFolder(const QString& user, const ShareFolderModel& tree, ItemPtr folder, bool recursive);
// The number of path components, either separator, empty ones not counted.
int ComponentCount(const QString& path);
}  // namespace ShareDownloads
