// A search typed into the window's search line reaches two real fernwave
// processes through fernwave-server; their answers show as two user rows in
// the search's tab, a double-click on a folder row downloads that folder's
// files whole, and closing the tab lets go of the answers. The wish list and a saved filter made in the window
// survive a restart: a real fernwave started on the saved data file sends
// the wish-list search on its own and saves both again.
//
// The window runs in this process (its search line is typed into); the data
// files of the real processes are written by this executable started once
// more with --write-data-file, since one process holds one schema.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/ItemSet.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/SearchResultsModel.h"
#include "shares/SharedFoldersManager.h"
#include "tests/integration/ClientData.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/ServerProcess.h"
#include "ui/FocusWidget.h"
#include "ui/MainWindow.h"
#include "ui/SearchForm.h"
#include "ui/SearchResultsForm.h"

namespace {
const QString kWord = QStringLiteral("fernwavesearch");

bool WriteRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(int(size), '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    return file.write(block) == size;
}

// --write-data-file PATH USER SERVER_PORT SHARED_FOLDER|-
int WriteDataFileMode(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 6)
        return 2;
    return SaveClientData(QString::fromLocal8Bit(argv[2]), [&] {
        SetSetting("username", Value(QString::fromLocal8Bit(argv[3])));
        SetSetting("password", Value("pw"));
        SetClientNetwork(QString::fromLocal8Bit(argv[4]).toInt());
        const QString shared = QString::fromLocal8Bit(argv[5]);
        if (shared != QLatin1String("-")) {
            SharePublicly(shared);
            SetSetting("shared_folder_counter", Value(1));
        }
    });
}
}  // namespace

class TestSearchClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void searchShowsAnswersAndDownloadsAFolder();
    void wishListAndFiltersSurviveARestart();

private:
    bool WriteDataFile(const QString& path, const QString& user, const QString& sharedFolder);
    SearchForm* Search() const { return m_window->findChild<SearchForm*>(); }

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime;
    ServerProcess m_server;
    ClientProcess m_alice;
    ClientProcess m_carol;
    MainWindow* m_window = nullptr;
    QString m_aliceFolder;
};

bool TestSearchClients::WriteDataFile(const QString& path, const QString& user, const QString& sharedFolder)
{
    const QStringList args{QStringLiteral("--write-data-file"), path, user, QString::number(m_server.Port()),
                           sharedFolder.isEmpty() ? QStringLiteral("-") : sharedFolder};
    return RunDataFileMode(args);
}

void TestSearchClients::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid() && m_runtime.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    QVERIFY(m_server.Start(m_dir.filePath(QStringLiteral("accounts.sqlite")),
                           {QStringLiteral("--wishlist-interval"), QStringLiteral("1")}));

    // alice shares one folder of three files, carol one file elsewhere.
    m_aliceFolder = m_alice.Home() + QStringLiteral("/share/Album ") + kWord;
    QVERIFY(QDir().mkpath(m_aliceFolder));
    for (const char* name : {"b track.bin", "a track.bin", "c track.bin"})
        QVERIFY(WriteRandomFile(m_aliceFolder + QLatin1Char('/') + QLatin1String(name), 300000));
    const QString carolFolder = m_carol.Home() + QStringLiteral("/share/Other");
    QVERIFY(QDir().mkpath(carolFolder));
    QVERIFY(WriteRandomFile(carolFolder + QStringLiteral("/") + kWord + QStringLiteral(" single.bin"), 1000));

    QVERIFY(WriteDataFile(m_alice.DataFile(), QStringLiteral("alice"), m_alice.Home() + QStringLiteral("/share")));
    QVERIFY(WriteDataFile(m_carol.DataFile(), QStringLiteral("carol"), m_carol.Home() + QStringLiteral("/share")));
    QVERIFY(WriteDataFile(m_dir.filePath(QStringLiteral(".Fernwave")), QStringLiteral("bob"), QString()));
    for (ClientProcess* client : {&m_alice, &m_carol}) {
        QVERIFY(client->Start());
        QVERIFY2(client->WaitForOutput("Logged in."), client->Output().constData());
        QVERIFY2(client->WaitForOutput("as part of sharing"), client->Output().constData());
    }

    m_window = new MainWindow;
    m_window->show();
    m_window->Init();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QTRY_VERIFY_WITH_TIMEOUT(gp_server && gp_server->IsConnected(), 60000);
    // The start-up rescan of the shares reports itself in a box: OK first.
    QTRY_VERIFY_WITH_TIMEOUT(!sharedFoldersManager->IsWalking(), 60000);
    QCoreApplication::processEvents();
    if (auto* report = m_window->findChild<QMessageBox*>(QStringLiteral("rescanReportBox")))
        QTest::mouseClick(report->button(QMessageBox::Ok), Qt::LeftButton);
    QVERIFY(Search());
}

void TestSearchClients::cleanupTestCase()
{
    delete m_window;
    m_window = nullptr;
    QCOMPARE(m_alice.Stop(), 0);
    QCOMPARE(m_carol.Stop(), 0);
    QCOMPARE(m_server.Stop(), 0);
}

