// The folder tree and the file list of a received listing.

#include <QtTest>

#include <QAbstractItemModelTester>
#include <QTemporaryDir>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/ServerSchema.h"
#include "presentation/ShareFileModel.h"
#include "presentation/ShareFolderModel.h"
#include "presentation/UserShareData.h"
#include "shares/SharesSchema.h"

namespace {
// Builds a listed file of the given name and size; the size is 1 unless a test needs a specific
// one.
FileInfo File(const char* name, quint64 size = 1)
{
    FileInfo info;
    info.name = name;
    info.size = size;
    return info;
}

// The labels of the shown rows, depth first, each indented by its level.
QStringList Rows(const QAbstractItemModel& model, const QModelIndex& parent = {}, int level = 0)
{
    // Each row's children are walked before its next sibling, so a child of a top row gets one
    // leading space, as in " a", and its own child gets two.
    QStringList rows;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        rows << QString(level, u' ') + index.data().toString();
        rows += Rows(model, index, level + 1);
    }
    return rows;
}
}  // namespace

// Each test gets a fresh ShareFolderModel watched by a QAbstractItemModelTester and a listing
// built through Listing, and both are torn down in cleanup.
class TestShareModels : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    ItemPtr m_share;
    // The model is created in init and deleted in cleanup, so no model carries rows from one test
    // into the next.
    ShareFolderModel* m = nullptr;

    // The built listing is kept in m_share so that cleanup can remove it after the model is gone.
    ItemPtr Listing(const FileInfoMap& map)
    {
        m_share = UserShareData::CreateUserShareData(map, {});
        m->SetShare(m_share);
        return m_share;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QStandardPaths::setTestModeEnabled(true);
        qputenv("HOME", QFile::encodeName(m_home.path()));
        CreateSettingsSchema();
        ServerSchema::Create();
        SharesSchema::Create();
    }
    void init()
    {
        m = new ShareFolderModel(this);
        // The tester is parented to the model, so it is deleted with it, and it turns any breach
        // of the item model rules during the test into a QtTest failure.
        new QAbstractItemModelTester(m, QAbstractItemModelTester::FailureReportingMode::QtTest, m);
    }
    void cleanup()
    {
        // The model is deleted before the listing it shows is removed.
        delete m;
        UserShareData::RemoveUserShare(m_share);
        m_share = ItemPtr();
    }

    void tree()
    {
        FileInfoMap map;
        map.folders["\\home\\u\\Music"];
        map.folders["\\home\\u\\Music\\a"].insert(File("1.mp3"));
        map.folders["\\home\\u\\Music\\a\\deep"];
        map.folders["\\home\\u\\Music\\b"];
        // Its parent "\other" is not in the listing: a row at the top.
        map.folders["\\other\\orphan"].insert(File("x"));
        Listing(map);
        QCOMPARE(Rows(*m), (QStringList{"Music", " a", "  deep", " b", "orphan"}));
        // Music, a and deep make three levels.
        QCOMPARE(m->Depth(), 3);
        QCOMPARE(m->FolderCount(), std::size_t(5));
        const QModelIndex a = m->IndexOfPath(QStringLiteral("\\home\\u\\Music\\a"));
        QCOMPARE(a.data().toString(), QStringLiteral("a"));
        QCOMPARE(a.data(ShareFolderModel::PathRole).toString(), QStringLiteral("\\home\\u\\Music\\a"));
        QCOMPARE(m->IndexOfFolder(m->FolderAt(a)), a);
        // \home is only a prefix of listed paths, not a listed folder, so it has no index.
        QVERIFY(!m->IndexOfPath(QStringLiteral("\\home")).isValid());
        // The count is Music together with a, deep and b below it.
        QCOMPARE(m->FolderAndDescendants(m->FolderAt(m->index(0, 0))).size(), std::size_t(4));
        // Only a folder with subfolders can open (a view expanding all skips the rest).
        QVERIFY(!(a.flags() & Qt::ItemNeverHasChildren));
        QVERIFY(m->IndexOfPath(QStringLiteral("\\other\\orphan")).flags() & Qt::ItemNeverHasChildren);
        QVERIFY(a.flags() & Qt::ItemIsSelectable);
    }

    void noFolders()
    {
        Listing(FileInfoMap());
        QCOMPARE(m->rowCount(), 0);
        QCOMPARE(m->FolderCount(), std::size_t(0));
        QCOMPARE(m->Depth(), 0);
    }

    // A folder stays when enough of its files pass, and so does every folder
    // above it; the rest go, however deep.
    void filter_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("minFiles");
        QTest::addColumn<QStringList>("rows");
        // The files are x1 in a, song in a\deep, x2 and x3 in b, and x4 in top.
        QTest::newRow("no filter") << "" << 0 << QStringList{"m", " a", "  deep", " b", "top"};
        QTest::newRow("deep file keeps its parents") << "song" << 0 << QStringList{"m", " a", "  deep"};
        // Only b holds two matching files; a has one and deep has none, so both go, while m stays
        // as b's parent.
        QTest::newRow("two files needed") << "x" << 2 << QStringList{"m", " b"};
        // With one match needed, a, b and top stay, while deep goes even though its parent a
        // stays.
        QTest::newRow("one file is enough") << "x" << 1 << QStringList{"m", " a", " b", "top"};
        QTest::newRow("nothing passes") << "nothing" << 0 << QStringList{};
    }
    void filter()
    {
        QFETCH(QString, word);
        QFETCH(int, minFiles);
        FileInfoMap map;
        map.folders["\\m"];
        map.folders["\\m\\a"].insert(File("x1"));
        map.folders["\\m\\a\\deep"].insert(File("song"));
        map.folders["\\m\\b"].insert(File("x2"));
        map.folders["\\m\\b"].insert(File("x3"));
        map.folders["\\top"].insert(File("x4"));
        Listing(map);
        const auto passes = [&](ItemPtr file) { return file["user_share_file_name"].AsString().contains(word); };
        // An empty word makes no SetFileFilter call, so the unfiltered tree is compared.
        if (!word.isEmpty())
            m->SetFileFilter(passes, minFiles);
        QTEST(Rows(*m), "rows");
        // An empty predicate with a minimum of 0 clears the filter and brings back all five rows.
        m->SetFileFilter({}, 0);
        QCOMPARE(Rows(*m).size(), 5);

        // In slices of one folder a turn: the rows change once, at the end.
        QSignalSpy applied(m, &ShareFolderModel::FilterApplied);
        // While filtering, the old rows stay in place. With no predicate, the test expects
        // FilterApplied to have fired once by the time StartFileFilter returns, with no wait.
        m->StartFileFilter(word.isEmpty() ? std::function<bool(ItemPtr)>() : passes, minFiles, 0);
        if (!word.isEmpty()) {
            QVERIFY(m->IsFiltering());
            QCOMPARE(Rows(*m).size(), 5);
            QVERIFY(applied.wait(10000));
        }
        QCOMPARE(applied.size(), 1);
        QVERIFY(!m->IsFiltering());
        QTEST(Rows(*m), "rows");
    }

    void files()
    {
        FileInfoMap map;
        FileInfo song = File("song.mp3", 1234567);
        song.attributes.attributes.emplace_back(0, 192);
        song.attributes.attributes.emplace_back(2, 1);
        map.folders["\\m"].insert(song);
        map.folders["\\m"].insert(File("b.txt", 0));
        map.folders["\\m"].insert(File("a.txt", 5));
        Listing(map);
        ShareFileModel files;
        QAbstractItemModelTester tester(&files, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const ItemPtr folder = m->FolderAt(m->index(0, 0));
        files.SetFolder(folder);
        QCOMPARE(files.rowCount(), 3);
        // Rows are ordered by name: a.txt, b.txt, then song.mp3. Sizes use thousands separators,
        // and a zero size still shows "0".
        QCOMPARE(files.index(0, ShareFileModel::FileColumn).data().toString(), QStringLiteral("a.txt"));
        QCOMPARE(files.index(1, ShareFileModel::SizeColumn).data().toString(), QStringLiteral("0"));
        QCOMPARE(files.index(2, ShareFileModel::SizeColumn).data().toString(), QStringLiteral("1,234,567"));
        // The two attribute pairs set on song.mp3 are expected to render together as this one
        // text.
        QCOMPARE(files.index(2, ShareFileModel::AttributesColumn).data().toString(), QStringLiteral("192 VBR"));
        QCOMPARE(files.headerData(ShareFileModel::AttributesColumn, Qt::Horizontal).toString(),
                 QStringLiteral("Attributes"));

        // The optional predicate hides rows; here only the two .txt files stay.
        files.SetFolder(folder, [](ItemPtr file) { return file["user_share_file_name"].AsString().endsWith(".txt"); });
        QCOMPARE(files.rowCount(), 2);
        // Icons are looked up by the raw Item pointer of a row. Row 1 is b.txt, and rows missing
        // from the map give an empty name.
        std::unordered_map<Item*, QString> icons = {
            {files.FileAt(files.index(1, 0)).get(), QStringLiteral(":/icons/download_icon")}};
        files.SetIcons(&icons);
        QCOMPARE(files.index(1, 0).data(ShareFileModel::IconNameRole).toString(),
                 QStringLiteral(":/icons/download_icon"));
        QCOMPARE(files.index(0, 0).data(ShareFileModel::IconNameRole).toString(), QString());
        // A null folder empties the model.
        files.SetFolder(ItemPtr());
        QCOMPARE(files.rowCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestShareModels)
#include "tst_sharemodels.moc"
