#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>

class DiagnosticsForm;
class PeriodicSave;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class ShutdownSignals;
class UpdateChecker;

// The single top-level window: arranges the tabs and connects the managers.
// Its Init() is the program's start-up sequence.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void Init();
    QString DataFilePath() const { return m_dataFilePath; }

public slots:
    void EveryHalfMinute();
    void EveryFiveMinutes();
    void OnConnecting();
    void OnConnected();
    void OnDisconnected();
    void OnConnectionFailed(const QString& reason);
    // Shows the newer build the update checker found (not modal).
    void OnNewVersion(qint64 version, const QString& downloadAddress, const QStringList& notes);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void OnConnectButtonClicked();
    void OnShutdownRequested();

private:
    void SetApplicationIcon(const QString& resource);
    // The shares answer the peers' listing and folder requests and report their counts.
    void ConnectSharedFolders();
    // The distributed network follows the session's instructions and the peer layer's connections.
    void ConnectDistributedNetwork();
    void ShowLoadFailure(const QString& movedTo);
    // Once per run, after the first login, the update checker looks for a newer build.
    void StartUpdateChecker();

    QString m_dataFilePath;
    QTabWidget* m_tabs;
    QPushButton* m_connectButton;
    QSystemTrayIcon* m_trayIcon;
    DiagnosticsForm* m_diagnosticsForm;
    ShutdownSignals* m_shutdownSignals;
    PeriodicSave* m_periodicSave = nullptr;
    UpdateChecker* m_updateChecker;
};
