#include "ui/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTimer>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/DelayedInvoker.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "core/TimerManager.h"
#include "net/Server.h"
#include "net/UpdateChecker.h"
#include "peer/DNetManager.h"
#include "peer/PeerMessenger.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"
#include "ui/ActionSetToolBar.h"
#include "ui/ChatForm.h"
#include "ui/ChatPages.h"
#include "ui/ConfigurationData.h"
#include "ui/DefaultSettings.h"
#include "ui/DiagnosticsForm.h"
#include "ui/EventToolBar.h"
#include "ui/FocusWidget.h"
#include "ui/NewVersionDialog.h"
#include "ui/ShutdownSignals.h"
#include "ui/UserListForm.h"
#include "ui/UserNoteDialog.h"

namespace {
const QString kOfflineIcon = QStringLiteral(":/icons/offline_icon");
const QString kOnlineIcon = QStringLiteral(":/icons/online_icon");

// An empty page that a feature's form replaces.
QWidget* Placeholder(const char* objectName)
{
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(objectName));
    return page;
}
}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), m_dataFilePath(ConfigurationData::DefaultPath())
{
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("mainTabs"));
    m_tabs->setAccessibleName(tr("Main tabs"));

    // Transfers tab: the transfers form.
    m_tabs->addTab(Placeholder("transfersPage"), tr("Transfers"));

    // Rooms tab: the room list.
    m_tabs->addTab(Placeholder("roomsPage"), tr("Rooms"));

    // Chat tab: room forms, private chats and chat logs, one tab each.
    m_chatTabs = new QTabWidget;
    m_chatTabs->setObjectName(QStringLiteral("chatTabs"));
    m_chatTabs->setAccessibleName(tr("Chats"));
    m_tabs->addTab(m_chatTabs, tr("Chat"));

    // Search tab: the search form.
    m_tabs->addTab(Placeholder("searchPage"), tr("Search"));

    // Users tab: the user list form.
    m_userListForm = new UserListForm;
    m_tabs->addTab(m_userListForm, tr("Users"));

    // Browse tab: the shares form.
    m_tabs->addTab(Placeholder("browsePage"), tr("Browse"));

    auto* options = new QTabWidget;
    options->setObjectName(QStringLiteral("optionsTabs"));
    options->setAccessibleName(tr("Options"));
    options->addTab(Placeholder("loginOptionsPage"), tr("Login"));
    options->addTab(Placeholder("sharingOptionsPage"), tr("File Sharing"));
    options->addTab(Placeholder("generalOptionsPage"), tr("General"));
    m_tabs->addTab(options, tr("Options"));
    m_diagnosticsForm = new DiagnosticsForm;
    m_tabs->addTab(m_diagnosticsForm, tr("Diagnostics"));
    AddTabShortcuts();
    setCentralWidget(m_tabs);

    m_connectButton = new QPushButton(tr("&Connect"));
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    m_tabs->setCornerWidget(m_connectButton, Qt::TopRightCorner);
    connect(m_connectButton, &QPushButton::clicked, this, &MainWindow::OnConnectButtonClicked);

    m_trayIcon = new QSystemTrayIcon(QIcon(kOfflineIcon), this);
    SetApplicationIcon(kOfflineIcon);
    resize(1000, 700);

    m_shutdownSignals = new ShutdownSignals(this);
    connect(m_shutdownSignals, &ShutdownSignals::Requested, this, &MainWindow::OnShutdownRequested);
    m_updateChecker = new UpdateChecker(this);
}

