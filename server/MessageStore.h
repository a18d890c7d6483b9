#pragma once

#include <QtGlobal>

#include <string>
#include <vector>

class ServerDatabase;

// Private messages kept until their recipient acknowledges them. The id is
// the message id on the wire.
class MessageStore {
public:
    struct Message {
        quint32 id = 0;
        quint32 time = 0;  // seconds since 1970
        std::string sender;
        std::string text;
    };

    // A recipient that never logs in cannot fill the disk: beyond this many
    // waiting messages, new ones for it are refused.
    static constexpr int kMaxWaitingPerRecipient = 1000;

    explicit MessageStore(ServerDatabase& database);

    // The new message's id, or 0 when refused or on a database error.
    quint32 Store(const std::string& recipient, const std::string& sender, quint32 time, const std::string& text);
    // Waiting messages of the recipient, oldest first.
    std::vector<Message> Waiting(const std::string& recipient) const;
    // Deletes the message if it is addressed to recipient; true when deleted.
    bool Acknowledge(const std::string& recipient, quint32 id);

private:
    ServerDatabase& m_database;
};
