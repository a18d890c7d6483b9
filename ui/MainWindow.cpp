/*
 * Builds and runs the program's main window: a tab widget with transfers, rooms, chats, search,
 * users, browse, options and diagnostics, plus a connect button, two status-bar labels and a tray
 * icon. The constructor only creates widgets. Init then creates the global managers in a fixed
 * order, declares the graph schema in stages, wires server, peer, distributed-network and
 * shared-folder signals, loads the data file, and either connects or shows the first-run dialog.
 * Server signals drive the button, status text and icon through the On... slots. Toolbar and page
 * buttons all arrive at OnToolBarActionTriggered by action id. The destructor saves and deletes
 * the managers in reverse dependency order.
 */
#include "ui/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTimer>
#include <QTreeWidget>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/DelayedInvoker.h"
#include "core/Globals.h"
#include "core/PeriodicSave.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "core/TimerManager.h"
#include "net/Server.h"
#include "net/UpdateChecker.h"
#include "peer/DNetManager.h"
#include "peer/PeerMessenger.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"
#include "transfers/WishListSearcher.h"
#include "ui/ActionSetToolBar.h"
#include "ui/AddSharedFolderDialog.h"
#include "ui/ChangeListeningPortDialog.h"
#include "ui/ChangeUsernamePasswordDialog.h"
#include "ui/ChatForm.h"
#include "ui/ChatPages.h"
#include "ui/ColorSelectionDialog.h"
#include "ui/ConfigurationData.h"
#include "ui/CreateRoomDialog.h"
#include "ui/DataDialog.h"
#include "ui/DefaultSettings.h"
#include "ui/DiagnosticsForm.h"
#include "ui/EventToolBar.h"
#include "ui/FocusWidget.h"
#include "ui/GeneralOptionsPage.h"
#include "ui/LoginOptionsPage.h"
#include "ui/MessageBoxes.h"
#include "ui/NewVersionDialog.h"
#include "ui/ResizableWindow.h"
#include "ui/RoomListPage.h"
#include "ui/SearchForm.h"
#include "ui/SharesForm.h"
#include "ui/SharingOptionsPage.h"
#include "ui/ShutdownSignals.h"
#include "ui/SizeManager.h"
#include "ui/TransfersForm.h"
#include "ui/TypeNavigatorDialog.h"
#include "ui/UserListForm.h"
#include "ui/UserNoteDialog.h"

namespace {
const QString kOfflineIcon = QStringLiteral(":/icons/offline_icon");
const QString kOnlineIcon = QStringLiteral(":/icons/online_icon");
}  // namespace

