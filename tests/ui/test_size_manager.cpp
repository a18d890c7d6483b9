/*
 * Tests SizeManager, which stores splitter sizes, tree column widths and window geometry in
 * records kept under a name. Every widget registered under one name follows the same record, and a
 * widget registered later starts from it. Each test gets a fresh manager and host from init.
 * Cleanup deletes both and removes every sizer record, so no sizes carry into the next test. The
 * helpers give each widget known starting sizes that differ from the ones the tests register or
 * store, so any change shows the manager applied them. One test builds the manager while a saver
 * exists, to show that registration waits until the data file is loaded.
 */
#include <QHeaderView>
#include <QSplitter>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "ui/ResizableWindow.h"
#include "ui/SizeManager.h"

namespace {
// A splitter moved as a person drags its handle.
class DraggedSplitter : public QSplitter {
public:
    using QSplitter::moveSplitter;
};

// Builds a two-pane splitter, 400 wide and split evenly at 200/200, as a child of the host so
// cleanup deletes it. Starting even means any unequal split the tests see came from the manager.
DraggedSplitter* NewSplitter(QWidget* parent)
{
    auto* s = new DraggedSplitter;
    s->setParent(parent);
    s->addWidget(new QWidget);
    s->addWidget(new QWidget);
    s->resize(400, 100);
    s->setSizes({200, 200});
    return s;
}

// Builds a three-column tree, 600 wide, whose last section stretches; the stretched section is the
// one the manager must not record.
QTreeWidget* NewTree(QWidget* parent)
{
    auto* tree = new QTreeWidget(parent);
    tree->setColumnCount(3);
    tree->header()->setStretchLastSection(true);
    tree->resize(600, 200);
    return tree;
}

// Returns the record for column number of the named tree, found through its tree record. A null
// result means no width is stored, which several tests check with IsNull.
ItemPtr Column(const char* tree, int number)
{
    ItemPtr record = d.GetType("sizer_tree")->HasItem(Value(tree));
    return record.GetItems("sizer_tree_column")
        .Connected(d.GetType("sizer_tree_column_number")->HasItem(Value(number)));
}
}  // namespace

class TestSizeManager : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void splittersOfOneNameMoveTogether();
    void treeColumnsShareWidths();
    void stretchedLastSectionIsNotStored();
    void windowFollowsItsRecord();
    void registrationWaitsForTheDataFile();
    void destroyedWidgetKeepsTheRecord();

private:
    std::unique_ptr<QWidget> m_host;
    SizeManager* m_manager = nullptr;
};

void TestSizeManager::init()
{
    m_host = std::make_unique<QWidget>();
    // No saver exists here, so registration records and applies sizes at once;
    // registrationWaitsForTheDataFile covers the case with a saver.
    QVERIFY(!dataSaver);
    m_manager = new SizeManager;
}

void TestSizeManager::cleanup()
{
    delete m_manager;
    m_host.reset();
    // Removing these types drops the records of windows, splitters and trees made by the test, and
    // RemoveDisconnectedItems then clears the items left unattached, such as size numbers.
    for (const char* type : {"sizer_window", "sizer_splitter", "sizer_tree"})
        g(type).Remove();
    d.RemoveDisconnectedItems();
}

void TestSizeManager::splittersOfOneNameMoveTogether()
{
    DraggedSplitter* a = NewSplitter(m_host.get());
    DraggedSplitter* b = NewSplitter(m_host.get());
    // No record exists yet, so the default {300, 100} is applied and recorded. b is then compared
    // with a rather than with those numbers, because the handle takes part of the width.
    m_manager->RegisterSplitter(QStringLiteral("room_splitter"), a, {300, 100});
    m_manager->RegisterSplitter(QStringLiteral("room_splitter"), b);
    // The second one takes the record the first one made.
    QCOMPARE(b->sizes(), a->sizes());
    // Moves handle 1 to position 120, so a's first pane becomes 120 wide and b must follow.
    a->moveSplitter(120, 1);
    QCOMPARE(a->sizes().first(), 120);
    QCOMPARE(b->sizes(), a->sizes());
    // A third one opened later starts where they are.
    DraggedSplitter* c = NewSplitter(m_host.get());
    m_manager->RegisterSplitter(QStringLiteral("room_splitter"), c);
    QCOMPARE(c->sizes(), a->sizes());
    // Another name is left alone.
    DraggedSplitter* other = NewSplitter(m_host.get());
    m_manager->RegisterSplitter(QStringLiteral("search_splitter"), other);
    const QList<int> before = other->sizes();
    a->moveSplitter(250, 1);
    QCOMPARE(other->sizes(), before);
}

