#include "server/ServerDatabase.h"

#include <QAtomicInteger>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {
QAtomicInteger<quint32> g_connectionCounter;
}

ServerDatabase::ServerDatabase(const QString& path)
    : m_connection(QStringLiteral("fernwave-server-%1").arg(g_connectionCounter.fetchAndAddRelaxed(1)))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(path);
    if (!db.open()) {
        m_error = db.lastError().text();
        return;
    }
    // Hashes are not passwords, but nobody else needs to read them. SQLite
    // gives its journal files the same permissions as the database.
    if (path != QLatin1String(":memory:"))
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_open = CreateSchema();
}

ServerDatabase::~ServerDatabase()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

bool ServerDatabase::CreateSchema()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    const char* statements[] = {
        // A server on a LAN: a lost last second of chat after a power cut is
        // acceptable, a corrupt file is not; WAL with NORMAL keeps both.
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS accounts ("
        " name BLOB PRIMARY KEY NOT NULL,"
        " salt BLOB NOT NULL,"
        " hash BLOB NOT NULL,"
        " iterations INTEGER NOT NULL,"
        " created INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS private_messages ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " recipient BLOB NOT NULL,"
        " sender BLOB NOT NULL,"
        " time INTEGER NOT NULL,"
        " text BLOB NOT NULL)",
        "CREATE INDEX IF NOT EXISTS private_messages_recipient ON private_messages(recipient, id)",
    };
    for (const char* statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(QString::fromLatin1(statement))) {
            m_error = query.lastError().text();
            return false;
        }
    }
    return true;
}