// m_dataFilePath is fixed here and used both for the load in Init and for the exit save in the
// destructor.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), m_dataFilePath(ConfigurationData::DefaultPath())
{
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("mainTabs"));
    m_tabs->setAccessibleName(tr("Main tabs"));

    // Transfers tab: the transfers form.
    m_transfersForm = new TransfersForm;
    m_tabs->addTab(m_transfersForm, tr("Transfers"));

    // Rooms tab: the room list.
    m_roomList = new RoomListPage;
    m_tabs->addTab(m_roomList, tr("Rooms"));

    // Chat tab: room forms, private chats and chat logs, one tab each.
    m_chatTabs = new QTabWidget;
    m_chatTabs->setObjectName(QStringLiteral("chatTabs"));
    m_chatTabs->setAccessibleName(tr("Chats"));
    m_tabs->addTab(m_chatTabs, tr("Chat"));

    // Search tab: the search form.
    m_searchForm = new SearchForm;
    m_tabs->addTab(m_searchForm, tr("Search"));

    // Users tab: the user list form.
    m_userListForm = new UserListForm;
    m_tabs->addTab(m_userListForm, tr("Users"));

    // Browse tab: the shares form.
    m_sharesForm = new SharesForm;
    m_tabs->addTab(m_sharesForm, tr("Browse"));

    auto* options = new QTabWidget;
    options->setObjectName(QStringLiteral("optionsTabs"));
    options->setAccessibleName(tr("Options"));
    m_loginOptions = new LoginOptionsPage;
    options->addTab(m_loginOptions, tr("Login"));
    m_sharingOptions = new SharingOptionsPage;
    options->addTab(m_sharingOptions, tr("File Sharing"));
    m_generalOptions = new GeneralOptionsPage;
    options->addTab(m_generalOptions, tr("General"));
    m_tabs->addTab(options, tr("Options"));
    m_diagnosticsForm = new DiagnosticsForm;
    m_tabs->addTab(m_diagnosticsForm, tr("Diagnostics"));
    // Called after every top-level tab has been added, since it makes shortcuts only for the tabs
    // present now.
    AddTabShortcuts();
    FocusPagesOnClick(m_tabs);
    FocusPagesOnClick(options);
    FocusPagesOnClick(m_chatTabs);
    setCentralWidget(m_tabs);

    m_connectButton = new QPushButton(tr("&Connect"));
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    m_tabs->setCornerWidget(m_connectButton, Qt::TopRightCorner);
    connect(m_connectButton, &QPushButton::clicked, this, &MainWindow::OnConnectButtonClicked);

    CreateMenus();
    m_connectionStatus = new QLabel(tr("Disconnected."));
    m_connectionStatus->setObjectName(QStringLiteral("connectionStatus"));
    statusBar()->addWidget(m_connectionStatus, 1);
    m_indexingStatus = new QLabel;
    m_indexingStatus->setObjectName(QStringLiteral("indexingStatus"));
    statusBar()->addPermanentWidget(m_indexingStatus);

    connect(m_roomList, &RoomListPage::EnterRoomRequested, this, &MainWindow::EnterRoom);
    connect(m_loginOptions, &LoginOptionsPage::ActionRequested, this, &MainWindow::OnToolBarActionTriggered);
    connect(m_sharingOptions, &SharingOptionsPage::ActionRequested, this, &MainWindow::OnToolBarActionTriggered);
    connect(m_sharingOptions, &SharingOptionsPage::EditPermissionsRequested, this, &MainWindow::OpenSharedFolderDialog);
    connect(m_generalOptions, &GeneralOptionsPage::ColorsRequested, this, &MainWindow::OpenColorDialog);
    // The lambda reads m_trayIcon only when the signal fires, so it can be connected before the
    // tray icon below is created.
    connect(m_generalOptions, &GeneralOptionsPage::MinimizeToTrayChanged, this,
            [this](bool on) { m_trayIcon->setVisible(on && QSystemTrayIcon::isSystemTrayAvailable()); });

    m_trayIcon = new QSystemTrayIcon(QIcon(kOfflineIcon), this);
    // SetApplicationIcon also sets the tray icon, so it must come after the tray icon is created.
    SetApplicationIcon(kOfflineIcon);
    resize(1000, 700);

    m_shutdownSignals = new ShutdownSignals(this);
    connect(m_shutdownSignals, &ShutdownSignals::Requested, this, &MainWindow::OnShutdownRequested);
    m_updateChecker = new UpdateChecker(this);
}

