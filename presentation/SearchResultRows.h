#pragma once

#include <QString>
#include <QtGlobal>

// What the result tree shows in its "Free" and "K/s" columns, and the order
// of two rows of one level under "Order by Available" or "Order by Fastest".

// "Y" when the user has a free upload slot, else the length of the user's queue.
QString SearchResultFreeText(bool freeSlot, quint32 uploadsInQueue);
// Bytes per second as KiB/s with one decimal; empty for 0.
QString SearchResultSpeedText(quint32 bytesPerSecond);

// The parts of a row the order looks at. Folder and file rows have an empty
// free text and no speed, so that only their names decide.
struct SearchResultRankKey {
    QString freeText;  // column 1
    double speed = 0;  // column 2 read as a number
    QString fileName;  // column 4
    QString name;      // user name or folder text: the last word, so the order is total
};

// The sort columns of the two orders.
constexpr int kOrderByAvailable = 1;
constexpr int kOrderByFastest = 2;

// True when a ranks above b (is shown first) in the given order. Available: a
// free slot ranks above none, then the shorter queue; then the faster user;
// then the file name, alphabetically by code unit.
bool SearchResultRanksHigher(const SearchResultRankKey& a, const SearchResultRankKey& b, int sortColumn);
