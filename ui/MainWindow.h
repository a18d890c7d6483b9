#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <ctime>

#include "core/Data.h"

class ChatForm;
class DiagnosticsForm;
class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QWidget;
class RoomForm;
class SearchForm;
class SharesForm;
class ShutdownSignals;
class TransfersForm;
class UserListForm;
class UpdateChecker;

// The single top-level window: arranges the tabs and connects the managers.
// Its Init() is the program's start-up sequence.
class MainWindow : public QMainWindow, public DataHandler {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void Init();
    QString DataFilePath() const { return m_dataFilePath; }

    // The main tabs, in order.
    enum class Tab { Transfers, Rooms, Chat, Search, Users, Browse, Options, Diagnostics };
    QTabWidget* MainTabs() const { return m_tabs; }
    // The tab widget of the "Chat" tab: room forms, private chats and chat logs.
    QTabWidget* ChatTabs() const { return m_chatTabs; }

    // The private chat with a user: the open one, else (when create is true)
    // a new one in the chat tabs; null when there is none.
    ChatForm* GetChatForm(const QString& user, bool create = true);
    // Opens or brings to the front the private chat with a user.
    void OpenChatForm(const QString& user);

public slots:
    void EveryHalfMinute();
    void EveryFiveMinutes();
    void OnConnecting();
    void OnConnected();
    void OnDisconnected();
    void OnConnectionFailed(const QString& reason);
    void OnToolBarActionTriggered(QWidget* widget, QString id);
    void OnPrivateChat(const QString& user, const QString& text, time_t time, bool spontaneous);
    // Shows the online or offline icon on the window, the application and the tray.
    void ResetApplicationIcon();
    // A tray notification for 10 s, when a system tray exists.
    void PopupAlert(const QString& text);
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
    // Alt+1 ... Alt+8 switch to the main tabs.
    void AddTabShortcuts();
    // Once per run, after the first login, the update checker looks for a newer build.
    void StartUpdateChecker();

    QString m_dataFilePath;
    QTabWidget* m_tabs;
    QTabWidget* m_chatTabs;
    QPushButton* m_connectButton;
    QSystemTrayIcon* m_trayIcon;
    DiagnosticsForm* m_diagnosticsForm;
    ShutdownSignals* m_shutdownSignals;
    bool m_online = false;

    // The forms of the feature tabs; each replaces its tab's placeholder page.
    TransfersForm* m_transfersForm = nullptr;
    SearchForm* m_searchForm = nullptr;
    UserListForm* m_userListForm = nullptr;
    SharesForm* m_sharesForm = nullptr;
    UpdateChecker* m_updateChecker;
};