void MainWindow::Init()
{
    const qint64 v = g_currentVersion;
    setWindowTitle(tr("FernwaveQt build %1/%2/%3").arg(v / 100 % 100).arg(v % 100).arg(v / 10000));

    new TimerManager;
    new DataSaver;
    gp_server = new Server;
    CreateSettingsSchema();
    Server::CreateData();
    qRegisterMetaType<ItemPtr>("ItemPtr");

    connect(gp_server, &Server::Connecting, this, &MainWindow::OnConnecting);
    connect(gp_server, &Server::Connected, this, &MainWindow::OnConnected);
    connect(gp_server, &Server::Disconnected, this, &MainWindow::OnDisconnected);
    connect(gp_server, &Server::ConnectionFailed, this, &MainWindow::OnConnectionFailed);
    dataSaver->AddDataLoadedHandler(gp_server);
    DeclareTypes(StartupSchema::roomNodeTypes);
    DeclareRelations(StartupSchema::roomNodeRelations);
    // The room path handlers are installed here.
    auto* actions = new ActionSetToolBar(this);
    addToolBar(Qt::TopToolBarArea, actions);
    actions->Init();
    connect(actions, &ActionSetToolBar::ActionTriggered, this, &MainWindow::OnToolBarActionTriggered);

    new PeerMessenger;
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    DeclareSavedByConnection(StartupSchema::wishListAndNoteSavedByConnection);

    new DelayedInvoker;
    new DNetManager;
    ConnectDistributedNetwork();
    new SharedFoldersManager;

    DeclareTypes(StartupSchema::chatFormTypes);
    DeclareRelations(StartupSchema::chatFormRelations);
    connect(gp_server, &Server::PrivateChat, this, &MainWindow::OnPrivateChat);
    // Room forms come and go with "in_room"; private chats are made on demand.
    new ChatPages(m_chatTabs, this);
    ConnectSharedFolders();

    // The size manager is created here.
    m_diagnosticsForm->Init();
    new TransferQueueManager;
    dataSaver->AddDataLoadedHandler(transferQueueManager);
    // A search answer tells the asker whether an upload could start now and
    // how many wait.
    sharedFoldersManager->SetUploadStateProvider([] {
        if (!transferQueueManager)
            return UploadState();
        return UploadState{transferQueueManager->IsFreeToUpload(), quint32(transferQueueManager->QueuedUploadCount())};
    });
    connect(timerManager->halfMinuteTimer, &QTimer::timeout, transferQueueManager,
            &TransferQueueManager::EveryHalfMinute);
    connect(timerManager->fiveMinuteTimer, &QTimer::timeout, transferQueueManager,
            &TransferQueueManager::PeriodicCheck);
    // The transfers form is initialised here.

    // The shares form is initialised here.

    // The search form is initialised here.

    // The wish-list searcher is created here.

    auto* events = new EventToolBar(this);
    addToolBar(Qt::TopToolBarArea, events);
    connect(events, &EventToolBar::ResetApplicationIconRequested, this, &MainWindow::ResetApplicationIcon);
    connect(events, &EventToolBar::AlertIconChanged, this, &MainWindow::SetApplicationIcon);
    connect(events, &EventToolBar::PopupRequested, this, &MainWindow::PopupAlert);

    // The handler that follows the "username" setting is installed here.
    DefaultSettings::Write(QApplication::palette());

    const ConfigurationData::LoadResult loaded =
        ConfigurationData::Load(m_dataFilePath, [](const QString& path) { dataSaver->Load(path); });
    if (!loaded.loaded) {
        ShowLoadFailure(loaded.movedTo);
        // Starting from scratch is a first run: the managers start as after a
        // load that found no file (listening, limits, queues).
        dataSaver->EmitDataLoaded();
    }

    QPalette palette = QApplication::palette();
    DefaultSettings::ApplyWindowColors(palette);
    QApplication::setPalette(palette);
    SetSetting("data_version", Value("1"));

    // The first-run account dialog follows here.
    if (!GetSetting("username").isEmpty())
        gp_server->Connect();

    m_trayIcon->setVisible(GetSettingBool("minimize_to_tray") && QSystemTrayIcon::isSystemTrayAvailable());
    m_userListForm->Init();

    connect(timerManager->halfMinuteTimer, &QTimer::timeout, this, &MainWindow::EveryHalfMinute);
    connect(timerManager->fiveMinuteTimer, &QTimer::timeout, this, &MainWindow::EveryFiveMinutes);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            showNormal();
    });
    UserNoteDialog::Init();

    activateWindow();
    sharedFoldersManager->Init();
    DeclareTypes(StartupSchema::chatLogTypes);
    DeclareRelations(StartupSchema::chatLogRelations);
    StartUpdateChecker();
}

MainWindow::~MainWindow()
{
    g_showIsOver = true;
    // The toolbars hold graph handlers and watch widgets: they go first.
    delete eventToolBar;
    delete actionBar;
    if (gp_server) {
        // The window is going: it no longer shows the connection state.
        disconnect(gp_server, nullptr, this, nullptr);
        gp_server->Disconnect();
    }
    if (!dataSaver)
        return;
    d.RemoveDisconnectedItems();
    ConfigurationData::Save(m_dataFilePath, [](const QString& path) { return dataSaver->Save(path); }, false);
    // Managers go in reverse order of their dependencies: the transfer queue,
    // the shared folders, the deferred calls, the distributed network, the
    // peer messenger and the server session; the saver last.
    if (transferQueueManager)
        dataSaver->RemoveDataLoadedHandler(transferQueueManager);
    delete transferQueueManager;
    delete sharedFoldersManager;
    delete delayedInvoker;
    delete dnetManager;
    delete peerMessenger;
    if (gp_server)
        dataSaver->RemoveDataLoadedHandler(gp_server);
    delete gp_server;
    gp_server = nullptr;
    delete timerManager;
    delete dataSaver;
}

