#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;

// Enters a room by name, which creates it on the server when it does not exist.
class CreateRoomDialog : public QDialog {
    Q_OBJECT
public:
    explicit CreateRoomDialog(QWidget* parent = nullptr);

    QLineEdit* NameEdit() const { return m_name; }
    QCheckBox* PrivateBox() const { return m_private; }

public slots:
    void accept() override;

private:
    QLineEdit* m_name;
    QCheckBox* m_private;
};
