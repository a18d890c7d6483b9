// The result tree of one search over the graph: rows per user, folder and
// file, their texts, the filter with its minimum files per folder, the two
// orders, and what a double-click downloads.

#include <QtTest>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>

#include <memory>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "presentation/SearchResultRows.h"
#include "presentation/SearchResultsModel.h"

#include "tests/presentation/SearchAnswers.h"

namespace {
using Kind = SearchResultsModel::RowKind;

// Returns the display text of one cell under parent. An out-of-range cell gives an invalid index,
// whose data converts to an empty string.
QString Text(const QAbstractItemModel& model, const QModelIndex& parent, int row, int column)
{
    return model.index(row, column, parent).data().toString();
}

// The user names of the top rows, in order.
QStringList Users(const SearchResultsModel& model)
{
    // Reads the UserColumn of each top-level row, in row order.
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row)
        names.append(Text(model, QModelIndex(), row, SearchResultsModel::UserColumn));
    return names;
}

// Maps results to their search_result_file_name values, keeping the given order.
QStringList FileNames(const std::vector<ItemPtr>& results)
{
    QStringList names;
    for (ItemPtr result : results)
        names.append(result["search_result_file_name"].AsString());
    return names;
}
}  // namespace

// Each slot gets a fresh model over a fresh graph holding a single search request, with an
// item-model tester attached.
class TestSearchResultsModel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rowTexts_data();
    void rowTexts();
    void answersGroupByUserAndFolder();
    void minFilesPerFolderHidesFolderAndUser();
    void wordsMatchFolderThenFile();
    void filterKeepsRowsThatStay();
    void order_data();
    void order();
    void filesSortedByName();
    void downloadsInNameOrder();
    void downloadState();

private:
    std::unique_ptr<SearchResultsModel> m_model;
    // The tester checks the structure and signals of every change the model makes and reports any
    // breach as a test failure, so each slot also checks that the model keeps the item model
    // rules.
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    // The search request with id 7, created anew in each init.
    ItemPtr m_request;
};

void TestSearchResultsModel::initTestCase()
{
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
}

