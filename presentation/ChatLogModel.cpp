/*
 * Turns a chat log file into a list model of trimmed lines and runs a case-blind find over it.
 * Load reads the file on the single pool thread and hands the Text to OnRead through a queued
 * call, then folds it into the Worker so a find need not do so. StartFind scans that folded copy
 * on the same thread, and OnMatches takes its row bitmap in the model's thread. Generation
 * counters discard the results of superseded loads and finds, and m_cancel stops jobs at
 * destruction. Lines logged meanwhile gather in m_incoming and become rows, after the file's, in
 * FlushAppended.
 */
#include "presentation/ChatLogModel.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {
// The find scan checks for staleness once per window of this many bytes (4 MiB), so a superseded
// find stops within one window.
constexpr qsizetype kChunk = qsizetype(1) << 22;  // bytes between checks for cancelling

// A row past the vector's end reads as unset, so the bitmap only has to reach the last set row.
bool Bit(const std::vector<quint64>& bits, int row)
{
    const auto word = std::size_t(row) / 64;
    return word < bits.size() && (bits[word] >> (row % 64)) & 1;
}

// Grows by whole 64-bit words as needed: row 130 lands in word 2, bit 2.
void SetBit(std::vector<quint64>& bits, int row)
{
    const auto word = std::size_t(row) / 64;
    if (word >= bits.size())
        bits.resize(word + 1);
    bits[word] |= quint64(1) << (row % 64);
}

// The blanks QString::trimmed() removes, as far as ASCII goes.
bool AsciiBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
}  // namespace

// What the worker keeps between jobs: the last text read, folded. Line i of
// it is ChatLogModel::Fold of line i as shown, in UTF-8, from starts[i] up to
// the "\n" before starts[i + 1].
struct ChatLogModel::Worker {
    // The text the folded copy belongs to; StartFind folds again whenever it is asked to search
    // another one.
    std::shared_ptr<const Text> base;
    QByteArray folded;
    // One entry per line plus a final one equal to folded.size(), so starts[i + 1] exists for
    // every line i.
    std::vector<qsizetype> starts;

    // False when cancelled.
    bool Fold(std::shared_ptr<const Text> text, const std::atomic<bool>& cancel)
    {
        // Cleared first: a fold cut short by cancel leaves base null, so the next find sees no
        // match with its text and folds again.
        base.reset();
        folded.clear();
        starts.clear();
        QByteArray out;
        // Room for every byte plus one "\n" per line; lowering non-ASCII lines can change their
        // length, so this is only a starting size.
        out.reserve(text->bytes.size() + qsizetype(text->lines.size()));
        std::vector<qsizetype> lineStarts;
        lineStarts.reserve(text->lines.size() + 1);
        const char* bytes = text->bytes.constData();
        for (std::size_t row = 0; row < text->lines.size(); ++row) {
            // Cancel is checked once per 65536 lines, which keeps the atomic load out of the
            // per-byte work.
            if (row % 65536 == 0 && cancel)
                return false;
            lineStarts.push_back(out.size());
            const Span& span = text->lines[row];
            const char* first = bytes + span.start;
            const char* last = first + span.length;
            // ORing every byte shows whether any has its high bit set, that is, whether the line
            // has any non-ASCII UTF-8 byte.
            char any = 0;
            for (const char* p = first; p < last; ++p)
                any |= *p;
            if (any & 0x80) {
                // Beyond ASCII: as the line is shown.
                out += ChatLogModel::Fold(LineOf(*text, int(row))).toUtf8();
            } else {
                // ASCII only: trimming and lowering byte by byte gives the same bytes as LineOf
                // plus Fold, without decoding; "  Hi\r" becomes "hi".
                while (first < last && AsciiBlank(*first))
                    ++first;
                while (last > first && AsciiBlank(last[-1]))
                    --last;
                for (const char* p = first; p < last; ++p)
                    out += (*p >= 'A' && *p <= 'Z') ? char(*p + ('a' - 'A')) : *p;
            }
            // The separator lets the scan reject any match that reaches past the end of its line.
            out += '\n';
        }
        lineStarts.push_back(out.size());
        // Published only once complete, so base, folded and starts never disagree.
        base = std::move(text);
        folded = std::move(out);
        starts = std::move(lineStarts);
        return true;
    }
};

