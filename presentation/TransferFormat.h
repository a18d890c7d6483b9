#pragma once

#include <QString>
#include <QtGlobal>

#include "core/ItemSet.h"

// What the download and upload trees write in their columns and how they
// judge a user or folder row from the entries below it.

// How many entries of a group are in each kind of status. "downloading" and
// "uploading" both count as in progress.
struct TransferStatusCounts {
    int total = 0;
    int inProgress = 0;
    int queued = 0;
    int complete = 0;
    int denied = 0;
    int aborted = 0;

    void Add(const QString& status, int delta = 1);
    friend bool operator==(const TransferStatusCounts&, const TransferStatusCounts&) = default;
};

// Sizes and positions summed over a group, with the speed of those moving data.
struct TransferProgressStats {
    qint64 size = 0;      // bytes
    qint64 position = 0;  // bytes
    qint64 bytesPerSecond = 0;

    void Add(const QString& status, qint64 entrySize, qint64 entryPosition, qint64 entryBytesPerSecond);
    void Subtract(const TransferProgressStats& other);
    friend bool operator==(const TransferProgressStats&, const TransferProgressStats&) = default;
};

// The status a user or folder row shows: "downloading" ("uploading" for
// uploads) if any entry moves data, else "queued" if any waits, "complete"
// when all are, "denied" or "aborted" if any is, else empty.
QString AggregateTransferStatus(const TransferStatusCounts& counts, bool uploads);

// The colour setting ("color_transfer_…") of a status text.
const char* TransferStatusColorSetting(const QString& status);

// Percentage of position in size with one decimal: 0.0 to 100.0 (100 for an
// empty file, which has nothing left to move).
double TransferPercent(qint64 position, qint64 size);
// "1,234,567 (45.6%)".
QString FormatTransferProgress(qint64 position, qint64 size);
// Bytes per second as kilobytes per second with one decimal: "12.5".
QString FormatTransferKbs(qint64 bytesPerSecond);
// Time left at that speed: "   59s", "   1m:0s", "   1h:0m:0s"; empty
// when nothing moves or nothing is left.
QString FormatTransferEta(qint64 remainingBytes, qint64 bytesPerSecond);
QString FormatTransferEtaSeconds(qint64 seconds);

// The figures of one "download_entry" or "upload_entry" as they stand now.
struct TransferEntryFigures {
    QString status;
    qint64 size = 0;
    qint64 position = 0;
    qint64 bytesPerSecond = 0;
};
TransferEntryFigures ReadDownloadFigures(ItemPtr entry);
TransferEntryFigures ReadUploadFigures(ItemPtr entry);

// The summed figures of download entries shown on a collapsed row: the
// entries queued or downloading with their positions, complete ones in
// full, the others (aborted, denied, failed) left out.
TransferProgressStats GetDownloadsProgressStats(const ItemSet& entries);
