/*
 * Builds the "Accessible to" text, either from three plain inputs or from a shared-folder item
 * whose group items are read as strings before the same rules apply.
 */
#include "presentation/SharedFolderTexts.h"

#include <QCoreApplication>

#include "core/ItemSet.h"

QString AccessibleToText(bool everyone, bool userList, QStringList groups)
{
    if (everyone)
        return QCoreApplication::translate("MainWindow", "Everyone");
    if (userList)
        return QCoreApplication::translate("MainWindow", "User List");
    // The list is a by-value copy, so sorting it leaves the caller's list as given; with no groups
    // the result is an empty string.
    groups.sort(Qt::CaseInsensitive);
    return groups.join(QStringLiteral(", "));
}

QString AccessibleToText(ItemPtr sharedFolder)
{
    QStringList groups;
    for (ItemPtr group : sharedFolder.GetItems("user_list_group"))
        groups << group.AsString();
    return AccessibleToText(sharedFolder.IsConnected("shared_public"), sharedFolder.IsConnected("shared_userlist"),
                            groups);
}
