/*
 * Builds a listing's folder tree in one pass. Of walks the share's folders in partner order. Add
 * appends each folder as a node numbered by position, linked to its parent node's list of children
 * or to the roots, with its level and an entry in the lookup by folder pointer. Node numbers are
 * indices into nodes and levels, which grow together.
 */
#include "presentation/ShareFolderTree.h"

#include <algorithm>

#include "core/Data.h"

int ShareFolderTree::Add(Item* folder, int parent)
{
    const int number = int(nodes.size());
    // A top-level folder is at level 1 and each child is one deeper. Depth keeps the largest level
    // seen.
    const int level = parent < 0 ? 1 : levels[std::size_t(parent)] + 1;
    levels.push_back(level);
    depth = std::max(depth, level);
    (parent < 0 ? roots : nodes[std::size_t(parent)].children).push_back(number);
    nodeOfFolder.emplace(folder, number);
    Node& node = nodes.emplace_back();
    node.folder = folder;
    node.parent = parent;
    return number;
}

ShareFolderTree ShareFolderTree::Of(ItemPtr share)
{
    ShareFolderTree tree;
    if (!share)
        return tree;
    Type* folderType = d.GetType("user_share_folder");
    Type* parentType = d.GetType("user_share_folder_parent");
    Type* childType = d.GetType("user_share_folder_child");
    const std::size_t count = share->CountItems(folderType);
    tree.nodes.reserve(count);
    tree.levels.reserve(count);
    tree.nodeOfFolder.reserve(count);
    // Identity order is listing order: a parent comes before its children.
    share->ForEachPartner(folderType, [&](Item* folder) {
        int parent = -1;
        // The parent is reached through the folder's parent link, that link's child item and its
        // folder. A missing step, or a parent not yet added, leaves the folder at the top level.
        if (Item* up = folder->GetItem(parentType))
            if (Item* down = up->GetItem(childType))
                if (Item* parentFolder = down->GetItem(folderType)) {
                    const auto found = tree.nodeOfFolder.find(parentFolder);
                    if (found != tree.nodeOfFolder.end())
                        parent = found->second;
                }
        tree.Add(folder, parent);
    });
    return tree;
}
