#include "presentation/SearchResultRows.h"

// Formats the Free and K/s cells and compares two rows' rank keys for the tree's two sort orders.
QString SearchResultFreeText(bool freeSlot, quint32 uploadsInQueue)
{
    return freeSlot ? QStringLiteral("Y") : QString::number(uploadsInQueue);
}

QString SearchResultSpeedText(quint32 bytesPerSecond)
{
    if (bytesPerSecond == 0)
        return QString();
    // Example: 1536 bytes per second gives "1.5".
    return QStringLiteral("%1").arg(double(bytesPerSecond) / 1024.0, 0, 'f', 1);
}

namespace {
// -1 when a ranks higher, 1 when b does, 0 when column 1 does not decide.
int CompareFree(const QString& a, const QString& b)
{
    const bool aFree = a == QLatin1String("Y");
    const bool bFree = b == QLatin1String("Y");
    if (aFree != bFree)
        return aFree ? -1 : 1;
    bool aNumber = false;
    bool bNumber = false;
    const qlonglong aQueue = a.toLongLong(&aNumber);
    const qlonglong bQueue = b.toLongLong(&bNumber);
    // Text that is not a number, such as the empty free text of folder and file rows, leaves the
    // queue length undecided.
    if (aNumber && bNumber && aQueue != bQueue)
        return aQueue < bQueue ? -1 : 1;
    return 0;
}
}  // namespace

bool SearchResultRanksHigher(const SearchResultRankKey& a, const SearchResultRankKey& b, int sortColumn)
{
    if (sortColumn == kOrderByAvailable) {
        if (const int c = CompareFree(a.freeText, b.freeText))
            return c < 0;
    }
    // Both orders fall through to speed, faster first, then to file name and name by code unit.
    if (a.speed != b.speed)
        return a.speed > b.speed;
    if (const int c = a.fileName.compare(b.fileName))
        return c < 0;
    return a.name.compare(b.name) < 0;
}
