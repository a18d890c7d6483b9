#include "shares/FolderWalker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {
// A batch is handed over at this many records or after this long, whichever
// comes first: small enough for the receiver to apply without a visible
// pause, large enough to keep the queue short.
constexpr std::size_t kBatchRecords = 256;
constexpr qint64 kBatchMs = 20;
// Batches handed over and not yet applied: enough to keep the receiver busy
// while the walker reads on, few enough to keep memory flat (a batch is some
// 100 KB at most).
constexpr int kMaxPendingBatches = 16;

bool IsPassTwoSeparator(char c)
{
    return c == ' ' || c == '/' || c == '\\';
}
}  // namespace

FolderWalker::FolderWalker(QObject* parent) : QObject(parent), m_batchRecords(kBatchRecords)
{
    qRegisterMetaType<WalkBatchPtr>();
    SetMaxPendingBatches(kMaxPendingBatches);
}

void FolderWalker::SetMaxPendingBatches(int count)
{
    if (count > m_maxPending)
        m_free.release(count - m_maxPending);
    else
        m_free.acquire(m_maxPending - count);
    m_maxPending = count;
}

void FolderWalker::Cancel()
{
    m_cancel.store(true);
    // Enough units for every waiting and later hand-over to pass at once.
    m_free.release(1 << 20);
}

void FolderWalker::AddTokens(std::string_view text, quint32 base, std::vector<WalkBatch::Span>& out)
{
    const std::size_t first = out.size();
    const auto add = [&](std::size_t from, std::size_t to) {
        const std::string_view token = text.substr(from, to - from);
        for (std::size_t n = first; n < out.size(); ++n)
            if (text.substr(out[n].offset - base, out[n].length) == token)
                return;
        out.push_back({quint32(base + from), quint32(to - from)});
    };
    // Pass 1: digits, ASCII letters and U+0080 to U+00FF (two bytes in
    // UTF-8, led by 0xC2 or 0xC3) make tokens; every other character parts them.
    std::size_t start = std::string_view::npos;
    for (std::size_t n = 0; n < text.size();) {
        const auto c = static_cast<unsigned char>(text[n]);
        std::size_t length = 1;
        bool token = false;
        if (c < 0x80) {
            token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        } else if (c >= 0xF0) {
            length = 4;
        } else if (c >= 0xE0) {
            length = 3;
        } else if (c >= 0xC0) {
            length = 2;
            token = c == 0xC2 || c == 0xC3;
        }
        length = std::min(length, text.size() - n);
        if (token && start == std::string_view::npos)
            start = n;
        else if (!token && start != std::string_view::npos) {
            add(start, n);
            start = std::string_view::npos;
        }
        n += length;
    }
    if (start != std::string_view::npos)
        add(start, text.size());
    // Pass 2: runs of anything but space, "/" and "\".
    start = std::string_view::npos;
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const bool separator = n == text.size() || IsPassTwoSeparator(text[n]);
        if (!separator && start == std::string_view::npos)
            start = n;
        else if (separator && start != std::string_view::npos) {
            add(start, n);
            start = std::string_view::npos;
        }
    }
}

void FolderWalker::Walk(quint64 walkId, const QString& folder)
{
    m_walkId = walkId;
    m_visited.clear();
    NewBatch();
    m_sinceFlush.start();
    WalkFolder(folder);
    Flush();
    m_visited.clear();
    m_batch.reset();
    emit WalkDone(walkId);
}

void FolderWalker::WalkFolder(const QString& folder)
{
    if (m_cancel.load())
        return;
    // Links are followed, so the same folder can turn up under many paths
    // (a link to a parent would otherwise never end).
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0 &&
        !m_visited.emplace(quint64(info.st_dev), quint64(info.st_ino)).second)
        return;

    Add(WalkRecord::Kind::EnterFolder, folder, 0);
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (m_cancel.load())
            return;
        if (entry.isDir())
            WalkFolder(entry.absoluteFilePath());
        else
            Add(WalkRecord::Kind::File, entry.fileName(), entry.size());
    }
    Add(WalkRecord::Kind::LeaveFolder, QString(), 0);
}

void FolderWalker::Add(WalkRecord::Kind kind, const QString& text, qint64 size)
{
    WalkBatch& batch = *m_batch;
    WalkRecord record;
    record.kind = kind;
    record.size = size;
    if (kind != WalkRecord::Kind::LeaveFolder) {
        const QByteArray bytes = text.toUtf8();
        record.text = quint32(batch.text.size());
        record.textLength = quint32(bytes.size());
        batch.text += bytes;
        // Most names hold a capital or two; the rest need no second copy.
        const QString lowerText = text.toLower();
        QByteArray lower = bytes;
        quint32 lowerAt = record.text;
        if (lowerText != text) {
            lower = lowerText.toUtf8();
            lowerAt = quint32(batch.text.size());
            batch.text += lower;
        }
        record.firstToken = quint32(batch.tokens.size());
        AddTokens(std::string_view(lower.constData(), std::size_t(lower.size())), lowerAt, batch.tokens);
        record.tokenCount = quint32(batch.tokens.size()) - record.firstToken;
    }
    batch.records.push_back(record);
    if (batch.records.size() >= m_batchRecords || m_sinceFlush.elapsed() >= kBatchMs)
        Flush();
}

void FolderWalker::Flush()
{
    if (m_batch->records.empty()) {
        m_sinceFlush.restart();
        return;
    }
    // The receiver applies batches at its own pace: wait while it is behind.
    if (!m_free.tryAcquire()) {
        m_waiting.store(true);
        m_free.acquire();
        m_waiting.store(false);
    }
    if (m_cancel.load())
        return;
    emit RecordsFound(m_walkId, m_batch);
    NewBatch();
    m_sinceFlush.restart();
}

void FolderWalker::NewBatch()
{
    m_batch = std::make_shared<WalkBatch>();
    m_batch->text.reserve(qsizetype(m_batchRecords * 64));
    m_batch->records.reserve(m_batchRecords);
    m_batch->tokens.reserve(m_batchRecords * 16);
}