void MainWindow::Init()
{
    const qint64 v = g_currentVersion;
    // The version value is split into three parts: for example, 123456 shows as build 34/56/12.
    setWindowTitle(tr("FernwaveQt build %1/%2/%3").arg(v / 100 % 100).arg(v % 100).arg(v / 10000));

    // TimerManager and DataSaver come first because later steps connect to timerManager's timers
    // and register handlers with dataSaver.
    new TimerManager;
    new DataSaver;
    m_periodicSave = new PeriodicSave(m_dataFilePath, this);
    // gp_server must exist before the connects below and before ConnectDistributedNetwork and
    // ConnectSharedFolders, which both use it.
    gp_server = new Server;
    CreateSettingsSchema();
    Server::CreateData();
    qRegisterMetaType<ItemPtr>("ItemPtr");

    connect(gp_server, &Server::Connecting, this, &MainWindow::OnConnecting);
    connect(gp_server, &Server::Connected, this, &MainWindow::OnConnected);
    connect(gp_server, &Server::Disconnected, this, &MainWindow::OnDisconnected);
    connect(gp_server, &Server::ConnectionFailed, this, &MainWindow::OnConnectionFailed);
    // The server is told when data has been loaded, whether by a real load or by EmitDataLoaded
    // after a failed one.
    dataSaver->AddDataLoadedHandler(gp_server);
    DeclareTypes(StartupSchema::roomNodeTypes);
    DeclareRelations(StartupSchema::roomNodeRelations);
    // Built before the option pages' Init calls further down; the login page's header requires the
    // action toolbar to exist.
    auto* actions = new ActionSetToolBar(this);
    addToolBar(Qt::TopToolBarArea, actions);
    actions->Init();
    connect(actions, &ActionSetToolBar::ActionTriggered, this, &MainWindow::OnToolBarActionTriggered);
    m_roomList->Init();

    // PeerMessenger and DNetManager must both exist before ConnectDistributedNetwork, which
    // connects signals between them and the server.
    new PeerMessenger;
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    DeclareSavedByConnection(StartupSchema::wishListAndNoteSavedByConnection);

    new DelayedInvoker;
    new DNetManager;
    ConnectDistributedNetwork();
    // Created after DNetManager and PeerMessenger because ConnectSharedFolders links it to both of
    // them.
    new SharedFoldersManager;

    DeclareTypes(StartupSchema::chatFormTypes);
    DeclareRelations(StartupSchema::chatFormRelations);
    connect(gp_server, &Server::PrivateChat, this, &MainWindow::OnPrivateChat);
    // Room forms come and go with "in_room"; private chats are made on demand.
    new ChatPages(m_chatTabs, this);
    ConnectSharedFolders();
    m_sharingOptions->Init();

    // Must exist before RegisterSizes here and before the main window registers its own size later
    // in Init.
    new SizeManager(this);
    m_roomList->RegisterSizes();
    m_diagnosticsForm->Init();
    new TransferQueueManager;
    // Like the server, the transfer queue starts from the data-loaded notice, which comes from the
    // load or from EmitDataLoaded.
    dataSaver->AddDataLoadedHandler(transferQueueManager);
    // A search answer tells the asker whether an upload could start now and
    // how many wait.
    sharedFoldersManager->SetUploadStateProvider([] {
        // If the transfer queue does not exist, a default-constructed UploadState is reported.
        if (!transferQueueManager)
            return UploadState();
        // The queued upload count is narrowed to quint32 for the answer.
        return UploadState{transferQueueManager->IsFreeToUpload(), quint32(transferQueueManager->QueuedUploadCount())};
    });
    // The queue gets two clocks: EveryHalfMinute on the 30-second timer and PeriodicCheck on the
    // five-minute timer.
    connect(timerManager->halfMinuteTimer, &QTimer::timeout, transferQueueManager,
            &TransferQueueManager::EveryHalfMinute);
    connect(timerManager->fiveMinuteTimer, &QTimer::timeout, transferQueueManager,
            &TransferQueueManager::PeriodicCheck);
    // The transfers form is initialised here.
    m_transfersForm->Init();
    connect(timerManager->halfMinuteTimer, &QTimer::timeout, m_transfersForm, &TransfersForm::EveryHalfMinute);

    // The shares form is initialised here.
    m_sharesForm->Init();

    // The search form is initialised here.
    m_searchForm->Init();
    connect(m_searchForm, &SearchForm::BrowseFolderRequested, this, &MainWindow::BrowseFolder);

    // The wish-list searcher is created here.
    wishListSearcher = new WishListSearcher(this);

    auto* events = new EventToolBar(this);
    // A row of its own, so that the actions never overflow beside it.
    addToolBarBreak(Qt::TopToolBarArea);
    addToolBar(Qt::TopToolBarArea, events);
    connect(events, &EventToolBar::ResetApplicationIconRequested, this, &MainWindow::ResetApplicationIcon);
    connect(events, &EventToolBar::AlertIconChanged, this, &MainWindow::SetApplicationIcon);
    connect(events, &EventToolBar::PopupRequested, this, &MainWindow::PopupAlert);

    // Runs after the action toolbar and the settings schema exist, as the login page requires.
    m_loginOptions->Init();
    // Captured before the file's window colours are applied below, so m_startPalette keeps the
    // platform's colours; the colour dialog is given this palette.
    m_startPalette = QApplication::palette();
    DefaultSettings::Write(m_startPalette);

    // The callback hands the path to dataSaver; movedTo names where an unreadable file was kept,
    // and it is empty if no file was kept.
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
    // Written after the load, so it holds this value whatever the file contained.
    SetSetting("data_version", Value("1"));

    // An empty user name means a first run: there is no connect attempt until the dialog is
    // accepted with a name.
    if (GetSetting("username").isEmpty())
        ShowFirstRunDialog();
    else
        gp_server->Connect();

    // This uses the same rule as the constructor's MinimizeToTrayChanged lambda: the setting must
    // be on and a system tray must be available.
    m_trayIcon->setVisible(GetSettingBool("minimize_to_tray") && QSystemTrayIcon::isSystemTrayAvailable());
    // The pages show settings only now, after the load, as their ShowSettings comments require.
    m_loginOptions->ShowSettings();
    m_sharingOptions->ShowSettings();
    m_generalOptions->ShowSettings();
    sizeManager->RegisterResizableWindow(QStringLiteral("main_window"), new WindowSizeProxy(this));
    m_userListForm->Init();

    connect(timerManager->halfMinuteTimer, &QTimer::timeout, this, &MainWindow::EveryHalfMinute);
    connect(timerManager->fiveMinuteTimer, &QTimer::timeout, this, &MainWindow::EveryFiveMinutes);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a single-click trigger restores the window; a double-click, a middle-click or the
        // context menu does nothing here.
        if (reason == QSystemTrayIcon::Trigger)
            showNormal();
    });
    UserNoteDialog::Init();

    // The first-run dialog, not the window it blocks, gets the keys: without a
    // window manager nobody hands the focus on.
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->activateWindow();
    else
        activateWindow();
    // The start-up rescan reports in the status bar only: a box at every
    // start would sit on top of the first-run dialog and take its keys.
    m_rescansAsked.append(false);
    // The start-up rescan is the first to report through OnSharedFilesRescanned, so its false flag
    // must be queued before this call; later manual rescans queue true behind it.
    sharedFoldersManager->Init();
    // Chat log types are declared last, after every manager and form has been set up.
    DeclareTypes(StartupSchema::chatLogTypes);
    DeclareRelations(StartupSchema::chatLogRelations);
    StartUpdateChecker();
}

