/*
 * Builds the login options page: read-only fields for the user name and listening port, each with
 * a button that asks the main window for a dialog by emitting ActionRequested with an action id, a
 * UPnP box bound to its setting, a port note label, and editable server host and port fields. The
 * constructor leaves every field empty. Init must run once the schema and action toolbar exist; it
 * makes OnSettingChanged follow four global settings. ShowSettings fills the fields after the data
 * file is loaded. Server edits are written back by SaveServer when editing finishes.
 */
#include "ui/LoginOptionsPage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/PathNode.h"
#include "core/Settings.h"
#include "net/PortForwarder.h"
#include "ui/ActionSetToolBar.h"
#include "ui/SettingBindings.h"

LoginOptionsPage::LoginOptionsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("loginOptionsPage"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;

    m_username = new QLineEdit;
    m_username->setObjectName(QStringLiteral("usernameDisplay"));
    m_username->setReadOnly(true);
    auto* changeUser = new QPushButton(tr("Change &Username/Password..."));
    changeUser->setObjectName(QStringLiteral("changeUserButton"));
    // The page opens no dialog itself; MainWindow::OnToolBarActionTriggered receives this id and
    // decides what to show.
    connect(changeUser, &QPushButton::clicked, this,
            [this] { emit ActionRequested(this, QStringLiteral("set_user_pass")); });
    auto* userRow = new QHBoxLayout;
    userRow->addWidget(m_username, 1);
    userRow->addWidget(changeUser);
    form->addRow(tr("Username"), userRow);
    m_username->setAccessibleName(tr("Username"));

    m_port = new QLineEdit;
    m_port->setObjectName(QStringLiteral("portDisplay"));
    m_port->setReadOnly(true);
    m_port->setAccessibleName(tr("Listening port"));
    auto* changePort = new QPushButton(tr("Change Listening &Port..."));
    changePort->setObjectName(QStringLiteral("changePortButton"));
    connect(changePort, &QPushButton::clicked, this,
            [this] { emit ActionRequested(this, QStringLiteral("set_listening_port")); });
    auto* portRow = new QHBoxLayout;
    portRow->addWidget(m_port, 1);
    portRow->addWidget(changePort);
    form->addRow(tr("Listening port"), portRow);

    m_upnp = new QCheckBox(tr("use &UPnP"));
    m_upnp->setObjectName(QStringLiteral("upnpBox"));
    SettingBindings::Bind(m_upnp, "use_upnp");
    // Bound first, so the setting is written before a discovery starts.
    connect(m_upnp, &QCheckBox::toggled, this, [](bool on) {
        // Only switching the box on, with a forwarder present, calls Init; switching it off calls
        // nothing here.
        if (on && portForwarder)
            portForwarder->Init();
    });
    form->addRow(QString(), m_upnp);

    m_obfuscated = new QLabel;
    m_obfuscated->setObjectName(QStringLiteral("obfuscatedPortLabel"));
    m_obfuscated->setWordWrap(true);
    form->addRow(QString(), m_obfuscated);

    m_serverHost = new QLineEdit;
    m_serverHost->setObjectName(QStringLiteral("serverHostEdit"));
    m_serverPort = new QLineEdit;
    m_serverPort->setObjectName(QStringLiteral("serverPortEdit"));
    // Empty text or a value outside 1 to 65535, such as 0 or 70000, is not acceptable input, so
    // SaveServer skips the port.
    m_serverPort->setValidator(new QIntValidator(1, 65535, m_serverPort));
    form->addRow(tr("&Server"), m_serverHost);
    form->addRow(tr("Server p&ort"), m_serverPort);
    connect(m_serverHost, &QLineEdit::editingFinished, this, &LoginOptionsPage::SaveServer);
    connect(m_serverPort, &QLineEdit::editingFinished, this, &LoginOptionsPage::SaveServer);

    layout->addLayout(form);
    auto* note = new QLabel(tr("A new user name, password or server is used at the next login."));
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);
}

void LoginOptionsPage::Init()
{
    // One path per setting, a root on the global item and a child on "global_value"; all four
    // paths report to OnSettingChanged, which redraws the user name, port and note together rather
    // than only the one that changed.
    for (const char* setting : {"username", "listening_port", "new_listening_port", "obfuscated_listening_port"}) {
        auto* root = new PathNode(d.GetType("global")->GetItem(Value(setting)));
        new PathNode(root, "global_value", PathNodeRelation::HasPartner);
        AddPathHandler(root, &LoginOptionsPage::OnSettingChanged);
    }
    actionBar->RegisterWidget(this, QStringLiteral("login_options"));
}

void LoginOptionsPage::ShowSettings()
{
    // This shows the bare port; the pending-port note appears only once OnSettingChanged has run.
    m_username->setText(GetSetting("username"));
    m_port->setText(GetSetting("listening_port"));
    SettingBindings::Show(m_upnp, "use_upnp");
    m_serverHost->setText(GetSetting("server_host"));
    m_serverPort->setText(GetSetting("server_port"));
    RefreshObfuscatedLabel();
}

void LoginOptionsPage::OnSettingChanged(ItemPtr)
{
    m_username->setText(GetSetting("username"));
    QString port = GetSetting("listening_port");
    const QString pending = GetSetting("new_listening_port");
    // With listening_port 2234 and new_listening_port 2240 the field reads "2234 (2240 after a
    // restart)"; an empty pending value, or one equal to the port, shows the port alone.
    if (!pending.isEmpty() && pending != port)
        port = tr("%1 (%2 after a restart)").arg(port, pending);
    m_port->setText(port);
    RefreshObfuscatedLabel();
}

void LoginOptionsPage::RefreshObfuscatedLabel()
{
    m_obfuscated->setText(tr("Obfuscated port is %1, if you're manually forwarding your ports be sure to open it as "
                             "well.")
                              .arg(GetSetting("obfuscated_listening_port")));
}

void LoginOptionsPage::SaveServer()
{
    const QString host = m_serverHost->text().trimmed();
    // A blank host is never written, so clearing the field keeps the stored server; the field
    // itself is not refilled.
    if (!host.isEmpty())
        SetSetting("server_host", Value(host));
    // The port is saved on its own: a valid port is written even when the host was blank and
    // skipped.
    if (m_serverPort->hasAcceptableInput())
        SetSetting("server_port", Value(m_serverPort->text().trimmed()));
}
