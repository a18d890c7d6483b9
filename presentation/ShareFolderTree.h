#pragma once

#include <QString>

#include <unordered_map>
#include <vector>

#include "core/Item.h"

// The folders of a received listing as a tree of numbered nodes, parents
// before children: made in one pass over a share's items, or a folder at a
// time by whoever builds the share, so that showing a listing of 100,000
// folders needs no pass of its own.
struct ShareFolderTree {
    struct Node {
        Item* folder = nullptr;
        int parent = -1;            // node number, -1 at the top
        std::vector<int> children;  // every child, in listing order
        std::vector<int> shown;     // the children that pass the filter
        int row = 0;                // among the parent's shown children
        bool visible = true;
        QString icon;
    };

    // Adds folder below the node parent (-1: at the top), after every node
    // added so far; returns its number.
    int Add(Item* folder, int parent);
    // The folders of share, each under its parent folder when the share has it.
    static ShareFolderTree Of(ItemPtr share);

    std::vector<Node> nodes;
    std::vector<int> roots;
    std::vector<int> levels;  // of each node, 1 at the top
    std::unordered_map<Item*, int> nodeOfFolder;
    int depth = 0;  // the deepest level
};