MainWindow::~MainWindow()
{
    // This is set before anything is torn down, so it already holds during the deletions below.
    g_showIsOver = true;
    // Deleted first; it holds a size proxy for this window that was registered in Init.
    delete sizeManager;
    // The toolbars hold graph handlers and watch widgets: they go first.
    delete eventToolBar;
    delete actionBar;
    if (gp_server) {
        // The window is going: it no longer shows the connection state.
        disconnect(gp_server, nullptr, this, nullptr);
        // The signals are cut before Disconnect, so OnDisconnected does not touch the labels of a
        // closing window.
        gp_server->Disconnect();
    }
    // Without a data saver, the exit save and the manager teardown below are skipped.
    if (!dataSaver)
        return;
    // A periodic save under way is finished or dropped first; then the
    // exit save, unless the file already holds everything.
    if (m_periodicSave)
        ConfigurationData::Save(
            m_dataFilePath, [this](const QString&) { return m_periodicSave->SaveAtExit(); }, false);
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
    // It is nulled because several slots and lambdas check gp_server before use.
    gp_server = nullptr;
    delete timerManager;
    // The saver goes last because the managers above unregister from it while they are torn down.
    delete dataSaver;
}

void MainWindow::ConnectDistributedNetwork()
{
    // dnetManager, peerMessenger and gp_server must all be set; Init calls this right after
    // creating DNetManager.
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
    // Requests from the distributed network, the server and peers flow into the shared-folders
    // manager; its replies go out through the peer messenger, and its progress reaches this
    // window.
    SharedFoldersManager* shares = sharedFoldersManager;
    connect(dnetManager, &DNetManager::DNetSearchRequest, shares, &SharedFoldersManager::OnDNetSearchRequest);
    connect(gp_server, &Server::Connected, shares, &SharedFoldersManager::OnConnectedToServer);
    connect(gp_server, &Server::ReceivedUserStats, shares, &SharedFoldersManager::OnReceivedUserStats);
    connect(peerMessenger, &PeerMessenger::SharedFileListRequested, shares, &SharedFoldersManager::RequestShareList);
    connect(peerMessenger, &PeerMessenger::SharedFilesInFolderRequested, shares,
            &SharedFoldersManager::OnFilesInFoldersRequested);
    connect(shares, &SharedFoldersManager::ShareListReady, peerMessenger, &PeerMessenger::SendSharedFileList);
    // SendMessage is overloaded, so qOverload picks the (QString, MemStream) version for connect.
    const auto send = qOverload<QString, MemStream>(&PeerMessenger::SendMessage);
    connect(shares, &SharedFoldersManager::SendMessageRequested, peerMessenger, send);
    connect(shares, &SharedFoldersManager::SharedFilesRescanned, this, &MainWindow::OnSharedFilesRescanned);
    // The walk's progress shows in the status bar until the walk ends.
    connect(shares, &SharedFoldersManager::IndexingProgress, this, &MainWindow::OnIndexingProgress);
    // This clears the progress text that OnIndexingProgress set.
    connect(shares, &SharedFoldersManager::SharedFolderWalked, this, [this] { m_indexingStatus->clear(); });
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
    // Sweep and save a slice at a time; a save still under way (a very large
    // graph on a slow disk) is left to finish.
    m_periodicSave->Start();
}

