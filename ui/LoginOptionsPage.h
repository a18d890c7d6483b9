#pragma once

#include <QWidget>

#include "core/Data.h"

class QCheckBox;
class QLabel;
class QLineEdit;

// Options > Login: the account, the listening ports, UPnP and the server.
class LoginOptionsPage : public QWidget, public DataHandler {
    Q_OBJECT
public:
    explicit LoginOptionsPage(QWidget* parent = nullptr);

    // Follows the settings it shows; the schema and the action toolbar must exist.
    void Init();
    // Shows the settings' values (after the data file is loaded).
    void ShowSettings();

    QLabel* ObfuscatedPortLabel() const { return m_obfuscated; }
    QCheckBox* UpnpBox() const { return m_upnp; }

signals:
    // A toolbar action asked for from the page's own buttons.
    void ActionRequested(QWidget* page, QString id);

private:
    void OnSettingChanged(ItemPtr);
    void RefreshObfuscatedLabel();
    void SaveServer();

    QLineEdit* m_username;
    QLineEdit* m_port;
    QCheckBox* m_upnp;
    QLabel* m_obfuscated;
    QLineEdit* m_serverHost;
    QLineEdit* m_serverPort;
};