void TestSearchResultsModel::init()
{
    // The graph is cleared before the request and the model are created, so the new model starts
    // with nothing to show.
    d.RemoveAllItems();
    m_request = StoreSearch(7, QStringLiteral("lackluster"));
    m_model = std::make_unique<SearchResultsModel>();
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model.get(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
}

void TestSearchResultsModel::cleanup()
{
    // The tester is reset before the model, so it never outlives the model it watches.
    m_tester.reset();
    m_model.reset();
}

void TestSearchResultsModel::rowTexts_data()
{
    QTest::addColumn<bool>("freeSlot");
    QTest::addColumn<quint32>("queue");
    QTest::addColumn<quint32>("speed");
    QTest::addColumn<QString>("free");
    QTest::addColumn<QString>("kps");
    // The free column shows Y for a free slot and otherwise the queue length. A speed of 1536
    // bytes per second is shown as 1536 / 1024 = 1.5.
    QTest::newRow("free slot, 1.5 KiB/s") << true << 4u << 1536u << "Y"
                                          << "1.5";
    // A speed of zero shows empty text, not 0.0.
    QTest::newRow("queue of 12, no speed") << false << 12u << 0u << "12"
                                           << "";
    // 1000 / 1024 is about 0.977 and is shown rounded to one decimal, as 1.0.
    QTest::newRow("empty queue, rounded speed") << false << 0u << 1000u << "0"
                                                << "1.0";
}

void TestSearchResultsModel::rowTexts()
{
    QFETCH(bool, freeSlot);
    QFETCH(quint32, queue);
    QFETCH(quint32, speed);
    // The file carries a size, a bitrate, the text vbr and a length in seconds: 3725 s is 1 h, 2
    // min and 5 s.
    StoreAnswer(m_request, QStringLiteral("anna"), freeSlot, queue, speed,
                {{QStringLiteral("C:\\music\\Lackluster\\Container.mp3"), 1234567, 192, QStringLiteral("vbr"), 3725}});
    // AddSearchResults is given every search_results item of the request.
    m_model->AddSearchResults(m_request.GetItems("search_results"));
    // Answers wait for their slice.
    QCOMPARE(m_model->rowCount(), 0);
    // QTRY_COMPARE runs the event loop, up to its default timeout, until the row appears.
    QTRY_COMPARE(m_model->rowCount(), 1);

    const QModelIndex user = m_model->index(0, 0);
    QCOMPARE(Text(*m_model, QModelIndex(), 0, SearchResultsModel::UserColumn), QStringLiteral("anna"));
    QTEST(Text(*m_model, QModelIndex(), 0, SearchResultsModel::FreeColumn), "free");
    QTEST(Text(*m_model, QModelIndex(), 0, SearchResultsModel::SpeedColumn), "kps");
    // The free column is centred only when the user has a free slot.
    QCOMPARE(m_model->index(0, SearchResultsModel::FreeColumn).data(Qt::TextAlignmentRole).toInt() == Qt::AlignCenter,
             freeSlot);
    const QModelIndex folder = m_model->index(0, 0, user);
    // The folder row shows the backslash path with its parts reversed and joined by slashes:
    // C:\music\Lackluster becomes Lackluster/music/C:.
    QCOMPARE(Text(*m_model, user, 0, SearchResultsModel::FolderColumn), QStringLiteral("Lackluster/music/C:"));
    QCOMPARE(Text(*m_model, folder, 0, SearchResultsModel::FileColumn), QStringLiteral("Container.mp3"));
    // The size is grouped in thousands with commas.
    QCOMPARE(Text(*m_model, folder, 0, SearchResultsModel::SizeColumn), QStringLiteral("1,234,567"));
    // vbr is shown in upper case after the bitrate, followed by the length as hours, minutes and
    // seconds.
    QCOMPARE(Text(*m_model, folder, 0, SearchResultsModel::AttributesColumn), QStringLiteral("192 VBR, 1h2m5s"));
}

void TestSearchResultsModel::answersGroupByUserAndFolder()
{
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("anna"), false, 3, 0,
                                          {{QStringLiteral("a\\one.mp3"), 1}, {QStringLiteral("a\\two.mp3"), 2}}));
    m_model->AddSearchResults(
        StoreAnswer(m_request, QStringLiteral("ben"), true, 0, 0, {{QStringLiteral("b\\one.mp3"), 1}}));
    // FlushPending applies the waiting answers at once instead of leaving them for a later slice.
    m_model->FlushPending();
    // Without a sort, users appear in the order their answers arrived.
    QCOMPARE(Users(*m_model), (QStringList{"anna", "ben"}));

    // A second answer from anna adds to her row: a file to a known folder and
    // a new folder; her slot and queue are the latest she told.
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("anna"), true, 0, 0,
                                          {{QStringLiteral("a\\three.mp3"), 3}, {QStringLiteral("c\\four.mp3"), 4}}));
    m_model->FlushPending();
    QCOMPARE(m_model->rowCount(), 2);
    const QModelIndex anna = m_model->index(0, 0);
    // anna now has two folders, a and c. Folder a holds its two earlier files plus three.mp3.
    QCOMPARE(m_model->rowCount(anna), 2);
    QCOMPARE(m_model->rowCount(m_model->index(0, 0, anna)), 3);
    // The free column now shows Y because her latest answer had a free slot.
    QCOMPARE(Text(*m_model, QModelIndex(), 0, SearchResultsModel::FreeColumn), QStringLiteral("Y"));
    // FileCount spans all users: anna's 2 + 2 files plus ben's 1 give 5.
    QCOMPARE(m_model->FileCount(), 5);
    QCOMPARE(m_model->KindOf(anna), Kind::User);
    QCOMPARE(m_model->KindOf(m_model->index(1, 0, anna)), Kind::Folder);
    // FolderOf returns the folder as the answer gave it, not the reversed display text.
    QCOMPARE(m_model->FolderOf(m_model->index(1, 0, anna)), QStringLiteral("c"));
    // UserOf also works from a file row, two levels below the user.
    QCOMPARE(m_model->UserOf(m_model->index(0, 0, m_model->index(1, 0, anna))).AsString(), QStringLiteral("anna"));
}

