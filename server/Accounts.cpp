/*
 * Creates and checks accounts in the database's accounts table. Login looks up the name. For a
 * found row it derives PBKDF2-SHA256 again from the row's own salt and iteration count and
 * compares the result with the stored hash in time that does not depend on where they differ. For
 * an absent name it draws a fresh random salt, derives at the configured count and inserts a new
 * row. Names are bound as the raw bytes of the std::string.
 */
#include "server/Accounts.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include "net/InputStream.h"
#include "server/ServerDatabase.h"

namespace {

constexpr int kSaltBytes = 16;
// 32 bytes is the SHA-256 output size, so each derivation produces exactly one PBKDF2 block.
constexpr int kHashBytes = 32;

QByteArray Bytes(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

QByteArray Derive(const std::string& password, const QByteArray& salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, Bytes(password), salt, iterations,
                                              kHashBytes);
}

// Takes as long for any mismatch as for a match.
bool SameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // The OR of all byte XORs is zero only if every byte pair matched, and the loop never stops
    // early at the first difference.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// Counts below 1 are raised to 1; for example, 0 or -5 becomes 1.
Accounts::Accounts(ServerDatabase& database, int iterations) : m_database(database), m_iterations(qMax(1, iterations))
{
}

bool Accounts::IsValidUserName(const std::string& name)
{
    // The 30-byte limit is checked on the encoded bytes before decoding, so a name of ten 3-byte
    // characters just fits.
    if (name.empty() || name.size() > size_t(kMaxUserNameBytes))
        return false;
    const QString text = ToQString(name);
    // Blankness is checked on the decoded characters, so non-ASCII space characters at either end
    // are refused too.
    if (text.front().isSpace() || text.back().isSpace())
        return false;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool Accounts::Exists(const std::string& name) const
{
    QSqlQuery query(QSqlDatabase::database(m_database.ConnectionName(), false));
    query.prepare(QStringLiteral("SELECT 1 FROM accounts WHERE name = ?"));
    query.addBindValue(Bytes(name));
    // False both for no matching row and for a failed query, so a database error looks like a
    // missing account.
    return query.exec() && query.next();
}

Accounts::LoginResult Accounts::Login(const std::string& name, const std::string& password)
{
    QSqlDatabase db = QSqlDatabase::database(m_database.ConnectionName(), false);
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT salt, hash, iterations FROM accounts WHERE name = ?"));
    query.addBindValue(Bytes(name));
    // A failed lookup returns before the insert, so a database error never leads on to creating an
    // account.
    if (!query.exec())
        return LoginResult::Failed;
    if (query.next()) {
        const QByteArray salt = query.value(0).toByteArray();
        const QByteArray hash = query.value(1).toByteArray();
        const int iterations = query.value(2).toInt();
        // A stored count below 1 is reported as Failed and never passed to the derivation.
        if (iterations < 1)
            return LoginResult::Failed;
        return SameBytes(Derive(password, salt, iterations), hash) ? LoginResult::Accepted : LoginResult::InvalidPass;
    }

    // No row matched: this is the first login of the name, which creates the account with a new
    // 16-byte salt.
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(salt.begin(), salt.end());
    QSqlQuery insert(db);
    insert.prepare(
        QStringLiteral("INSERT INTO accounts (name, salt, hash, iterations, created) VALUES (?, ?, ?, ?, ?)"));
    insert.addBindValue(Bytes(name));
    insert.addBindValue(salt);
    insert.addBindValue(Derive(password, salt, m_iterations));
    insert.addBindValue(m_iterations);
    insert.addBindValue(QDateTime::currentSecsSinceEpoch());
    // Created is returned only if the row was written; a failed insert gives Failed, and the
    // client is refused.
    return insert.exec() ? LoginResult::Created : LoginResult::Failed;
}