void TestSizeManager::treeColumnsShareWidths()
{
    QTreeWidget* a = NewTree(m_host.get());
    QTreeWidget* b = NewTree(m_host.get());
    m_manager->RegisterTreeWidget(QStringLiteral("search_results"), a);
    m_manager->RegisterTreeWidget(QStringLiteral("search_results"), b);
    // Widening a column in one tree is copied to the other tree of that name and stored as 333 in
    // column 0's record.
    a->header()->resizeSection(0, 333);
    QCOMPARE(b->header()->sectionSize(0), 333);
    QCOMPARE(Column("search_results", 0)["sizer_size"].AsInt(), 333);
    // A tab opened after the column was widened opens with the wider column.
    QTreeWidget* c = NewTree(m_host.get());
    m_manager->RegisterTreeWidget(QStringLiteral("search_results"), c);
    QCOMPARE(c->header()->sectionSize(0), 333);
    // Forgetting the name removes its column records, so the lookup below returns null.
    m_manager->ForgetTreeWidget(QStringLiteral("search_results"));
    QVERIFY(Column("search_results", 0).IsNull());
}

void TestSizeManager::stretchedLastSectionIsNotStored()
{
    QTreeWidget* a = NewTree(m_host.get());
    m_manager->RegisterTreeWidget(QStringLiteral("downloads"), a);
    // Registration records column 1 but not column 2, the stretched last section; resizing that
    // section still stores nothing.
    QVERIFY(!Column("downloads", 1).IsNull());
    QVERIFY(Column("downloads", 2).IsNull());
    a->header()->resizeSection(2, 500);
    QVERIFY(Column("downloads", 2).IsNull());
}

void TestSizeManager::windowFollowsItsRecord()
{
    auto* window = new QWidget(m_host.get(), Qt::Window);
    window->setGeometry(10, 20, 300, 200);
    auto* proxy = new WindowSizeProxy(window);
    m_manager->RegisterResizableWindow(QStringLiteral("main_window"), proxy);
    ItemPtr record = d.GetType("sizer_window")->HasItem(Value("main_window"));
    QCOMPARE(record["sizer_width"].AsInt(), 300);
    // The window is shown so that moving and resizing it produce real geometry changes; QTRY waits
    // for the record to catch up.
    window->show();
    window->move(100, 50);
    window->resize(640, 480);
    QTRY_COMPARE(record["sizer_x"].AsInt(), 100);
    QTRY_COMPARE(record["sizer_y"].AsInt(), 50);
    QTRY_COMPARE(record["sizer_width"].AsInt(), 640);
    QTRY_COMPARE(record["sizer_height"].AsInt(), 480);
    // Old numbers nobody uses any more are gone.
    QVERIFY(d.GetType("sizer_width")->HasItem(Value(300)).IsNull());
    // A window registered again under that name opens there.
    auto* again = new QWidget(m_host.get(), Qt::Window);
    // The second window reads the position and size last written to the record, not its own
    // starting geometry.
    m_manager->RegisterResizableWindow(QStringLiteral("main_window"), new WindowSizeProxy(again));
    QCOMPARE(again->pos(), QPoint(100, 50));
    QCOMPARE(again->size(), QSize(640, 480));
}

void TestSizeManager::registrationWaitsForTheDataFile()
{
    // The manager from init is replaced by one built while a saver exists, so it waits for the
    // data to be loaded.
    delete m_manager;
    m_manager = nullptr;
    auto saver = std::make_unique<DataSaver>();
    m_manager = new SizeManager;
    DraggedSplitter* splitter = NewSplitter(m_host.get());
    // The default {300, 100} would make the first pane larger; the stored 90/310 must win instead.
    m_manager->RegisterSplitter(QStringLiteral("loaded_splitter"), splitter, {300, 100});
    // Nothing recorded before the file is read: what it holds must win.
    QVERIFY(d.GetType("sizer_splitter")->HasItem(Value("loaded_splitter")).GetItems("sizer_splitter_index").empty());
    // As the file would have it.
    ItemPtr record = d.GetType("sizer_splitter")->GetItem(Value("loaded_splitter"));
    // Writes two pane records, 90 and 310 wide, the way a loaded file would.
    for (int i = 0; i < 2; ++i) {
        ItemPtr pane = d.GetType("sizer_splitter_index")->NewItem();
        pane += record;
        pane += d.GetType("sizer_splitter_index_number")->GetItem(Value(i));
        pane += d.GetType("sizer_size")->GetItem(Value(i == 0 ? 90 : 310));
    }
    saver->EmitDataLoaded();
    // What the same splitter shows for those sizes (the handle takes its share).
    DraggedSplitter* reference = NewSplitter(m_host.get());
    reference->setSizes({90, 310});
    QCOMPARE(splitter->sizes(), reference->sizes());
    QVERIFY(splitter->sizes().first() < splitter->sizes().last());
}

void TestSizeManager::destroyedWidgetKeepsTheRecord()
{
    QTreeWidget* a = NewTree(m_host.get());
    m_manager->RegisterTreeWidget(QStringLiteral("users"), a);
    a->header()->resizeSection(0, 210);
    // Deleting the tree drops only its link to the record; the stored width of 210 stays and is
    // applied to the next tree of that name.
    delete a;
    QVERIFY(d.GetType("sizer_tree")->HasItem(Value("users")).GetItems("sizer_tree_widget").empty());
    QTreeWidget* b = NewTree(m_host.get());
    m_manager->RegisterTreeWidget(QStringLiteral("users"), b);
    QCOMPARE(b->header()->sectionSize(0), 210);
}

QTEST_MAIN(TestSizeManager)
#include "test_size_manager.moc"
