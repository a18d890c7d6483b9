/*
 * Lets the user choose a listening port. The choice is stored as "new_listening_port" and leaves
 * "listening_port" unchanged, so the running client keeps its current port. accept() checks the
 * number, tells the user the outcome and closes; only an invalid port keeps the dialog open.
 */
#include "ui/ChangeListeningPortDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/Settings.h"
#include "ui/MessageBoxes.h"

ChangeListeningPortDialog::ChangeListeningPortDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("changeListeningPortDialog"));
    setWindowTitle(tr("Change Listening Port"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_port = new QLineEdit;
    m_port->setObjectName(QStringLiteral("portEdit"));
    // The mask takes a non-zero first digit followed by up to four more digits. A value such as
    // 70000 still passes the mask and is rejected in accept().
    m_port->setInputMask(QStringLiteral("D9999"));
    m_port->setText(GetSetting("listening_port"));
    form->addRow(tr("&Listening port:"), m_port);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void ChangeListeningPortDialog::accept()
{
    bool ok = false;
    const int port = m_port->text().trimmed().toInt(&ok);
    // Catches what the mask lets through: an empty field fails toInt, and five-digit values above
    // 65535 fail the upper bound.
    if (!ok || port < 1 || port > 65535) {
        MessageBoxes::Inform(this, tr("Invalid Port Number"), tr("Port number must be in the range of 1 to 65535."),
                             QStringLiteral("invalidPortBox"));
        return;
    }
    // An unchanged port closes the dialog without storing anything.
    if (port == GetSettingInt("listening_port")) {
        // Messages after a valid entry are parented to the dialog's parent, because the dialog
        // itself closes right after showing them.
        MessageBoxes::Inform(parentWidget(), tr("Port Number Not Changed"), tr("Port number has not been changed."),
                             QStringLiteral("portNotChangedBox"));
        QDialog::accept();
        return;
    }
    SetSetting("new_listening_port", Value(port));
    MessageBoxes::Inform(parentWidget(), tr("Change to Listening Port Pending"),
                         tr("Changes to the listening port will take effect after a client restart."),
                         QStringLiteral("portPendingBox"));
    QDialog::accept();
}
