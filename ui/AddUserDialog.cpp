/*
 * Asks the server whether a typed user name exists and, if it does, marks that user as being on
 * the user list. OnAddClicked checks the name locally, stores it as the pending request, locks the
 * input and sends the query. OnAddUserResponse, wired to the server's AddUserResponse signal, acts
 * only on the pending name and then unlocks the input.
 */
#include "ui/AddUserDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Data.h"
#include "net/Server.h"

AddUserDialog::AddUserDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("addUserDialog"));
    // The dialog deletes itself when closed, so it must not be used after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Add User"));
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("addUserName"));
    m_name->setAccessibleName(tr("User name:"));
    m_add = new QPushButton(tr("Add User"));
    m_add->setObjectName(QStringLiteral("addUserButton"));
    m_add->setDefault(true);
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("addUserStatus"));
    auto* form = new QFormLayout;
    form->addRow(tr("User name:"), m_name);
    auto* row = new QHBoxLayout;
    row->addWidget(m_status, 1);
    row->addWidget(m_add);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(row);
    connect(m_add, &QPushButton::clicked, this, &AddUserDialog::OnAddClicked);
    // Without a server object no response can arrive, but OnAddClicked refuses before locking, so
    // the dialog never stays locked.
    if (gp_server)
        connect(gp_server, &Server::AddUserResponse, this, &AddUserDialog::OnAddUserResponse);
}

void AddUserDialog::OnAddClicked()
{
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        m_status->setText(tr("User name must not be empty."));
        return;
    }
    if (!gp_server || !gp_server->IsConnected()) {
        m_status->setText(tr("Must be online to add a user to your list."));
        return;
    }
    // Looked up with HasItem, unlike the GetItem used once the server confirms the name; a user
    // who already carries "in_user_list" needs no round trip to the server.
    const ItemPtr user = d.GetType("user")->HasItem(Value(name));
    if (user && user["in_user_list"]) {
        m_status->setText(tr("User already in list."));
        return;
    }
    m_status->setText(tr("Adding user..."));
    // The input stays locked until the matching response, so a second name cannot be sent while
    // one is in flight.
    m_pending = name;
    SetLocked(true);
    gp_server->AddUser(name);
}

void AddUserDialog::OnAddUserResponse(const QString& user, bool exists)
{
    // Responses for any other name, or arriving when nothing is pending, are ignored.
    if (m_pending.isEmpty() || user != m_pending)
        return;
    m_pending.clear();
    SetLocked(false);
    if (!exists) {
        m_status->setText(tr("User name does not exist."));
        return;
    }
    // GetItem gives a confirmed user an item even if none existed yet. The "in_user_list" item is
    // added only when missing, so a repeated answer does not add it twice.
    const ItemPtr item = d.GetType("user")->GetItem(Value(user));
    if (!item["in_user_list"])
        item += d.GetType("in_user_list")->NewItem();
    m_status->setText(tr("User added to list."));
}

void AddUserDialog::SetLocked(bool locked)
{
    m_name->setEnabled(!locked);
    m_add->setEnabled(!locked);
}
