/*
 * Declares a small schema in which items link to one hub and optionally to a flag, fills it with
 * 5000 items, and checks GraphTypesModel, TypeItemsModel and ItemLinksModel over that graph. All
 * tests share the one graph and QtTest runs them in declaration order, so later tests see earlier
 * changes. Item i0001 is removed before i0002's links are read, and i0003 is removed last. Item
 * lists are handed out in batches of ItemListModel::kBatch and are rebuilt after a removal.
 */
#include <QtTest>

#include "core/Data.h"
#include "core/Schema.h"
#include "presentation/GraphModels.h"

namespace {
using namespace SchemaWords;
const TypeDecl kTypes[] = {
    {"model_item", Primary, value, yes, no},
    {"model_hub", Primary, value, yes, no},
    {"model_flag", Tertiary, null, yes, no},
};
const RelationDecl kRelations[] = {
    {"model_item", "model_hub", Many, One, no},
    {"model_item", "model_flag", Many, One, no},
};
}  // namespace

class TestGraphModels : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void typesWithCounts();
    void itemsArriveInBatches();
    void removalRetakesTheList();
    void linksOfAnItem();
    void removedSubjectLeavesAnEmptyList();
};

void TestGraphModels::initTestCase()
{
    DeclareTypes(kTypes);
    DeclareRelations(kRelations);
    ItemPtr hub = d.GetType("model_hub")->GetItem(Value("hub"));
    for (int i = 0; i < 5000; ++i)
        d.GetType("model_item")->GetItem(Value(QStringLiteral("i%1").arg(i, 4, 10, QLatin1Char('0')))) += hub;
}

void TestGraphModels::typesWithCounts()
{
    GraphTypesModel model;
    int row = -1;
    for (int i = 0; i < model.rowCount(); ++i)
        if (model.index(i, 0).data().toString() == QLatin1String("model_item"))
            row = i;
    QVERIFY(row >= 0);
    // Columns are type name, item count and primacy.
    QCOMPARE(model.index(row, 1).data().toULongLong(), 5000ULL);
    QCOMPARE(model.index(row, 2).data().toString(), QStringLiteral("Primary"));
    QCOMPARE(model.TypeAt(row), d.GetType("model_item"));
}

void TestGraphModels::itemsArriveInBatches()
{
    TypeItemsModel model(d.GetType("model_item"));
    QCOMPARE(model.TotalCount(), std::size_t(5000));
    QCOMPARE(model.rowCount(), ItemListModel::kBatch);
    QVERIFY(model.canFetchMore({}));
    // Two more fetches bring all 5000 rows in, after which nothing is left to fetch.
    model.fetchMore({});
    model.fetchMore({});
    QCOMPARE(model.rowCount(), 5000);
    QVERIFY(!model.canFetchMore({}));
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("i0000"));
    QCOMPARE(model.index(4999, 0).data().toString(), QStringLiteral("i4999"));
    // Column 1 holds the item's link count, 1 here for its hub.
    QCOMPARE(model.index(0, 1).data().toULongLong(), 1ULL);
}

void TestGraphModels::removalRetakesTheList()
{
    TypeItemsModel model(d.GetType("model_item"));
    ItemPtr doomed = d.GetType("model_item")->HasItem(Value("i0001"));
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // After the removal, rows hand out null items and invalid data until the asynchronous reset
    // rebuilds the list. Then the list holds 4999 items and row 1 is i0002.
    doomed.Remove();
    // Until the list is taken again no row hands out an item.
    QVERIFY(model.ItemAt(0).IsNull());
    QVERIFY(!model.index(1, 0).data().isValid());
    QTRY_COMPARE(reset.count(), 1);
    QCOMPARE(model.TotalCount(), std::size_t(4999));
    QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("i0002"));
}

void TestGraphModels::linksOfAnItem()
{
    ItemPtr item = d.GetType("model_item")->HasItem(Value("i0002"));
    // With the flag added, i0002 has two links: hub and flag.
    item += d.GetType("model_flag")->GetGlobalNullItem();
    ItemLinksModel model(item);
    QCOMPARE(model.TotalCount(), std::size_t(2));
    QStringList types;
    for (int i = 0; i < model.rowCount(); ++i)
        types << model.index(i, 0).data().toString();
    types.sort();
    QCOMPARE(types, (QStringList{"model_flag", "model_hub"}));
    // A hub with thousands of partners hands them out in batches too.
    ItemLinksModel hub(d.GetType("model_hub")->HasItem(Value("hub")));
    // The hub links to 4999 items, so only the first batch is loaded.
    QCOMPARE(hub.rowCount(), ItemListModel::kBatch);
    QVERIFY(ItemLabel(d.GetType("model_flag")->GetGlobalNullItem()).startsWith(QLatin1Char('#')));
}

void TestGraphModels::removedSubjectLeavesAnEmptyList()
{
    ItemPtr item = d.GetType("model_item")->HasItem(Value("i0003"));
    ItemLinksModel model(item);
    QCOMPARE(model.rowCount(), 1);
    // Removing the subject empties the model and clears Subject.
    item.Remove();
    QTRY_COMPARE(model.rowCount(), 0);
    QVERIFY(model.Subject().IsNull());
}

QTEST_GUILESS_MAIN(TestGraphModels)
#include "test_graph_models.moc"
