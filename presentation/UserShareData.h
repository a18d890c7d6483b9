#pragma once

#include <QString>
#include <QtGlobal>

#include "core/Item.h"
#include "net/AttributeTranslationTable.h"
#include "net/FileInfoMap.h"

// Another user's share listing as graph items ("user_share" with its
// "user_share_folder" and "user_share_file" items), for the browse pages and
// the "Upload to" pages, and freeing those items again.
class UserShareData {
public:
    // A received listing as graph items: a new "user_share" with its folders
    // and files, connected to nothing (an upload page keeps it itself).
    static ItemPtr CreateUserShareData(const FileInfoMap& folders, const AttributeTranslationTable& table);
    // The user's received listing: the one the user already has, else a new
    // one built from folders and connected to the user.
    static ItemPtr CreateUserShareData(const QString& user, const FileInfoMap& folders,
                                       const AttributeTranslationTable& table);
    // Frees the received listing of a user and sweeps what it leaves behind.
    static void RemoveUserShare(const QString& user);
    // Frees one received listing (for a share not connected to a user).
    static void RemoveUserShare(ItemPtr share);
    // Frees a listing a slice of time per event-loop turn (for large ones);
    // it lets go of its user at once.
    static void RemoveUserShareInSlices(ItemPtr share, qint64 sliceNs = 10'000'000);
};