void MainWindow::ConnectDistributedNetwork()
{
    DNetManager* dnet = dnetManager;
    connect(gp_server, &Server::Connected, dnet, &DNetManager::OnConnected);
    connect(gp_server, &Server::DNetParentMinSpeed, dnet, &DNetManager::OnDNetParentMinSpeed);
    connect(gp_server, &Server::DNetParentSpeedConnectionRatio, dnet, &DNetManager::OnDNetParentSpeedConnectionRatio);
    connect(gp_server, &Server::DNetPossibleParents, dnet, &DNetManager::OnDNetPossibleParents);
    connect(gp_server, &Server::DNetMessage, dnet, &DNetManager::OnDNetMessage);
    connect(gp_server, &Server::DNetDeliveryReport, dnet, &DNetManager::OnDNetDeliveryReport);
    connect(gp_server, &Server::DNetReset, dnet, &DNetManager::OnDNetReset);
    connect(peerMessenger, &PeerMessenger::DNetConnectionAccepted, dnet, &DNetManager::OnDNetConnectionAccepted);
    connect(peerMessenger, &PeerMessenger::DNetConnectionRequested, dnet, &DNetManager::OnDNetConnectionRequested);
}

void MainWindow::ConnectSharedFolders()
{
    SharedFoldersManager* shares = sharedFoldersManager;
    connect(dnetManager, &DNetManager::DNetSearchRequest, shares, &SharedFoldersManager::OnDNetSearchRequest);
    connect(gp_server, &Server::Connected, shares, &SharedFoldersManager::OnConnectedToServer);
    connect(gp_server, &Server::ReceivedUserStats, shares, &SharedFoldersManager::OnReceivedUserStats);
    connect(peerMessenger, &PeerMessenger::SharedFileListRequested, shares, &SharedFoldersManager::RequestShareList);
    connect(peerMessenger, &PeerMessenger::SharedFilesInFolderRequested, shares,
            &SharedFoldersManager::OnFilesInFoldersRequested);
    connect(shares, &SharedFoldersManager::ShareListReady, peerMessenger, &PeerMessenger::SendSharedFileList);
    const auto send = qOverload<QString, MemStream>(&PeerMessenger::SendMessage);
    connect(shares, &SharedFoldersManager::SendMessageRequested, peerMessenger, send);
}

void MainWindow::StartUpdateChecker()
{
    m_updateChecker->Init();
    connect(m_updateChecker, &UpdateChecker::NewVersion, this, &MainWindow::OnNewVersion);
}

void MainWindow::OnNewVersion(qint64 version, const QString& downloadAddress, const QStringList& notes)
{
    auto* dialog = new NewVersionDialog(version, downloadAddress, notes, this);
    dialog->show();
}

void MainWindow::EveryHalfMinute() {}

void MainWindow::EveryFiveMinutes()
{
    d.RemoveDisconnectedItems();
    ConfigurationData::Save(m_dataFilePath, [](const QString& path) { return dataSaver->Save(path); }, true);
}

void MainWindow::OnConnecting()
{
    m_connectButton->setText(tr("Connecting..."));
    m_connectButton->setEnabled(false);
}

void MainWindow::OnConnected()
{
    m_connectButton->setText(tr("&Disconnect"));
    m_connectButton->setEnabled(true);
    m_online = true;
    SetApplicationIcon(kOnlineIcon);
    gp_server->GetOwnPrivilegesStatus();
    SetSetting("enable_private_room_add", Value("no"));
}

void MainWindow::OnDisconnected()
{
    m_connectButton->setText(tr("&Connect"));
    m_connectButton->setEnabled(true);
    m_online = false;
    SetApplicationIcon(kOfflineIcon);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    // Open dialogs must not keep the program running once the window closes.
    QCoreApplication::quit();
}

void MainWindow::OnConnectButtonClicked()
{
    if (!gp_server)
        return;
    if (gp_server->IsConnected())
        gp_server->Disconnect();
    else
        gp_server->Connect();
}

