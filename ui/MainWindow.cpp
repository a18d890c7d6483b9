#include "ui/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTimer>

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
#include "ui/ConfigurationData.h"
#include "ui/DefaultSettings.h"
#include "ui/DiagnosticsForm.h"
#include "ui/NewVersionDialog.h"
#include "ui/ShutdownSignals.h"

namespace {
const QString kOfflineIcon = QStringLiteral(":/icons/offline_icon");
const QString kOnlineIcon = QStringLiteral(":/icons/online_icon");

QWidget* Placeholder()
{
    return new QWidget;
}
}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), m_dataFilePath(ConfigurationData::DefaultPath())
{
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("mainTabs"));
    m_tabs->addTab(Placeholder(), tr("Transfers"));
    m_tabs->addTab(Placeholder(), tr("Rooms"));
    m_tabs->addTab(Placeholder(), tr("Chat"));
    m_tabs->addTab(Placeholder(), tr("Search"));
    m_tabs->addTab(Placeholder(), tr("Users"));
    m_tabs->addTab(Placeholder(), tr("Browse"));
    auto* options = new QTabWidget;
    options->setObjectName(QStringLiteral("optionsTabs"));
    options->addTab(Placeholder(), tr("Login"));
    options->addTab(Placeholder(), tr("File Sharing"));
    options->addTab(Placeholder(), tr("General"));
    m_tabs->addTab(options, tr("Options"));
    m_diagnosticsForm = new DiagnosticsForm;
    m_tabs->addTab(m_diagnosticsForm, tr("Diagnostics"));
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
    m_periodicSave = new PeriodicSave(m_dataFilePath, this);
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
    // The room path handlers are installed and the action toolbar initialised here.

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
    // Private chat is connected here.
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
    // The transfers, shares and search forms, the wish-list searcher and the
    // event toolbar follow here.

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
    // The user list form is initialised here.
    connect(timerManager->halfMinuteTimer, &QTimer::timeout, this, &MainWindow::EveryHalfMinute);
    connect(timerManager->fiveMinuteTimer, &QTimer::timeout, this, &MainWindow::EveryFiveMinutes);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            showNormal();
    });
    // The user note dialog is initialised here.
    activateWindow();
    sharedFoldersManager->Init();
    DeclareTypes(StartupSchema::chatLogTypes);
    DeclareRelations(StartupSchema::chatLogRelations);
    StartUpdateChecker();
}

MainWindow::~MainWindow()
{
    g_showIsOver = true;
    if (gp_server) {
        // The window is going: it no longer shows the connection state.
        disconnect(gp_server, nullptr, this, nullptr);
        gp_server->Disconnect();
    }
    if (!dataSaver)
        return;
    // A periodic save under way is finished or dropped first; then the
    // exit save, unless the file already holds everything.
    if (m_periodicSave)
        m_periodicSave->Stop();
    d.RemoveDisconnectedItems();
    if (dataSaver->HasUnsavedChanges())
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
    const auto send = qOverload<QString, MemStream>(&PeerMessenger::SendMessage);
    connect(shares, &SharedFoldersManager::ShareListReady, peerMessenger, send);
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
    // Sweep and save a slice at a time; a save still under way (a very large
    // graph on a slow disk) is left to finish.
    m_periodicSave->Start();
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
    SetApplicationIcon(kOnlineIcon);
    gp_server->GetOwnPrivilegesStatus();
    SetSetting("enable_private_room_add", Value("no"));
}

void MainWindow::OnDisconnected()
{
    m_connectButton->setText(tr("&Connect"));
    m_connectButton->setEnabled(true);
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
