/*
 * Edits the stored login user name and password. Both fields start from the current settings.
 * accept() writes them back trimmed, but refuses an empty name by showing the error label and
 * keeping the dialog open. The first-run flag only adds a welcome text above the form.
 */
#include "ui/ChangeUsernamePasswordDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/Settings.h"

ChangeUsernamePasswordDialog::ChangeUsernamePasswordDialog(bool firstRun, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("changeUsernamePasswordDialog"));
    setWindowTitle(tr("Set Username/Password"));
    auto* layout = new QVBoxLayout(this);
    if (firstRun) {
        auto* welcome = new QLabel(tr("Welcome to Fernwave. Choose the user name and password you log in with. "
                                      "A new name is registered with the server at the first login."));
        welcome->setWordWrap(true);
        layout->addWidget(welcome);
    }
    auto* form = new QFormLayout;
    m_username = new QLineEdit(GetSetting("username"));
    m_username->setObjectName(QStringLiteral("usernameEdit"));
    m_password = new QLineEdit(GetSetting("password"));
    m_password->setObjectName(QStringLiteral("passwordEdit"));
    // Never shown in the clear.
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(tr("&Username:"), m_username);
    form->addRow(tr("&Password:"), m_password);
    layout->addLayout(form);
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("errorLabel"));
    // Hidden until an accept() fails, so the label takes no room when the dialog first opens.
    m_error->setStyleSheet(QStringLiteral("color: #a00000"));
    m_error->hide();
    layout->addWidget(m_error);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // The name field takes the focus even on first run, when the welcome label sits above it.
    m_username->setFocus();
}

void ChangeUsernamePasswordDialog::accept()
{
    const QString username = m_username->text().trimmed();
    if (username.isEmpty()) {
        // An empty name could never log in: say so and stay open.
        m_error->setText(tr("Please enter a user name."));
        m_error->show();
        m_username->setFocus();
        return;
    }
    // Settings change only after the name check passes; Cancel leaves both of them untouched.
    SetSetting("username", Value(username));
    // The password is trimmed as well, so spaces typed at its start or end are not stored.
    SetSetting("password", Value(m_password->text().trimmed()));
    QDialog::accept();
}