void MainWindow::OnConnecting()
{
    m_connectButton->setText(tr("Connecting..."));
    m_connectButton->setEnabled(false);
    // Host and port are read from the settings at this moment, so they reflect any server edits
    // saved before connecting.
    m_connectionStatus->setText(tr("Connecting to %1:%2...").arg(GetSetting("server_host"), GetSetting("server_port")));
}

void MainWindow::OnConnected()
{
    m_connectButton->setText(tr("&Disconnect"));
    m_connectButton->setEnabled(true);
    // m_online decides the icon that ResetApplicationIcon restores.
    m_online = true;
    m_retrying = false;
    // Clearing the last failure lets the next failure show its box again.
    m_lastFailure.clear();
    m_connectionStatus->setText(tr("Connected to %1:%2 as %3.")
                                    .arg(GetSetting("server_host"), GetSetting("server_port"), GetSetting("username")));
    SetApplicationIcon(kOnlineIcon);
    gp_server->GetOwnPrivilegesStatus();
    // Reset to "no" on each connection, so the first enable_private_room_add action afterwards
    // turns it to yes.
    SetSetting("enable_private_room_add", Value("no"));
}

void MainWindow::OnDisconnected()
{
    m_connectButton->setText(tr("&Connect"));
    m_connectButton->setEnabled(true);
    m_online = false;
    SetApplicationIcon(kOfflineIcon);
    // A loss the person did not ask for is retried every 30 seconds.
    m_retrying = !m_disconnectRequested;
    // Cleared so that the next loss counts as unasked unless the button sets it again.
    m_disconnectRequested = false;
    m_connectionStatus->setText(m_retrying ? tr("Lost the connection to the server; trying again every 30 seconds.")
                                           : tr("Disconnected."));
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
    if (gp_server->IsConnected()) {
        // Set before Disconnect, because OnDisconnected reads it to decide whether to retry.
        m_disconnectRequested = true;
        gp_server->Disconnect();
    } else {
        // A connection asked for by hand reports its failure afresh.
        m_lastFailure.clear();
        gp_server->Connect();
    }
}

void MainWindow::OnConnectionFailed(const QString& reason)
{
    QString title;
    QString text;
    // "INVALIDPASS" and "INVALIDUSERNAME" get their own titles; any other reason is quoted as it
    // stands in the text.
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
    m_connectButton->setText(tr("&Connect"));
    m_connectButton->setEnabled(true);
    // The time is shown as, for example, 14:05:09.
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss"));
    // m_retrying comes from OnDisconnected, so the wording says whether the loss was asked for.
    if (m_retrying)
        m_connectionStatus->setText(
            tr("Could not reach the server (%1) at %2; trying again every 30 seconds.").arg(reason, time));
    else
        m_connectionStatus->setText(tr("Login failed (%1) at %2.").arg(reason, time));
    // While the session retries, every attempt fails the same way: one box
    // says it, the status bar keeps the rest.
    if (reason == m_lastFailure)
        return;
    // Two "INVALIDPASS" failures in a row give one box; a different reason, a successful connect
    // or a hand-started Connect changes or clears m_lastFailure, so the next failure gives a box.
    m_lastFailure = reason;
    // Non-modal, so that a headless run never waits on it.
    MessageBoxes::Inform(this, title, text, QStringLiteral("loginFailureBox"));
}