// Splits with memchr, recording each line's span and the row with the most bytes, the first such
// row on ties. For "a\nb\n" the loop stops when start reaches size 4, giving two lines; an empty
// file gives none and longest -1.
ChatLogModel::Text ChatLogModel::Read(const QString& path, qint64 maxBytes)
{
    Text out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    // A negative maxBytes reads everything; 0 reads nothing.
    out.bytes = maxBytes >= 0 ? file.read(maxBytes) : file.readAll();
    const char* bytes = out.bytes.constData();
    const qsizetype size = out.bytes.size();
    qsizetype longest = -1;
    for (qsizetype start = 0; start < size;) {
        const void* newline = std::memchr(bytes + start, '\n', std::size_t(size - start));
        const qsizetype end = newline ? static_cast<const char*>(newline) - bytes : size;
        if (end - start > longest) {
            longest = end - start;
            out.longest = int(out.lines.size());
        }
        out.lines.push_back({start, end - start});
        start = end + 1;
    }
    // A last line of blanks without its "\n" is no line either.
    if (!out.lines.empty() && out.lines.back().start + out.lines.back().length == size &&
        LineOf(out, int(out.lines.size()) - 1).isEmpty()) {
        // Only a last line without a "\n" can go: "a\n  " drops the blank line at 2, while "a\n
        // \n" keeps it, since its end is size - 1.
        out.lines.pop_back();
        // If the dropped line was the longest, row 0 stands in for it, or -1 when no line is left.
        if (out.longest == int(out.lines.size()))
            out.longest = out.lines.empty() ? -1 : 0;
    }
    return out;
}

// Decodes the span on every call and keeps nothing, so only the rows asked for cost a decode.
QString ChatLogModel::LineOf(const Text& text, int row)
{
    const Span& span = text.lines[std::size_t(row)];
    return QString::fromUtf8(text.bytes.constData() + span.start, span.length).trimmed();
}

// Keeping the length is what lets MatchesIn use a column of the folded line as a column of the
// shown line.
QString ChatLogModel::Fold(QStringView text)
{
    QString out = text.toString().toLower();
    // The usual case: lowering the whole string kept its length, so it is used as is.
    if (out.size() == text.size())
        return out;
    // A few letters lower to two code units: keep one each.
    out.resize(text.size());
    // Lowering one QChar at a time yields exactly one code unit for each.
    QChar* o = out.data();
    for (QChar c : text)
        *o++ = c.toLower();
    return out;
}

ChatLogModel::ChatLogModel(QObject* parent) : QAbstractListModel(parent), m_worker(std::make_shared<Worker>())
{
    // One thread runs the load, fold and find jobs in the order started, so a find queued by
    // OnRead runs after the load job's fold.
    m_pool.setMaxThreadCount(1);
    // Single shot, and AppendLine does not restart it while it is pending, so the first queued
    // line decides when its batch flushes.
    m_appendTimer.setSingleShot(true);
    m_appendTimer.setInterval(kAppendDelayMs);
    connect(&m_appendTimer, &QTimer::timeout, this, &ChatLogModel::FlushAppended);
}

ChatLogModel::~ChatLogModel()
{
    // Stops a running fold, makes every queued or running find stale, then waits: the jobs use
    // this, so none may outlive it.
    m_cancel = true;
    ++m_findGeneration;
    m_pool.waitForDone();
}

int ChatLogModel::BaseRows() const
{
    return m_base ? int(m_base->lines.size()) : 0;
}

int ChatLogModel::rowCount(const QModelIndex& parent) const
{
    // Lines still in m_incoming are not rows until FlushAppended.
    return parent.isValid() ? 0 : BaseRows() + int(m_appended.size());
}

QVariant ChatLogModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return QVariant();
    return Line(index.row());
}

QString ChatLogModel::Line(int row) const
{
    const int base = BaseRows();
    if (row < 0)
        return QString();
    // Rows below BaseRows come from the file, decoded now; later ones index m_appended, whose
    // value() gives an empty string past its end.
    if (row < base)
        return LineOf(*m_base, row);
    return m_appended.value(row - base);
}

