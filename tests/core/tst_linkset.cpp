/*
 * Drives a LinkSet with random inserts and erases of keys built from real partner items. After
 * each phase it compares the set with a std::set of the same keys: the size, the full walk, each
 * entry's item, and the count, first item and walk for each type. The data rows keep the set in
 * the small array, take it just over the switch, or spread it across many chunks.
 */
#include <QtTest>

#include <map>
#include <random>
#include <set>
#include <string>

#include "core/Data.h"
#include "core/LinkSet.h"

// The partner sets against a plain ordered set, through the switch from the
// small array to chunks and back down to empty.
class TestLinkSet : public QObject {
    Q_OBJECT

private slots:
    void matchesOrderedSet_data()
    {
        QTest::addColumn<int>("keys");
        QTest::addColumn<int>("types");
        QTest::addRow("small array only") << 100 << 3;
        QTest::addRow("just over the switch") << 300 << 2;
        QTest::addRow("many chunks, one type") << 20000 << 1;
        QTest::addRow("many chunks, several types") << 20000 << 7;
    }
    void matchesOrderedSet()
    {
        QFETCH(int, keys);
        QFETCH(int, types);
        std::mt19937 rng(7);
        LinkSet links;
        std::set<LinkSet::Key> reference;
        // Real partners: the set reads their identities. Created in turns so
        // that identities interleave across types.
        Data data;
        std::vector<Type*> partnerTypes;
        for (int t = 0; t < types; ++t)
            partnerTypes.push_back(data.NewType("partner" + std::to_string(t), Primary, true, false));
        std::map<LinkSet::Key, Item*> items;
        std::vector<LinkSet::Key> pool;
        // keys*2 rounds of one item per type give keys*2*types keys. For 100 keys and 3 types that
        // is 600, so the draws hit both new and repeated keys.
        for (int n = 0; n < keys * 2; ++n)
            for (Type* type : partnerTypes) {
                Item* partner = type->NewItem().get();
                const LinkSet::Key k = LinkSet::MakeKey(type->Index(), partner->Identity());
                items[k] = partner;
                pool.push_back(k);
            }
        // items.at throws on a key the test never made.
        auto item = [&](LinkSet::Key k) { return items.at(k); };
        auto randomKey = [&] { return pool[rng() % pool.size()]; };
        auto check = [&] {
            QCOMPARE(links.Size(), reference.size());
            std::vector<LinkSet::Key> seen;
            links.ForEach([&](const LinkSet::Entry& e) {
                QCOMPARE(e.item, item(e.key));
                seen.push_back(e.key);
            });
            QVERIFY(std::equal(seen.begin(), seen.end(), reference.begin(), reference.end()));
            // Starts at index 0 and runs one past the last partner type, so types without links
            // must report zero, nullptr and an empty walk.
            for (std::uint32_t t = 0; t <= partnerTypes.back()->Index() + 1; ++t) {
                // The keys of type t are taken to lie in [MakeKey(t, 0), MakeKey(t + 1, 0)).
                auto lo = reference.lower_bound(LinkSet::MakeKey(t, 0));
                auto hi = reference.lower_bound(LinkSet::MakeKey(t + 1, 0));
                QCOMPARE(links.CountOfType(t), std::size_t(std::distance(lo, hi)));
                QCOMPARE(links.First(t), lo == hi ? nullptr : items.at(*lo));
                std::vector<LinkSet::Key> ofType;
                links.ForEachOfType(t, [&](const LinkSet::Entry& e) { ofType.push_back(e.key); });
                QVERIFY(std::equal(ofType.begin(), ofType.end(), lo, hi));
            }
        };
        for (int n = 0; n < keys; ++n) {
            const LinkSet::Key k = randomKey();
            // Insert must return true only for a new key, like the second member returned by
            // set::insert.
            QCOMPARE(links.Insert({k, item(k)}), reference.insert(k).second);
        }
        check();
        for (int n = 0; n < keys; ++n) {
            const LinkSet::Key k = randomKey();
            QCOMPARE(links.Contains(k), reference.count(k) == 1);
            // The random erases mix present and absent keys, and Erase must report which is which.
            QCOMPARE(links.Erase(k), reference.erase(k) == 1);
        }
        check();
        for (LinkSet::Key k : std::set<LinkSet::Key>(reference))
            QVERIFY(links.Erase(k));
        reference.clear();
        check();
        QVERIFY(links.IsEmpty());
        // A single insert after emptying checks that the set works again.
        QVERIFY(links.Insert({pool.front(), item(pool.front())}));
        reference.insert(pool.front());
        check();
    }
};

QTEST_GUILESS_MAIN(TestLinkSet)
#include "tst_linkset.moc"
