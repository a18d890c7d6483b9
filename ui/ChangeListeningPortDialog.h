#pragma once

#include <QDialog>

class QLineEdit;

// A new listening port, used from the next start on.
class ChangeListeningPortDialog : public QDialog {
    Q_OBJECT
public:
    explicit ChangeListeningPortDialog(QWidget* parent = nullptr);

    QLineEdit* PortEdit() const { return m_port; }

public slots:
    void accept() override;

private:
    QLineEdit* m_port;
};