void MainWindow::OnShutdownRequested()
{
    // close() leads to closeEvent, which quits the application.
    close();
}

void MainWindow::SetApplicationIcon(const QString& resource)
{
    // The window, the application default and the tray icon are set together so all three stay in
    // step; the event toolbar and ResetApplicationIcon both go through here.
    const QIcon icon(resource);
    setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
    m_trayIcon->setIcon(icon);
}

void MainWindow::ShowLoadFailure(const QString& movedTo)
{
    QString text = tr("Your client configuration data could not be loaded. Starting from scratch...");
    // The note about the kept file is added only when the load reports where it moved the file.
    if (!movedTo.isEmpty())
        text += QLatin1Char('\n') + tr("The unreadable file has been kept as %1.").arg(movedTo);
    auto* box =
        new QMessageBox(QMessageBox::Information, tr("Error loading configuration data"), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("loadFailureBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: the first-run dialog that follows it must stay the one modal
    // window (two of them, and without a window manager the keys go nowhere);
    // start-up goes on and a headless run never waits.
    box->show();
    ReturnKeysOnClose(box);
}

void MainWindow::ResetApplicationIcon()
{
    // This restores the connection-state icon after the event toolbar has shown an alert icon.
    SetApplicationIcon(m_online ? kOnlineIcon : kOfflineIcon);
}

void MainWindow::PopupAlert(const QString& text)
{
    // Without a system tray the popup is dropped; when one exists, the message is shown for 10000
    // ms.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_trayIcon->showMessage(windowTitle(), text, QSystemTrayIcon::Information, 10000);
}

void MainWindow::AddTabShortcuts()
{
    // Capped at nine tabs for Alt+1 to Alt+9; the tab at index 2 gets Alt+3 and the tooltip "Chat
    // (Alt+3)".
    for (int i = 0; i < m_tabs->count() && i < 9; ++i) {
        auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_1 + i)), this);
        // i is captured by value, so each shortcut keeps its own tab index.
        connect(shortcut, &QShortcut::activated, this, [this, i] {
            m_tabs->setCurrentIndex(i);
            FocusPage(m_tabs->currentWidget(), Qt::ShortcutFocusReason);
        });
        m_tabs->setTabToolTip(i, tr("%1 (Alt+%2)").arg(m_tabs->tabText(i)).arg(i + 1));
    }
}

