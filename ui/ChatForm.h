#pragma once

#include <QDateTime>
#include <QWidget>

#include "core/Data.h"
#include "ui/ChatTranscript.h"

class ChatPane;
class QLineEdit;

// A private conversation with one user. Created on demand (a message arrives
// or the user chooses to message someone); it asks the server to track the
// partner, so that the partner's status changes show as status lines. The
// graph names it by the partner's "user_chat_widget" item.
class ChatForm : public QWidget, public DataHandler {
    Q_OBJECT
public:
    explicit ChatForm(ItemPtr user, QWidget* parent = nullptr);
    ~ChatForm() override;

    QString User() const { return m_userName; }
    ItemPtr UserItem() const { return m_user; }
    static ChatForm* Of(ItemPtr user);

    // Shows a line from `user` (the partner, or ourselves for the local echo).
    void AddChat(const QString& user, const QString& text);
    void AddStatusMessage(const QString& text);
    void CheckChatInactivity(const QDateTime& now = QDateTime::currentDateTime());
    bool IsPartnerOnline() const;

    ChatPane* Pane() const { return m_pane; }
    QLineEdit* Input() const { return m_input; }
    const ChatActivity& Activity() const { return m_transcript.Activity(); }

signals:
    // The partner came online or went offline: the tab's dot follows.
    void PartnerOnlineChanged(bool online);

public slots:
    void OnActionTriggered(QWidget* widget, const QString& id);

private slots:
    void OnReturnPressed();

private:
    void OnOnline(ItemPtr user);
    void OnOffline(ItemPtr user);
    void OnAway(ItemPtr user);
    void OnAvailable(ItemPtr user);

    ItemPtr m_user;
    QString m_userName;
    ItemPtr m_formItem;
    ChatPane* m_pane;
    QLineEdit* m_input;
    ChatTranscript m_transcript;
};