void TestSearchResultsModel::minFilesPerFolderHidesFolderAndUser()
{
    // The filter text mfif:3 sets a minimum of three files per folder.
    m_model->SetFilterText(QStringLiteral("mfif:3"));
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("anna"), false, 0, 0,
                                          {{QStringLiteral("a\\one.mp3"), 1}, {QStringLiteral("a\\two.mp3"), 2}}));
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("ben"), false, 0, 0,
                                          {{QStringLiteral("b\\1.mp3"), 1},
                                           {QStringLiteral("b\\2.mp3"), 1},
                                           {QStringLiteral("b\\3.mp3"), 1},
                                           {QStringLiteral("c\\1.mp3"), 1}}));
    m_model->FlushPending();
    // anna's only folder has two files: folder and user are hidden; ben keeps one of two folders.
    QCOMPARE(Users(*m_model), QStringList{"ben"});
    // ben's folder b has three files and stays; his folder c has one and is hidden.
    QCOMPARE(m_model->rowCount(m_model->index(0, 0)), 1);

    // A third file arriving for anna's folder brings both back.
    m_model->AddSearchResults(
        StoreAnswer(m_request, QStringLiteral("anna"), false, 0, 0, {{QStringLiteral("a\\three.mp3"), 3}}));
    m_model->FlushPending();
    // anna comes back after ben, at the end of the list, not in her place by arrival.
    QCOMPARE(Users(*m_model), (QStringList{"ben", "anna"}));

    m_model->SetFilterText(QStringLiteral("mfif:4"));
    // With a minimum of four files, no folder qualifies: ben's b and anna's a have three each, so
    // both users go.
    QCOMPARE(Users(*m_model), QStringList());
    m_model->SetFilterText(QString());
    // Clearing the filter restores arrival order, and ben gets both his folders back.
    QCOMPARE(Users(*m_model), (QStringList{"anna", "ben"}));
    QCOMPARE(m_model->rowCount(m_model->index(1, 0)), 2);
}

void TestSearchResultsModel::wordsMatchFolderThenFile()
{
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("anna"), false, 0, 0,
                                          {{QStringLiteral("music\\Lackluster\\Container.mp3"), 1},
                                           {QStringLiteral("music\\Lackluster\\Live.mp3"), 1},
                                           {QStringLiteral("music\\Other\\Container.mp3"), 1}}));
    m_model->FlushPending();
    // Every word must match, without regard to case, somewhere in the folder or the file name.
    // Only music\Lackluster\Container.mp3 matches both: Live.mp3 lacks container and
    // Other\Container.mp3 lacks lackluster.
    m_model->SetFilterText(QStringLiteral("lackluster container"));
    const QModelIndex anna = m_model->index(0, 0);
    QCOMPARE(m_model->rowCount(anna), 1);
    QCOMPARE(m_model->FolderOf(m_model->index(0, 0, anna)), QStringLiteral("music\\Lackluster"));
    QCOMPARE(m_model->rowCount(m_model->index(0, 0, anna)), 1);
    QCOMPARE(Text(*m_model, m_model->index(0, 0, anna), 0, SearchResultsModel::FileColumn),
             QStringLiteral("Container.mp3"));

    // A leading minus excludes the word, so the files in the Lackluster folder go and the Other
    // folder is left.
    m_model->SetFilterText(QStringLiteral("-lackluster"));
    QCOMPARE(m_model->rowCount(anna), 1);
    QCOMPARE(m_model->FolderOf(m_model->index(0, 0, anna)), QStringLiteral("music\\Other"));
}

