/*
 * Builds the General options page from check boxes and a combo box, each bound by SettingBindings
 * to one setting key. It also has a button that only emits ColorsRequested for another class to
 * handle. ShowSettings reloads the five bound controls from their settings.
 */
#include "ui/GeneralOptionsPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/SettingBindings.h"

GeneralOptionsPage::GeneralOptionsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("generalOptionsPage"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;

    m_tray = new QCheckBox(tr("Minimize to tray [Windows only]"));
    m_tray->setObjectName(QStringLiteral("minimizeToTrayBox"));
    SettingBindings::Bind(m_tray, "minimize_to_tray");
    // Every toggle is also passed on as MinimizeToTrayChanged, so listeners learn of it as it
    // happens.
    connect(m_tray, &QCheckBox::toggled, this, &GeneralOptionsPage::MinimizeToTrayChanged);
    form->addRow(m_tray);
    m_expand = new QCheckBox(tr("Auto-expand newly browsed shares"));
    m_expand->setObjectName(QStringLiteral("expandNewSharesBox"));
    SettingBindings::Bind(m_expand, "expand_new_shares");
    form->addRow(m_expand);

    m_timestamps = new QComboBox;
    m_timestamps->setObjectName(QStringLiteral("timestampCombo"));
    // Each entry carries the setting value it stands for. The default that DefaultSettings writes,
    // activity_based, is the fourth entry.
    m_timestamps->addItem(tr("No timestamps"), QStringLiteral("no_timestamps"));
    m_timestamps->addItem(tr("Per message (long)"), QStringLiteral("per_message_long"));
    m_timestamps->addItem(tr("Per message (short)"), QStringLiteral("per_message_short"));
    m_timestamps->addItem(tr("Activity based"), QStringLiteral("activity_based"));
    SettingBindings::Bind(m_timestamps, "chat_timestamps");
    form->addRow(tr("Chat &timestamps:"), m_timestamps);

    auto* colors = new QPushButton(tr("Select Application &Colors..."));
    colors->setObjectName(QStringLiteral("colorsButton"));
    colors->setAccessibleName(tr("Select Application Colors"));
    connect(colors, &QPushButton::clicked, this, &GeneralOptionsPage::ColorsRequested);
    form->addRow(colors);

    m_logRooms = new QCheckBox(tr("Log room chat"));
    m_logRooms->setObjectName(QStringLiteral("logRoomChatBox"));
    SettingBindings::Bind(m_logRooms, "log_room_chat");
    form->addRow(m_logRooms);
    m_logPrivate = new QCheckBox(tr("Log private chat"));
    m_logPrivate->setObjectName(QStringLiteral("logPrivateChatBox"));
    SettingBindings::Bind(m_logPrivate, "log_private_chat");
    form->addRow(m_logPrivate);

    layout->addLayout(form);
    layout->addStretch(1);
}

void GeneralOptionsPage::ShowSettings()
{
    // The keys are the ones given to Bind in the constructor. The colours button has no setting to
    // show.
    SettingBindings::Show(m_tray, "minimize_to_tray");
    SettingBindings::Show(m_expand, "expand_new_shares");
    SettingBindings::Show(m_timestamps, "chat_timestamps");
    SettingBindings::Show(m_logRooms, "log_room_chat");
    SettingBindings::Show(m_logPrivate, "log_private_chat");
}
