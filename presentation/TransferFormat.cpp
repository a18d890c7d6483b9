/*
 * Turns transfer entries into the figures and texts of the transfer trees. ReadDownloadFigures and
 * ReadUploadFigures read one entry's status, size, position and speed from the item graph. Group
 * rows fold those figures into TransferStatusCounts and TransferProgressStats, which
 * AggregateTransferStatus, TransferPercent and the Format functions turn into column text. Counts
 * take a signed delta and stats can be subtracted, so a caller can take back an entry's earlier
 * share instead of summing again.
 */
#include "presentation/TransferFormat.h"

#include <QLocale>

#include "core/Functions.h"

namespace {
bool IsInProgress(const QString& status)
{
    return status == QLatin1String("downloading") || status == QLatin1String("uploading");
}

// The figure a cell holds: the transfer threads keep live figures in heap
// cells named by address, finished entries keep none.
template <class T>
qint64 CellValue(ItemPtr entry, const char* type)
{
    // A missing cell and a null pointer both read as 0. T is the type stored in the cell (qint64
    // for positions, qint32 for speeds), widened to qint64.
    const ItemPtr cell = entry[type];
    if (!cell)
        return 0;
    const T* value = cell.AsPointer<T>();
    return value ? qint64(*value) : 0;
}
}  // namespace

void TransferStatusCounts::Add(const QString& status, int delta)
{
    // total counts every status, including ones outside the five kinds such as "connecting" or
    // "local error", so total can exceed the sum of the other fields.
    total += delta;
    if (IsInProgress(status))
        inProgress += delta;
    else if (status == QLatin1String("queued"))
        queued += delta;
    else if (status == QLatin1String("complete"))
        complete += delta;
    else if (status == QLatin1String("denied"))
        denied += delta;
    else if (status == QLatin1String("aborted"))
        aborted += delta;
}

void TransferProgressStats::Add(const QString& status, qint64 entrySize, qint64 entryPosition,
                                qint64 entryBytesPerSecond)
{
    // A complete entry adds its full size to position even if its stored position lags behind.
    if (status == QLatin1String("complete")) {
        size += entrySize;
        position += entrySize;
    } else if (status == QLatin1String("queued") || IsInProgress(status)) {
        size += entrySize;
        // The position is clamped to 0..entrySize: position 1500 in a 1000-byte file adds 1000,
        // and a negative position adds 0. Statuses other than complete, queued or moving add
        // nothing at all.
        position += qBound<qint64>(0, entryPosition, entrySize);
        // Queued entries add size and position but no speed.
        if (IsInProgress(status))
            bytesPerSecond += entryBytesPerSecond;
    }
}

void TransferProgressStats::Subtract(const TransferProgressStats& other)
{
    // Field by field with no clamping: the exact inverse of adding other's fields.
    size -= other.size;
    position -= other.position;
    bytesPerSecond -= other.bytesPerSecond;
}

QString AggregateTransferStatus(const TransferStatusCounts& counts, bool uploads)
{
    // Checked in priority order, so one downloading entry among nine aborted ones gives
    // "downloading".
    if (counts.inProgress > 0)
        return uploads ? QStringLiteral("uploading") : QStringLiteral("downloading");
    if (counts.queued > 0)
        return QStringLiteral("queued");
    // "complete" requires every entry to be complete. Three complete and one denied give "denied";
    // three complete and one "connecting" give an empty string.
    if (counts.total > 0 && counts.complete == counts.total)
        return QStringLiteral("complete");
    if (counts.denied > 0)
        return QStringLiteral("denied");
    if (counts.aborted > 0)
        return QStringLiteral("aborted");
    return QString();
}

