#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QLineEdit;
class QPushButton;
class QTextEdit;

// Announces a newer build: its date beside the one in use, its release notes,
// a button that opens the download address in the desktop's browser and one
// that skips this build for good. Not modal; deleted when closed.
class NewVersionDialog : public QDialog {
    Q_OBJECT
public:
    NewVersionDialog(long long version, const QString& downloadAddress, const QStringList& notes,
                     QWidget* parent = nullptr);

public slots:
    void OnDownloadButtonClicked();
    void OnSkipButtonClicked();

private:
    long long m_version;
    QString m_downloadAddress;
    QLineEdit* m_currentField;
    QLineEdit* m_newestField;
    QTextEdit* m_description;
    QPushButton* m_downloadButton;
    QPushButton* m_skipButton;
};
