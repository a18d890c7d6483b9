#pragma once

#include <QString>

// The server's SQLite file (or ":memory:"): opens its own QtSql connection
// and creates the tables that Accounts and MessageStore use. Every statement
// against it binds its values; none is built from outside text.
class ServerDatabase {
public:
    explicit ServerDatabase(const QString& path);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    bool IsOpen() const { return m_open; }
    QString ErrorText() const { return m_error; }
    // The QtSql connection name, for QSqlDatabase::database().
    QString ConnectionName() const { return m_connection; }

private:
    bool CreateSchema();

    QString m_connection;
    QString m_error;
    bool m_open = false;
};