void MainWindow::OnConnectionFailed(const QString& reason)
{
    QString title;
    QString text;
    if (reason == QLatin1String("INVALIDPASS")) {
        title = tr("Login Failure: Wrong Password");
        text = tr("Login failed. The password you supplied does not match your username. Please change your "
                  "login settings in the Options tab and try reconnecting.");
    } else if (reason == QLatin1String("INVALIDUSERNAME")) {
        title = tr("Login Failure: Username is Invalid");
        text = tr("Login failed. The username you supplied is invalid. Please change your login settings in the "
                  "Options tab and try reconnecting.");
    } else {
        title = tr("Login Failure");
        text = tr("Login failed. Reported failure reason: %1. Please change your login settings in the Options "
                  "tab and try reconnecting.")
                   .arg(reason);
    }
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("loginFailureBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Non-modal, so that a headless run never waits on it.
    box->open();
    m_connectButton->setText(tr("&Connect"));
    m_connectButton->setEnabled(true);
}

void MainWindow::OnShutdownRequested()
{
    close();
}

void MainWindow::SetApplicationIcon(const QString& resource)
{
    const QIcon icon(resource);
    setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
    m_trayIcon->setIcon(icon);
}

void MainWindow::ShowLoadFailure(const QString& movedTo)
{
    QString text = tr("Your client configuration data could not be loaded. Starting from scratch...");
    if (!movedTo.isEmpty())
        text += QLatin1Char('\n') + tr("The unreadable file has been kept as %1.").arg(movedTo);
    auto* box = new QMessageBox(QMessageBox::Information, tr("Error loading configuration data"), text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Non-modal, so that start-up goes on and a headless run never waits.
    box->open();
}

void MainWindow::ResetApplicationIcon()
{
    SetApplicationIcon(m_online ? kOnlineIcon : kOfflineIcon);
}

void MainWindow::PopupAlert(const QString& text)
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_trayIcon->showMessage(windowTitle(), text, QSystemTrayIcon::Information, 10000);
}

void MainWindow::AddTabShortcuts()
{
    for (int i = 0; i < m_tabs->count() && i < 9; ++i) {
        auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_1 + i)), this);
        connect(shortcut, &QShortcut::activated, this, [this, i] {
            m_tabs->setCurrentIndex(i);
            m_tabs->currentWidget()->setFocus(Qt::ShortcutFocusReason);
        });
        m_tabs->setTabToolTip(i, tr("%1 (Alt+%2)").arg(m_tabs->tabText(i)).arg(i + 1));
    }
}

ChatForm* MainWindow::GetChatForm(const QString& user, bool create)
{
    if (!chatPages)
        return nullptr;
    if (!create)
        return ChatForm::Of(d.GetType("user")->HasItem(Value(user)));
    return chatPages->GetChatForm(user);
}

void MainWindow::OpenChatForm(const QString& user)
{
    if (chatPages)
        chatPages->OpenChatForm(user);
}

void MainWindow::OnPrivateChat(const QString& user, const QString& text, time_t time, bool spontaneous)
{
    if (chatPages)
        chatPages->OnPrivateChat(user, text, time, spontaneous);
}

void MainWindow::OnToolBarActionTriggered(QWidget* widget, QString id)
{
    Q_UNUSED(widget);
    if (id == QLatin1String("refresh_room_list")) {
        gp_server->GetRoomList();
    } else if (id == QLatin1String("enter_room")) {
        const QString room = actionBar->GetKey(QStringLiteral("room"));
        if (!room.isEmpty())
            gp_server->EnterRoom(room, false);
    } else if (id == QLatin1String("enable_private_room_add")) {
        const bool enable = !GetSettingBool("enable_private_room_add");
        SetSettingBool("enable_private_room_add", enable);
        gp_server->EnablePrivateRoomAdd(enable);
        actionBar->SetWidgetActionText(widget, id,
                                       enable ? tr("Reject Private Room Invitations")
                                              : tr("Accept Private Room Invitations"));
    } else if (id == QLatin1String("rescan_shares")) {
        sharedFoldersManager->RescanShares();
    } else if (id == QLatin1String("browse_user")) {
        const QString user = actionBar->GetKey(QStringLiteral("user"));
        if (!user.isEmpty())
            peerMessenger->GetUserSharedFiles(user);
    } else if (id == QLatin1String("message_user")) {
        const QString user = actionBar->GetKey(QStringLiteral("user"));
        if (!user.isEmpty())
            OpenChatForm(user);
    } else if (id == QLatin1String("add_user")) {
        const QString user = actionBar->GetKey(QStringLiteral("user"));
        ItemPtr userItem = user.isEmpty() ? ItemPtr() : d.GetType("user")->GetItem(Value(user));
        if (!userItem.IsNull() && !userItem.IsConnected("in_user_list"))
            userItem.NewItem("in_user_list");
    } else if (id == QLatin1String("toggle_room_autojoin")) {
        const QString room = actionBar->GetKey(QStringLiteral("room"));
        if (room.isEmpty())
            return;
        ItemPtr roomItem = d.GetType("room")->GetItem(Value(room));
        if (roomItem.IsConnected("room_autojoin"))
            roomItem.Disconnect("room_autojoin");
        else
            roomItem += d.GetType("room_autojoin")->GetGlobalNullItem();
    }
}