QString ChatLogModel::PlainText() const
{
    QString out;
    // Decodes every row, so the cost grows with the whole log.
    for (int row = 0, rows = rowCount(); row < rows; ++row) {
        if (row > 0)
            out += QLatin1Char('\n');
        out += Line(row);
    }
    return out;
}

void ChatLogModel::Load(const QString& path)
{
    // Bumped first, so an OnRead still queued from an earlier Load is ignored.
    const quint64 generation = ++m_loadGeneration;
    // Lines logged from now on reach the form through AppendLine: read only
    // what the file holds at this moment, so none is shown twice.
    const qint64 size = QFileInfo(path).size();
    // m_appended is kept, so lines appended before the read ends follow the file's lines.
    beginResetModel();
    m_base.reset();
    m_loaded = false;
    RecomputeLongest();
    endResetModel();
    m_pool.start([this, path, size, generation, worker = m_worker] {
        auto text = std::make_shared<const Text>(Read(path, size));
        // Checked after the read, which can be long: nothing may be posted to a model being
        // destroyed.
        if (m_cancel)
            return;
        QMetaObject::invokeMethod(
            this, [this, text, generation] { OnRead(text, generation); }, Qt::QueuedConnection);
        // Folded at once: the first find should not have to wait for it.
        worker->Fold(text, m_cancel);
    });
}

void ChatLogModel::OnRead(std::shared_ptr<const Text> text, quint64 generation)
{
    // The result of a superseded Load, or of one followed by Clear, is dropped.
    if (generation != m_loadGeneration)
        return;
    beginResetModel();
    m_base = std::move(text);
    m_loaded = true;
    RecomputeLongest();
    endResetModel();
    // A find text set before the file arrived is searched again now that the lines exist.
    if (!m_needle.isEmpty())
        StartFind();
    emit Loaded();
}

void ChatLogModel::AppendLine(const QString& line)
{
    m_incoming << line.trimmed();
    // Not restarted while pending: lines at 0, 50 and 90 ms all become rows at 100 ms.
    if (!m_appendTimer.isActive())
        m_appendTimer.start();
}

void ChatLogModel::FlushAppended()
{
    // When called directly, this cancels the pending timeout, so no second flush follows.
    m_appendTimer.stop();
    if (m_incoming.isEmpty())
        return;
    const int first = rowCount();
    // Three lines onto 10 rows insert rows 10 to 12.
    beginInsertRows(QModelIndex(), first, first + int(m_incoming.size()) - 1);
    m_appended += m_incoming;
    m_incoming.clear();
    for (int row = first; row < rowCount(); ++row) {
        // Compared by character count against the current longest row, which is decoded again each
        // time.
        if (m_longest < 0 || Line(row).size() > Line(m_longest).size())
            m_longest = row;
        // While a find runs, it catches up on these rows when it is done.
        if (!m_needle.isEmpty() && !m_searching && Fold(Line(row)).contains(m_needle))
            SetHit(row);
    }
    endInsertRows();
    emit LinesAppended();
    // Tells views the hit count changed; while a find runs, OnMatches emits it instead.
    if (!m_needle.isEmpty() && !m_searching)
        emit MatchesReady();
}

void ChatLogModel::Clear()
{
    // A read still in flight now lands as stale.
    ++m_loadGeneration;
    beginResetModel();
    m_base.reset();
    m_appended.clear();
    m_incoming.clear();
    // An empty log counts as loaded: nothing is pending.
    m_loaded = true;
    RecomputeLongest();
    endResetModel();
    // Restarts the find on the emptied rows, which resets the hits and the count.
    SetFindText(m_needle);
}

void ChatLogModel::RecomputeLongest()
{
    // Starts from the file's longest row, measured in bytes by Read, and lets appended rows beat
    // it by character count.
    m_longest = m_base ? m_base->longest : -1;
    for (int row = BaseRows(); row < rowCount(); ++row)
        if (m_longest < 0 || Line(row).size() > Line(m_longest).size())
            m_longest = row;
}

