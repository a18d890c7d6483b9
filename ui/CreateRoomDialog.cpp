/*
 * Asks for a room name and a private flag. On OK, it asks the server to enter that room and then
 * closes.
 */
#include "ui/CreateRoomDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "net/Server.h"

CreateRoomDialog::CreateRoomDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("createRoomDialog"));
    setWindowTitle(tr("Create Room"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("roomNameEdit"));
    form->addRow(tr("Room &name:"), m_name);
    m_private = new QCheckBox(tr("&Private room"));
    m_private->setObjectName(QStringLiteral("privateBox"));
    form->addRow(QString(), m_private);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void CreateRoomDialog::accept()
{
    // A name of only spaces counts as empty, so the dialog stays open and the cursor goes back to
    // the name field.
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        m_name->setFocus();
        return;
    }
    // Without a server the dialog still closes, but no room is entered.
    if (gp_server)
        gp_server->EnterRoom(name, m_private->isChecked());
    QDialog::accept();
}