ChatForm* MainWindow::GetChatForm(const QString& user, bool create)
{
    // This returns null until Init has created the ChatPages.
    if (!chatPages)
        return nullptr;
    // Without create, HasItem only looks up the user item, and ChatForm::Of returns that user's
    // existing form.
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
    // Both keys are read once up front; each branch uses whichever one it needs.
    const QString room = actionBar->GetKey(QStringLiteral("room"));
    const QString user = actionBar->GetKey(QStringLiteral("user"));
    if (id == QLatin1String("refresh_room_list")) {
        gp_server->GetRoomList();
    } else if (id == QLatin1String("enter_room")) {
        EnterRoom(room);
    } else if (id == QLatin1String("create_room")) {
        OpenDialog(new CreateRoomDialog(this));
    } else if (id == QLatin1String("enable_private_room_add")) {
        // This flips the stored value: "no" becomes true and is sent to the server, and the button
        // text changes to offer rejection.
        const bool enable = !GetSettingBool("enable_private_room_add");
        SetSettingBool("enable_private_room_add", enable);
        gp_server->EnablePrivateRoomAdd(enable);
        actionBar->SetWidgetActionText(
            widget, id, enable ? tr("Reject Private Room Invitations") : tr("Accept Private Room Invitations"));
    } else if (id == QLatin1String("share_folder")) {
        OpenSharedFolderDialog(ItemPtr());
    } else if (id == QLatin1String("unshare_folder")) {
        const QList<ItemPtr> folders = m_sharingOptions->SelectedFolders();
        // With nothing selected, nothing happens; otherwise the list is redrawn after all
        // removals.
        if (folders.isEmpty())
            return;
        // A large share goes a slice at a time; its row goes with the folder item.
        for (ItemPtr folder : folders)
            sharedFoldersManager->RemoveSharedFolder(folder);
        m_sharingOptions->ShowSettings();
    } else if (id == QLatin1String("set_download_folder")) {
        // The chooser starts at the current download folder; the setting changes only when a
        // folder is selected, so cancelling leaves it unchanged.
        auto* chooser = new QFileDialog(this, tr("Set Download Folder"), GetSetting("download_folder"));
        chooser->setFileMode(QFileDialog::Directory);
        chooser->setOption(QFileDialog::ShowDirsOnly);
        chooser->setObjectName(QStringLiteral("downloadFolderChooser"));
        connect(chooser, &QFileDialog::fileSelected, this,
                [](const QString& folder) { SetSetting("download_folder", Value(folder)); });
        OpenDialog(chooser);
    } else if (id == QLatin1String("rescan_shares")) {
        // true is queued before the rescan, so OnSharedFilesRescanned reports this rescan in a
        // box.
        m_rescansAsked.append(true);
        sharedFoldersManager->RescanShares();
    } else if (id == QLatin1String("browse_user")) {
        if (!user.isEmpty())
            m_sharesForm->OpenShareBrowse(user);
    } else if (id == QLatin1String("message_user")) {
        if (!user.isEmpty())
            OpenChatForm(user);
    } else if (id == QLatin1String("add_user")) {
        ItemPtr userItem = user.isEmpty() ? ItemPtr() : d.GetType("user")->GetItem(Value(user));
        // The user is linked to in_user_list only if not already linked, so repeating the action
        // adds no second link.
        if (!userItem.IsNull() && !userItem.IsConnected("in_user_list"))
            userItem.NewItem("in_user_list");
    } else if (id == QLatin1String("toggle_room_autojoin")) {
        if (room.isEmpty())
            return;
        ItemPtr roomItem = d.GetType("room")->GetItem(Value(room));
        // This toggles the link: a room already set to autojoin loses it, and any other room gets
        // the global autojoin item.
        if (roomItem.IsConnected("room_autojoin"))
            roomItem.Disconnect("room_autojoin");
        else
            roomItem += d.GetType("room_autojoin")->GetGlobalNullItem();
    } else if (id == QLatin1String("room_chat_log")) {
        if (!room.isEmpty())
            OpenRoomChatLog(room);
    } else if (id == QLatin1String("give_up_membership")) {
        ItemPtr roomItem = d.GetType("room")->HasItem(Value(room));
        // Only a member who is not the owner may leave this way; owners must use
        // give_up_ownership.
        if (roomItem.IsNull() || !roomItem.IsConnected("is_member") || roomItem.IsConnected("is_owner"))
            return;
        if (MessageBoxes::AskYesNo(
                this, tr("Give up membership?"),
                tr("Are you sure you want to give up your membership to the %1 private room?").arg(room)))
            gp_server->GiveUpPrivateRoomMembership(room);
    } else if (id == QLatin1String("give_up_ownership")) {
        ItemPtr roomItem = d.GetType("room")->HasItem(Value(room));
        if (roomItem.IsNull() || !roomItem.IsConnected("is_owner"))
            return;
        // Two confirmations are needed; after both, the room is given up and then left.
        if (!MessageBoxes::AskYesNo(
                this, tr("Give up membership?"),
                tr("Are you SURE you want to give up your ownership of the %1 private room?").arg(room)))
            return;
        if (!MessageBoxes::AskYesNo(this, tr("REALLY?"), tr("REALLY?")))
            return;
        gp_server->GiveUpPrivateRoom(room);
        gp_server->LeaveRoom(room);
    } else if (id == QLatin1String("set_user_pass")) {
        // The change is refused while connected, with a non-modal box.
        if (gp_server->IsConnected()) {
            MessageBoxes::Inform(this, tr("Cannot change username while online"),
                                 tr("You must be disconnected from the Fernwave server to change your username."),
                                 QStringLiteral("cannotChangeUsernameBox"));
            return;
        }
        OpenDialog(new ChangeUsernamePasswordDialog(false, this));
    } else if (id == QLatin1String("set_listening_port")) {
        OpenDialog(new ChangeListeningPortDialog(this));
    }
}

void MainWindow::OpenRoomChatLog(const QString& room)
{
    // The chat log form focuses the room's open log or opens a ChatLogForm here.
    Q_UNUSED(room);
}