// ---- Finding ----

void ChatLogModel::SetFindText(const QString& text)
{
    m_needle = Fold(text);
    StartFind();
}

void ChatLogModel::StartFind()
{
    // Jobs and queued results of older finds compare against this and stop or are dropped.
    const quint64 generation = ++m_findGeneration;
    m_hits.clear();
    m_matchingLines = 0;
    // An empty needle finishes at once, with no hits and no job.
    if (m_needle.isEmpty()) {
        m_searching = false;
        emit MatchesReady();
        return;
    }
    m_searching = true;
    // The row count at start: OnMatches checks the rows appended after it.
    const int rows = rowCount();
    // The job captures copies and shared pointers, so appends or loads in the model's thread don't
    // change what it scans.
    m_pool.start([this, generation, rows, needle = m_needle, base = m_base, appended = m_appended, worker = m_worker] {
        const auto stale = [&] { return generation != m_findGeneration.load(); };
        if (stale())
            return;
        std::vector<quint64> bits;
        int lines = 0;
        if (base && !base->lines.empty()) {
            // Folds again when the worker holds another text, as after a cancelled fold; usually
            // the load job has already folded this one.
            if (worker->base != base && !worker->Fold(base, m_cancel))
                return;
            // One scan of the whole folded text; a match counts when it lies
            // inside one line.
            const QByteArray key = needle.toUtf8();
            const char* folded = worker->folded.constData();
            const qsizetype size = worker->folded.size();
            const std::vector<qsizetype>& starts = worker->starts;
            std::size_t line = 0;
            qsizetype from = 0;
            while (from < size) {
                if (stale())
                    return;
                const qsizetype windowEnd = std::min(size, from + kChunk);
                // Each window reaches key.size() - 1 bytes past windowEnd, so a match that starts
                // before windowEnd but ends after it is still found; with no hit, no match starts
                // before windowEnd.
                const qsizetype windowSize = std::min(size, windowEnd + key.size() - 1) - from;
                const void* hit =
                    memmem(folded + from, std::size_t(windowSize), key.constData(), std::size_t(key.size()));
                if (!hit) {
                    from = windowEnd;
                    continue;
                }
                const qsizetype at = static_cast<const char*>(hit) - folded;
                // line only moves forward, because from does, so the whole scan walks starts once.
                while (starts[line + 1] <= at)
                    ++line;
                // The line's "\n" is at starts[line + 1] - 1, and the match must end before it. In
                // "ab\ncd\n" with starts {0, 3, 6}, "cd" at 3 ends at 5 < 6 and counts; "b\nc" at
                // 1 ends at 4, which is not < 3.
                if (at + key.size() < starts[line + 1]) {
                    SetBit(bits, int(line));
                    ++lines;
                    // One match is enough to mark a line, so the scan skips to the next line.
                    from = starts[line + 1];
                } else {
                    // A match that crosses a "\n" is rejected; the scan tries again one byte later
                    // in case an overlapping match fits.
                    from = at + 1;
                }
            }
        }
        const int baseRows = base ? int(base->lines.size()) : 0;
        // The appended rows in the copy are checked as strings; their rows follow the file's.
        for (int i = 0; i < appended.size(); ++i) {
            if (Fold(appended[i]).contains(needle)) {
                SetBit(bits, baseRows + i);
                ++lines;
            }
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, bits = std::move(bits), lines, rows]() mutable {
                OnMatches(generation, std::move(bits), lines, rows);
            },
            Qt::QueuedConnection);
    });
}

void ChatLogModel::OnMatches(quint64 generation, std::vector<quint64> bits, int lines, int rows)
{
    // A newer find or a Clear has started since; its own result will come.
    if (generation != m_findGeneration)
        return;
    m_hits = std::move(bits);
    m_matchingLines = lines;
    // Rows appended while the worker searched.
    for (int row = rows; row < rowCount(); ++row)
        if (Fold(Line(row)).contains(m_needle))
            SetHit(row);
    // Cleared only after the catch-up above: FlushAppended skips hits while this is set, so the
    // rows it added during the find were marked only here.
    m_searching = false;
    emit MatchesReady();
}

