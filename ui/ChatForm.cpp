/*
 * Hosts a private chat with one user: a ChatPane transcript above a one-line input. Construction
 * registers the form with the action bar under the "user_chat" set with a "user" key, and watches
 * the partner's "is_online" and "is_away" links to report status changes. It also links to the
 * user a "user_chat_widget" item holding this form's address, so Of() can find the form. The
 * destructor undoes the graph and event-bar entries. Lines pass through ChatTranscript, which may
 * decline them, and only accepted lines from others become event-bar announcements.
 */
#include "ui/ChatForm.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "core/PathNode.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/ChatFormat.h"
#include "presentation/ChatLog.h"
#include "ui/ActionSetToolBar.h"
#include "ui/ChatPages.h"
#include "ui/ChatPane.h"
#include "ui/EventToolBar.h"

ChatForm::ChatForm(ItemPtr user, QWidget* parent)
    : QWidget(parent),
      m_user(user),
      m_userName(user.AsString()),
      m_pane(new ChatPane(false)),
      m_transcript(m_pane, ChatLog::Kind::User, m_userName, m_user, "log_private_chat")
{
    setObjectName(QStringLiteral("chatForm"));
    m_pane->setObjectName(QStringLiteral("privateChatPane"));
    m_pane->setAccessibleName(tr("Chat with %1").arg(m_userName));
    m_input = new QLineEdit;
    m_input->setObjectName(QStringLiteral("privateChatInput"));
    m_input->setAccessibleName(tr("Message to %1").arg(m_userName));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pane, 1);
    layout->addWidget(m_input);
    // Focusing the form focuses the input, so switching to this chat lets the user type at once.
    setFocusProxy(m_input);
    connect(m_input, &QLineEdit::returnPressed, this, &ChatForm::OnReturnPressed);

    if (actionBar) {
        actionBar->RegisterWidget(this, QStringLiteral("user_chat"));
        actionBar->AddWidgetKey(this, QStringLiteral("user"), m_userName);
        connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &ChatForm::OnActionTriggered);
    }

    // Each watch builds a two-node path from the user to one link type and calls f when that link
    // appears or disappears.
    const auto watch = [this](const char* type, PathNodeRelation relation, void (ChatForm::*f)(ItemPtr)) {
        auto* root = new PathNode(m_user);
        new PathNode(root, type, relation);
        AddPathHandler(root, f);
    };
    watch("is_online", PathNodeRelation::GetsPartner, &ChatForm::OnOnline);
    watch("is_online", PathNodeRelation::LosesPartner, &ChatForm::OnOffline);
    watch("is_away", PathNodeRelation::GetsPartner, &ChatForm::OnAway);
    watch("is_away", PathNodeRelation::LosesPartner, &ChatForm::OnAvailable);

    // The item's value is this form's address, which Of() reads back as a ChatForm pointer.
    m_formItem = d.GetType("user_chat_widget")->GetItem(Value(this));
    m_user += m_formItem;
    if (gp_server)
        gp_server->TrackUser(m_userName);
}

ChatForm::~ChatForm()
{
    // Handlers are removed first, so no watched link change reaches a form being destroyed.
    RemoveDataHandlers();
    if (eventToolBar)
        eventToolBar->RemoveEvent(this);
    // Removing the item takes it off the user, so Of() stops returning this form.
    m_formItem.Remove();
}

ChatForm* ChatForm::Of(ItemPtr user)
{
    const ItemPtr item = user ? user["user_chat_widget"] : ItemPtr();
    return item ? item.AsPointer<ChatForm>() : nullptr;
}

bool ChatForm::IsPartnerOnline() const
{
    return m_user.IsConnected("is_online");
}

void ChatForm::AddChat(const QString& user, const QString& text)
{
    // The transcript can refuse a line; a refused line raises no event either.
    if (!m_transcript.AddChat(user, text))
        return;
    // Our own echoed line is no news to us.
    if (eventToolBar && user != GetSetting("username")) {
        const QString announcement = ChatFormat::Announcement(user, text.trimmed());
        eventToolBar->AddEvent(QStringLiteral(":/icons/chat_icon"), announcement, this, announcement);
    }
}

void ChatForm::AddStatusMessage(const QString& text)
{
    m_transcript.AddStatusMessage(text);
}

void ChatForm::CheckChatInactivity(const QDateTime& now)
{
    m_transcript.CheckChatInactivity(now);
}

void ChatForm::OnReturnPressed()
{
    const QString text = m_input->text();
    // Cleared before the check, so an entry of only whitespace is simply discarded.
    m_input->clear();
    if (text.trimmed().isEmpty())
        return;
    // Echoed locally under our own name before sending; AddChat's name test keeps this echo off
    // the event bar.
    AddChat(GetSetting("username"), text);
    if (gp_server)
        gp_server->SendPrivateChat(m_userName, text);
}

void ChatForm::OnOnline(ItemPtr)
{
    emit PartnerOnlineChanged(true);
}

void ChatForm::OnOffline(ItemPtr)
{
    emit PartnerOnlineChanged(false);
}

void ChatForm::OnAway(ItemPtr)
{
    AddStatusMessage(ChatFormat::AvailabilityText(m_userName, true));
}

void ChatForm::OnAvailable(ItemPtr)
{
    // Going offline also ends "away": that is not "available".
    if (IsPartnerOnline())
        AddStatusMessage(ChatFormat::AvailabilityText(m_userName, false));
}

void ChatForm::OnActionTriggered(QWidget* widget, const QString& id)
{
    // Every chat form gets every action-bar signal, so each one acts only on actions aimed at
    // itself.
    if (widget != this)
        return;
    if (id == QLatin1String("user_chat_log") && chatPages)
        chatPages->OpenChatLog(m_user);
}