void MainWindow::BrowseFolder(const QString& user, const QString& folder)
{
    if (!user.isEmpty())
        m_sharesForm->BrowseToFolder(user, folder);
}

void MainWindow::EnterRoom(const QString& room)
{
    // An empty room name or no server does nothing.
    if (room.isEmpty() || !gp_server)
        return;
    ItemPtr roomItem = d.GetType("room")->HasItem(Value(room));
    // A room unknown to the graph is entered as not private.
    gp_server->EnterRoom(room, !roomItem.IsNull() && roomItem.IsConnected("is_private"));
}

void MainWindow::OpenDialog(QDialog* dialog)
{
    // Window-modal but not blocking: start-up, ticks and tests go on.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() makes it window-modal without waiting, and WA_DeleteOnClose frees it when closed.
    dialog->open();
    // It blocks the window: the keys must come to it, also where no window
    // manager hands the focus on.
    dialog->activateWindow();
    ReturnKeysOnClose(dialog);
}

void MainWindow::OpenSharedFolderDialog(ItemPtr folder)
{
    OpenDialog(new AddSharedFolderDialog(folder, this));
}

void MainWindow::OpenColorDialog()
{
    OpenDialog(new ColorSelectionDialog(m_startPalette, this));
}

void MainWindow::ShowFirstRunDialog()
{
    auto* dialog = new ChangeUsernamePasswordDialog(true, this);
    // Closing it without a name means no connection.
    connect(dialog, &QDialog::accepted, this, [] {
        // It connects only if the dialog left a non-empty user name and the server still exists.
        if (!GetSetting("username").isEmpty() && gp_server)
            gp_server->Connect();
    });
    OpenDialog(dialog);
    // The focus goes to the user name field once the dialog is open.
    dialog->UsernameEdit()->setFocus(Qt::ActiveWindowFocusReason);
}

void MainWindow::OnSharedFilesRescanned(int added, int removed)
{
    // Rescans finish in the order they were asked for.
    const bool asked = !m_rescansAsked.isEmpty() && m_rescansAsked.takeFirst();
    // If the queue is empty, a report counts as not asked. For example, with false then true
    // queued, the first report goes to the status bar and the second to a box.
    if (asked) {
        MessageBoxes::Inform(this, tr("Shared Files Rescanned"),
                             tr("%1 files added.").arg(added) + QLatin1Char('\n') +
                                 tr("%1 files removed.").arg(removed),
                             QStringLiteral("rescanReportBox"));
    } else if (added || removed) {
        m_indexingStatus->setText(tr("Shares rescanned: %1 files added, %2 files removed.").arg(added).arg(removed));
    }
}

void MainWindow::OnIndexingProgress(qint64 folders, qint64 files)
{
    // Each report overwrites the previous one until SharedFolderWalked clears the label.
    m_indexingStatus->setText(tr("Indexing shared folders: %1 folders, %2 files...").arg(folders).arg(files));
}

void MainWindow::CreateMenus()
{
    QMenu* data = menuBar()->addMenu(tr("&Data"));
    data->setObjectName(QStringLiteral("dataMenu"));
    QAction* types = data->addAction(tr("&Types and Items..."));
    types->setObjectName(QStringLiteral("dataDialogAction"));
    connect(types, &QAction::triggered, this, [this] {
        // The data dialog is shown non-modal with show(), not OpenDialog, so it does not block the
        // window.
        auto* dialog = new DataDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        dialog->activateWindow();
        ReturnKeysOnClose(dialog);
    });
    QAction* navigator = data->addAction(tr("Type &Navigator..."));
    navigator->setObjectName(QStringLiteral("typeNavigatorAction"));
    connect(navigator, &QAction::triggered, this, [this] {
        // Starts at the settings: every setting is one step away.
        auto* dialog = new TypeNavigatorDialog(d.GetType("global")->GetItem(Value("username")), this);
        // Like the data dialog, this is non-modal, deleted on close, and given the focus at once.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        dialog->activateWindow();
        ReturnKeysOnClose(dialog);
    });
    data->addSeparator();
    QAction* colors = data->addAction(tr("Select Application &Colors..."));
    colors->setObjectName(QStringLiteral("colorDialogAction"));
    connect(colors, &QAction::triggered, this, &MainWindow::OpenColorDialog);
}