const char* TransferStatusColorSetting(const QString& status)
{
    if (status == QLatin1String("complete"))
        return "color_transfer_complete";
    // "connecting" takes the in-progress colour even though TransferStatusCounts does not count it
    // as in progress.
    if (IsInProgress(status) || status == QLatin1String("connecting"))
        return "color_transfer_in_progress";
    if (status == QLatin1String("queued"))
        return "color_transfer_queued";
    if (status == QLatin1String("denied") || status == QLatin1String("aborted") ||
        status == QLatin1String("local error"))
        return "color_transfer_failed";
    return "color_transfer_other";
}

double TransferPercent(qint64 position, qint64 size)
{
    // A size of 0 or less counts as finished.
    if (size <= 0)
        return 100.0;
    // Position 456 of size 1000 gives 45.6; positions outside 0..size are clamped first.
    return double(qBound<qint64>(0, position, size)) * 100.0 / double(size);
}

QString FormatTransferProgress(qint64 position, qint64 size)
{
    // Zero and negative positions print "0", while the percent uses the clamped value.
    const QString bytes = position > 0 ? CommafyNumber(position) : QStringLiteral("0");
    return QStringLiteral("%1 (%2%)").arg(bytes, QString::number(TransferPercent(position, size), 'f', 1));
}

QString FormatTransferKbs(qint64 bytesPerSecond)
{
    // 12800 bytes per second gives 12800 / 1024 = "12.5".
    return QString::number(double(bytesPerSecond) / 1024.0, 'f', 1);
}

QString FormatTransferEtaSeconds(qint64 seconds)
{
    const QString blanks = QStringLiteral("   ");
    // Minutes and seconds are not zero-padded: 3725 s gives 3725 / 3600 = 1 h, 125 / 60 = 2 m and
    // 5 s, which prints "   1h:2m:5s".
    if (seconds < 60)
        return blanks + QStringLiteral("%1s").arg(seconds);
    if (seconds < 3600)
        return blanks + QStringLiteral("%1m:").arg(seconds / 60) + QStringLiteral("%1s").arg(seconds % 60);
    return blanks + QStringLiteral("%1h:").arg(seconds / 3600) + QStringLiteral("%1m:").arg(seconds % 3600 / 60) +
        QStringLiteral("%1s").arg(seconds % 60);
}

QString FormatTransferEta(qint64 remainingBytes, qint64 bytesPerSecond)
{
    if (bytesPerSecond <= 0 || remainingBytes <= 0)
        return QString();
    // Integer division rounds down: 1000 bytes left at 300 bytes per second gives 3 s.
    return FormatTransferEtaSeconds(remainingBytes / bytesPerSecond);
}

TransferEntryFigures ReadDownloadFigures(ItemPtr entry)
{
    TransferEntryFigures f;
    f.status = entry["download_entry_status"].AsString();
    f.size = entry["file_size"].AsInt64();
    // A complete download shows its full size, whatever the write-position cell holds.
    f.position = f.status == QLatin1String("complete") ? f.size : CellValue<qint64>(entry, "write_position");
    f.bytesPerSecond = CellValue<qint32>(entry, "bytes_per_second");
    return f;
}

TransferEntryFigures ReadUploadFigures(ItemPtr entry)
{
    TransferEntryFigures f;
    f.status = entry["upload_entry_status"].AsString();
    // An upload's size comes from the shared file it serves, not from the entry itself.
    f.size = entry["shared_file"]["shared_file_size"].AsInt64();
    f.position = f.status == QLatin1String("complete") ? f.size : CellValue<qint64>(entry, "read_position");
    f.bytesPerSecond = CellValue<qint32>(entry, "bytes_per_second");
    return f;
}

TransferProgressStats GetDownloadsProgressStats(const ItemSet& entries)
{
    TransferProgressStats stats;
    // Reads fresh figures for every entry on each call; nothing is cached here.
    for (const ItemPtr& entry : entries) {
        const TransferEntryFigures f = ReadDownloadFigures(entry);
        stats.Add(f.status, f.size, f.position, f.bytesPerSecond);
    }
    return stats;
}