// Expansion and selection live in persistent indexes: a row that stays keeps
// them, a row that goes loses them.
void TestSearchResultsModel::filterKeepsRowsThatStay()
{
    m_model->AddSearchResults(
        StoreAnswer(m_request, QStringLiteral("anna"), false, 0, 0, {{QStringLiteral("x\\keep.mp3"), 1}}));
    m_model->AddSearchResults(
        StoreAnswer(m_request, QStringLiteral("ben"), false, 0, 0, {{QStringLiteral("y\\drop.mp3"), 1}}));
    m_model->FlushPending();
    // Persistent indexes are taken before filtering, so they follow or lose their rows as the
    // filter changes the model.
    const QPersistentModelIndex ben = m_model->index(1, 0);
    const QPersistentModelIndex annaFolder = m_model->index(0, 0, m_model->index(0, 0));
    m_model->SetFilterText(QStringLiteral("keep"));
    // ben's only file fails the filter, so his whole row is removed and the persistent index
    // becomes invalid.
    QVERIFY(!ben.isValid());
    QVERIFY(annaFolder.isValid());
    QCOMPARE(m_model->FolderOf(annaFolder), QStringLiteral("x"));
}

void TestSearchResultsModel::order_data()
{
    // Each user as "name free queue speed".
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("expected");
    // By availability, a free slot beats any queue length: b has a queue of 9 and still leads a,
    // which has no slot.
    QTest::newRow("free slot above an empty queue")
        << QStringList{"a no 0 0", "b yes 9 0"} << kOrderByAvailable << QStringList{"b", "a"};
    // Queue lengths are compared as numbers, so 10 comes after 9.
    QTest::newRow("shorter queue first") << QStringList{"a no 10 0", "b no 2 0", "c no 9 0"} << kOrderByAvailable
                                         << QStringList{"b", "c", "a"};
    QTest::newRow("two digits after one")
        << QStringList{"a no 10 0", "b no 9 0"} << kOrderByAvailable << QStringList{"b", "a"};
    // Among users with free slots, the faster one comes first. c, with no slot, is last despite
    // the highest speed.
    QTest::newRow("equal slots: faster first")
        << QStringList{"a yes 0 100", "b yes 5 900", "c no 0 5000"} << kOrderByAvailable << QStringList{"b", "a", "c"};
    // By fastest, only speed counts: b at 900 leads a at 100, which has a free slot.
    QTest::newRow("fastest ignores slots")
        << QStringList{"a yes 0 100", "b no 5 900", "c no 0 0"} << kOrderByFastest << QStringList{"b", "a", "c"};
    // Users that tie on every value are ordered by name.
    QTest::newRow("ties by name") << QStringList{"b no 0 0", "a no 0 0"} << kOrderByFastest << QStringList{"a", "b"};
}

void TestSearchResultsModel::order()
{
    QFETCH(QStringList, users);
    QFETCH(int, column);
    for (const QString& user : users) {
        // Splits a case such as "a no 10 0" into name, slot flag, queue and speed.
        const QStringList f = user.split(QLatin1Char(' '));
        // Each user sends a single file in a folder named after the user.
        m_model->AddSearchResults(StoreAnswer(m_request, f[0], f[1] == QLatin1String("yes"), f[2].toUInt(),
                                              f[3].toUInt(), {{f[0] + QStringLiteral("\\x.mp3"), 1}}));
    }
    m_model->FlushPending();
    const QPersistentModelIndex first = m_model->index(0, 0);
    // SetSortColumn only chooses the order, and Sort applies it.
    m_model->SetSortColumn(column);
    m_model->Sort();
    QTEST(Users(*m_model), "expected");
    // The row that was first is still the same user wherever it went.
    QCOMPARE(first.data().toString(), users.first().section(QLatin1Char(' '), 0, 0));
}

void TestSearchResultsModel::filesSortedByName()
{
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("anna"), false, 0, 0,
                                          {{QStringLiteral("f\\b.mp3"), 1},
                                           {QStringLiteral("f\\a.mp3"), 1},
                                           {QStringLiteral("f\\B.mp3"), 1},
                                           {QStringLiteral("e\\z.mp3"), 1}}));
    m_model->FlushPending();
    // Sort with no column chosen still orders folders and files by name: folder e moves ahead of
    // f, which arrived first.
    m_model->Sort();
    const QModelIndex anna = m_model->index(0, 0);
    QCOMPARE(m_model->FolderOf(m_model->index(0, 0, anna)), QStringLiteral("e"));
    const QModelIndex f = m_model->index(1, 0, anna);
    QStringList names;
    for (int row = 0; row < m_model->rowCount(f); ++row)
        names.append(Text(*m_model, f, row, SearchResultsModel::FileColumn));
    // By code unit, as the toolkit compares: capitals first.
    QCOMPARE(names, (QStringList{"B.mp3", "a.mp3", "b.mp3"}));
}

