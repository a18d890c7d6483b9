#pragma once

#include <QList>
#include <QMainWindow>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <ctime>

#include "core/Data.h"

class ChatForm;
class DiagnosticsForm;
class GeneralOptionsPage;
class PeriodicSave;
class LoginOptionsPage;
class QDialog;
class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QWidget;
class RoomForm;
class RoomListPage;
class SearchForm;
class SharesForm;
class SharingOptionsPage;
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
    // Focuses the room's open chat log, or opens it in a new chat tab.
    void OpenRoomChatLog(const QString& room);
    // "Browse Folder" on a search result: the user's share at that remote folder.
    void BrowseFolder(const QString& user, const QString& folder);
    SearchForm* Search() const { return m_searchForm; }
    // Enters a room (privately when the room is a private one).
    void EnterRoom(const QString& room);
    RoomListPage* RoomList() const { return m_roomList; }
    SharingOptionsPage* SharingOptions() const { return m_sharingOptions; }
    LoginOptionsPage* LoginOptions() const { return m_loginOptions; }
    GeneralOptionsPage* GeneralOptions() const { return m_generalOptions; }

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
    void OnSharedFilesRescanned(int added, int removed);
    // The shares' walk so far, for the status bar.
    void OnIndexingProgress(qint64 folders, qint64 files);
    void OpenSharedFolderDialog(ItemPtr folder);
    void OpenColorDialog();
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
    void CreateMenus();
    // Shows a dialog without blocking; it deletes itself when closed.
    void OpenDialog(QDialog* dialog);
    void ShowFirstRunDialog();
    // Once per run, after the first login, the update checker looks for a newer build.
    void StartUpdateChecker();

    QString m_dataFilePath;
    QTabWidget* m_tabs;
    QTabWidget* m_chatTabs;
    QPushButton* m_connectButton;
    QSystemTrayIcon* m_trayIcon;
    DiagnosticsForm* m_diagnosticsForm;
    ShutdownSignals* m_shutdownSignals;
    PeriodicSave* m_periodicSave = nullptr;
    bool m_online = false;
    // The session retries a lost connection until the person disconnects.
    bool m_retrying = false;
    bool m_disconnectRequested = false;
    // The failure last shown in a box; the same again shows no new box.
    QString m_lastFailure;
    // One entry per rescan under way, in order: whether the person asked for
    // it (its report is a box) or start-up did (the status bar tells).
    QList<bool> m_rescansAsked;
    QPalette m_startPalette;
    RoomListPage* m_roomList;
    LoginOptionsPage* m_loginOptions;
    SharingOptionsPage* m_sharingOptions;
    GeneralOptionsPage* m_generalOptions;
    QLabel* m_connectionStatus;
    QLabel* m_indexingStatus;

    // The forms of the feature tabs; each replaces its tab's placeholder page.
    TransfersForm* m_transfersForm = nullptr;
    SearchForm* m_searchForm = nullptr;
    UserListForm* m_userListForm = nullptr;
    SharesForm* m_sharesForm = nullptr;
    UpdateChecker* m_updateChecker;
};
