/*
 * Keeps private messages in the private_messages table, using the QtSql connection that
 * ServerDatabase registered. Each call looks that connection up by name and does not open it.
 * Store checks how many messages already wait for the recipient before it inserts. Waiting reads
 * the messages back ordered by id. Acknowledge deletes a row only when both the id and the
 * recipient match. Names and text are bound as raw bytes.
 */
#include "server/MessageStore.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include "server/ServerDatabase.h"

namespace {

// Copies exactly size() bytes, so any embedded zero bytes survive when the value is bound.
QByteArray Bytes(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

// Inverse of Bytes for a column read back: the length comes from the QByteArray, not from the
// first zero byte.
std::string String(const QVariant& v)
{
    const QByteArray bytes = v.toByteArray();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

}  // namespace

MessageStore::MessageStore(ServerDatabase& database) : m_database(database) {}

quint32 MessageStore::Store(const std::string& recipient, const std::string& sender, quint32 time,
                            const std::string& text)
{
    QSqlDatabase db = QSqlDatabase::database(m_database.ConnectionName(), false);
    QSqlQuery count(db);
    count.prepare(QStringLiteral("SELECT COUNT(*) FROM private_messages WHERE recipient = ?"));
    count.addBindValue(Bytes(recipient));
    // A failed count also refuses the message. With 1000 messages already waiting, the 1001st
    // returns 0 and nothing is inserted.
    if (!count.exec() || !count.next() || count.value(0).toLongLong() >= kMaxWaitingPerRecipient)
        return 0;

    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO private_messages (recipient, sender, time, text) VALUES (?, ?, ?, ?)"));
    insert.addBindValue(Bytes(recipient));
    insert.addBindValue(Bytes(sender));
    insert.addBindValue(qint64(time));
    insert.addBindValue(Bytes(text));
    if (!insert.exec())
        return 0;
    const qint64 id = insert.lastInsertId().toLongLong();
    // Ids travel as uint32; past that the store is full rather than wrapping.
    if (id <= 0 || id > qint64(0xffffffffu)) {
        Acknowledge(recipient, quint32(id));
        return 0;
    }
    return quint32(id);
}

std::vector<MessageStore::Message> MessageStore::Waiting(const std::string& recipient) const
{
    std::vector<Message> messages;
    QSqlQuery query(QSqlDatabase::database(m_database.ConnectionName(), false));
    query.prepare(
        QStringLiteral("SELECT id, time, sender, text FROM private_messages WHERE recipient = ? ORDER BY id"));
    query.addBindValue(Bytes(recipient));
    // A failed query gives an empty list, which looks the same as having no waiting messages.
    if (!query.exec())
        return messages;
    while (query.next()) {
        Message m;
        m.id = quint32(query.value(0).toLongLong());
        m.time = quint32(query.value(1).toLongLong());
        m.sender = String(query.value(2));
        m.text = String(query.value(3));
        messages.push_back(std::move(m));
    }
    return messages;
}

bool MessageStore::Acknowledge(const std::string& recipient, quint32 id)
{
    QSqlQuery query(QSqlDatabase::database(m_database.ConnectionName(), false));
    query.prepare(QStringLiteral("DELETE FROM private_messages WHERE id = ? AND recipient = ?"));
    query.addBindValue(qint64(id));
    query.addBindValue(Bytes(recipient));
    // False both on a database error and when no row matched, for example an id that belongs to
    // another recipient.
    return query.exec() && query.numRowsAffected() > 0;
}