void TestSearchResultsModel::downloadsInNameOrder()
{
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("anna"), false, 0, 0,
                                          {{QStringLiteral("f\\c.mp3"), 1},
                                           {QStringLiteral("f\\a.mp3"), 1},
                                           {QStringLiteral("g\\b.mp3"), 1},
                                           {QStringLiteral("g\\skip.txt"), 1}}));
    m_model->FlushPending();
    const QModelIndex anna = m_model->index(0, 0);
    // Downloading folder f (row 0, since no sort was applied) gives its files sorted by name,
    // though c.mp3 arrived first.
    QCOMPARE(FileNames(m_model->FilesToDownload(m_model->index(0, 0, anna))), (QStringList{"a.mp3", "c.mp3"}));
    // A file row downloads just that file. Row 0 of f is c.mp3, in arrival order.
    QCOMPARE(FileNames(m_model->FilesToDownload(m_model->index(0, 0, m_model->index(0, 0, anna)))),
             QStringList{"c.mp3"});
    // A user row gives the files of all the user's folders, sorted by name across folders,
    // skip.txt included.
    QCOMPARE(FileNames(m_model->FilesToDownload(anna)), (QStringList{"a.mp3", "b.mp3", "c.mp3", "skip.txt"}));
    // What the filter hides is not downloaded.
    m_model->SetFilterText(QStringLiteral("mp3"));
    // With the filter applied, skip.txt is no longer offered for download.
    QCOMPARE(FileNames(m_model->FilesToDownload(m_model->index(0, 0))), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
}

void TestSearchResultsModel::downloadState()
{
    m_model->AddSearchResults(StoreAnswer(m_request, QStringLiteral("anna"), false, 0, 0,
                                          {{QStringLiteral("f\\done.mp3"), 1}, {QStringLiteral("f\\new.mp3"), 1}}));
    m_model->FlushPending();
    // The provider is asked about each file, with the folder as given in the answer and the bare
    // file name.
    m_model->SetDownloadStateProvider([](const QString& user, const QString& folder, const QString& name) {
        return user == QLatin1String("anna") && folder == QLatin1String("f") && name == QLatin1String("done.mp3")
            ? SearchResultDownloadState::Complete
            : SearchResultDownloadState::None;
    });
    const QModelIndex folder = m_model->index(0, 0, m_model->index(0, 0));
    // Reads the download state of a file row from the file cell's DownloadStateRole.
    auto state = [&](int row) {
        return m_model->index(row, SearchResultsModel::FileColumn, folder)
            .data(SearchResultsModel::DownloadStateRole)
            .toInt();
    };
    QCOMPARE(state(0), int(SearchResultDownloadState::Complete));
    QCOMPARE(state(1), int(SearchResultDownloadState::None));
    // A file in the None state has no decoration.
    QVERIFY(m_model->index(1, SearchResultsModel::FileColumn, folder).data(Qt::DecorationRole).isNull());
    // FilesToDownload on file row 1 yields only new.mp3. MarkQueued sets it to Queued without
    // asking the provider, and the file gains a decoration.
    m_model->MarkQueued(m_model->FilesToDownload(m_model->index(1, 0, folder)));
    QCOMPARE(state(1), int(SearchResultDownloadState::Queued));
    QVERIFY(!m_model->index(1, SearchResultsModel::FileColumn, folder).data(Qt::DecorationRole).isNull());
}

// QTEST_MAIN picks the application class from the Qt modules the test links, unlike the
// QCoreApplication of QTEST_GUILESS_MAIN.
QTEST_MAIN(TestSearchResultsModel)
#include "test_search_results_model.moc"
