#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Adds a user to the user list after the server has said the user exists.
class AddUserDialog : public QDialog {
    Q_OBJECT
public:
    explicit AddUserDialog(QWidget* parent = nullptr);

    QLineEdit* NameInput() const { return m_name; }
    QPushButton* AddButton() const { return m_add; }
    QLabel* Status() const { return m_status; }

public slots:
    void OnAddClicked();
    void OnAddUserResponse(const QString& user, bool exists);

private:
    void SetLocked(bool locked);

    QLineEdit* m_name;
    QPushButton* m_add;
    QLabel* m_status;
    QString m_pending;
};