void ChatLogModel::SetHit(int row)
{
    // A row is marked at most once, so m_matchingLines counts lines, not matches.
    if (!Bit(m_hits, row)) {
        SetBit(m_hits, row);
        ++m_matchingLines;
    }
}

bool ChatLogModel::LineMatches(int row) const
{
    // No row matches while a find runs, so views never show half-built results.
    return !m_searching && !m_needle.isEmpty() && row >= 0 && Bit(m_hits, row);
}

QList<qsizetype> ChatLogModel::MatchesIn(int row) const
{
    QList<qsizetype> out;
    if (!LineMatches(row))
        return out;
    const QString folded = Fold(Line(row));
    // Steps one past each start, so overlapping matches count: "aa" in "aaa" gives 0 and 1.
    for (qsizetype at = folded.indexOf(m_needle); at >= 0; at = folded.indexOf(m_needle, at + 1))
        out << at;
    return out;
}

int ChatLogModel::NextHit(int row) const
{
    const int rows = rowCount();
    if (row < 0)
        row = 0;
    // Scans whole words from the one holding row; a row past the bitmap's end finds nothing.
    for (std::size_t word = std::size_t(row) / 64; word < m_hits.size(); ++word) {
        quint64 bits = m_hits[word];
        // In the first word, bits below row are masked off: for row 70 that is word 1 shifted by
        // 6, which ignores rows 64 to 69.
        if (word == std::size_t(row) / 64)
            bits &= ~quint64(0) << (row % 64);
        if (bits) {
            const int found = int(word * 64) + std::countr_zero(bits);
            // A hit is accepted only below rowCount().
            return found < rows ? found : -1;
        }
    }
    return -1;
}

int ChatLogModel::PreviousHit(int row) const
{
    if (row < 0 || m_hits.empty())
        return -1;
    // A row past the bitmap starts at its last word, whose bits all lie below row, so the mask
    // leaves them all.
    std::size_t word = std::min(std::size_t(row) / 64, m_hits.size() - 1);
    for (;; --word) {
        quint64 bits = m_hits[word];
        if (word == std::size_t(row) / 64)
            bits &= ~quint64(0) >> (63 - row % 64);
        if (bits)
            return int(word * 64) + 63 - std::countl_zero(bits);
        if (word == 0)
            return -1;
    }
}

std::optional<ChatLogModel::Position> ChatLogModel::NextMatch(Position from, bool inclusive) const
{
    if (m_searching || m_needle.isEmpty())
        return std::nullopt;
    // A negative line starts from the top.
    if (from.line < 0)
        from = {0, 0};
    // On the starting line only columns after from count, or at it when inclusive; after that
    // comes the first match of each later hit row.
    for (qsizetype column : MatchesIn(from.line))
        if (column > from.column || (inclusive && column == from.column))
            return Position{from.line, column};
    for (int row = NextHit(from.line + 1); row >= 0; row = NextHit(row + 1))
        if (const QList<qsizetype> columns = MatchesIn(row); !columns.isEmpty())
            return Position{row, columns.first()};
    return std::nullopt;
}

std::optional<ChatLogModel::Position> ChatLogModel::PreviousMatch(Position before) const
{
    if (m_searching || m_needle.isEmpty() || before.line < 0)
        return std::nullopt;
    const int rows = rowCount();
    // Past the last row, the search starts at the end of that row, where column size + 1 lets
    // every match in it count. With no rows, line -1 finds nothing and the result is none.
    if (before.line >= rows)
        before = {rows - 1, Line(rows - 1).size() + 1};
    const QList<qsizetype> here = MatchesIn(before.line);
    // Takes the latest column strictly before before.column, then the last match of each earlier
    // hit row.
    for (auto it = here.rbegin(); it != here.rend(); ++it)
        if (*it < before.column)
            return Position{before.line, *it};
    for (int row = PreviousHit(before.line - 1); row >= 0; row = PreviousHit(row - 1))
        if (const QList<qsizetype> columns = MatchesIn(row); !columns.isEmpty())
            return Position{row, columns.last()};
    return std::nullopt;
}