void TestSearchClients::searchShowsAnswersAndDownloadsAFolder()
{
    SearchForm* search = Search();
    QLineEdit* line = search->SearchLine();
    line->setFocus();
    QTest::keyClicks(line, kWord);
    QTest::keyClick(line, Qt::Key_Return);
    QCOMPARE(line->text(), QString());
    QTRY_COMPARE(search->ManualTabs()->count(), 1);
    QCOMPARE(search->ManualTabs()->tabText(0), kWord);

    auto* form = qobject_cast<SearchResultsForm*>(search->ManualTabs()->widget(0));
    QVERIFY(form);
    SearchResultsModel* model = form->Model();
    QTRY_VERIFY2_WITH_TIMEOUT(model->FileCount() == 4 && model->rowCount() == 2,
                              qPrintable(QStringLiteral("%1 files").arg(model->FileCount())), 60000);

    QModelIndex aliceFolder;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex user = model->index(row, 0);
        if (user.data().toString() == QLatin1String("alice"))
            aliceFolder = model->index(0, 0, user);
    }
    QVERIFY(aliceFolder.isValid());
    QCOMPARE(model->rowCount(aliceFolder), 3);

    QTreeView* tree = form->Tree();
    FocusWidget(tree);
    tree->scrollTo(aliceFolder);
    const QRect rect =
        tree->visualRect(model->index(aliceFolder.row(), SearchResultsModel::FolderColumn, aliceFolder.parent()));
    QVERIFY(rect.isValid());
    // A person's double-click (QTest's own sends the second press alone).
    QTest::mousePress(tree->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, rect.center());

    const QString complete = m_dir.filePath(QStringLiteral("Fernwave Downloads/complete/Album ")) + kWord;
    for (const char* name : {"a track.bin", "b track.bin", "c track.bin"}) {
        const QString downloaded = complete + QLatin1Char('/') + QLatin1String(name);
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(downloaded); }, 120000),
                 qPrintable(downloaded + QStringLiteral("\n") + QString::fromUtf8(m_alice.Output().right(3000))));
        QCOMPARE(Sha256(downloaded), Sha256(m_aliceFolder + QLatin1Char('/') + QLatin1String(name)));
    }
    // Queued in alphabetical order, each linked to the search.
    std::list<ItemPtr> entries = g("download_entry").SortNumericBy("download_order", true);
    QStringList names;
    for (ItemPtr entry : entries) {
        names.append(entry["file_name"].AsString());
        QCOMPARE(entry["search_request_text"].AsString(), kWord);
    }
    QCOMPARE(names, (QStringList{"a track.bin", "b track.bin", "c track.bin"}));
}

void TestSearchClients::wishListAndFiltersSurviveARestart()
{
    SearchForm* search = Search();
    // A user's files already held for one search are not stored again for
    // another: closing the manual tab lets go of them.
    QTabBar* bar = search->ManualTabs()->tabBar();
    QWidget* close = bar->tabButton(0, QTabBar::RightSide);
    QVERIFY(close);
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(search->ManualTabs()->count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(g("search_result").empty(), 30000);

    QLineEdit* line = search->SearchLine();
    QTest::keyClicks(line, kWord);
    QTest::mouseClick(search->findChild<QPushButton*>(QStringLiteral("addToWishList")), Qt::LeftButton);

    // The server's one-second interval sends it; alice's and carol's answers
    // open the wish-list tab, whose filter is the entry's.
    QTRY_COMPARE_WITH_TIMEOUT(search->WishListTabs()->count(), 1, 60000);
    auto* form = qobject_cast<SearchResultsForm*>(search->WishListTabs()->widget(0));
    QVERIFY(form);
    QTest::keyClicks(form->FilterLine(), QStringLiteral("Track  -single"));
    QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("saveFilter")), Qt::LeftButton);

    const QString saved = m_dir.filePath(QStringLiteral(".Fernwave"));
    delete m_window;
    m_window = nullptr;

    ClientProcess restarted;
    QVERIFY(QFile::copy(saved, restarted.DataFile()));
    QVERIFY(restarted.Start());
    QVERIFY2(restarted.WaitForOutput("Sent wish list search: " + kWord.toUtf8()), restarted.Output().constData());
    QCOMPARE(restarted.Stop(), 0);

    // What it saved at exit, read back here.
    d.RemoveAllItems();
    DataSaver reader;
    reader.Load(restarted.DataFile());
    ItemPtr wish = d.GetType("wish_list_item")->HasItem(Value(kWord));
    QVERIFY(wish);
    QVERIFY(wish.IsConnected("wish_list_item_enabled"));
    QCOMPARE(wish["wish_list_item_filter_text"].AsString(), QStringLiteral("Track  -single"));
    QVERIFY(d.GetType("saved_filter")->HasItem(Value("track -single")));
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--write-data-file") == 0)
        return WriteDataFileMode(argc, argv);
    QApplication app(argc, argv);
    TestSearchClients test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_search_clients.moc"
