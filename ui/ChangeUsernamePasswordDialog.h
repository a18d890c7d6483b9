#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

// The login credentials. They take effect at the next login; the main window
// does not open this while connected.
class ChangeUsernamePasswordDialog : public QDialog {
    Q_OBJECT
public:
    // firstRun: shown at start-up because no user name is set.
    explicit ChangeUsernamePasswordDialog(bool firstRun, QWidget* parent = nullptr);

    QLineEdit* UsernameEdit() const { return m_username; }
    QLineEdit* PasswordEdit() const { return m_password; }

public slots:
    void accept() override;

private:
    QLineEdit* m_username;
    QLineEdit* m_password;
    QLabel* m_error;
};
