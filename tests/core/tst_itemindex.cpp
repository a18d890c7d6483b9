/*
 * Fills one value type with random byte strings, removes about half of them, and checks each step
 * and the final walk against a std::set<std::string> holding the same strings. byIdentity checks
 * that value-less items are walked in identity order and which item the type reports as its null
 * item.
 */
#include <QtTest>

#include <random>
#include <set>
#include <string>

#include "core/Data.h"
#include "core/ItemSet.h"

// A type's items by value against a plain ordered set of the same values:
// values that share their first 8 bytes, differ only past them, hold zero
// bytes or bytes above 0x7F must still come in byte order and be found.
class TestItemIndex : public QObject {
    Q_OBJECT

private slots:
    void byValue_data()
    {
        QTest::addColumn<int>("values");
        QTest::addRow("one chunk") << 100;
        QTest::addRow("many chunks") << 20000;
    }
    void byValue()
    {
        QFETCH(int, values);
        Data data;
        Type* type = data.NewType("word", Primary, false, true);
        // A fixed seed makes every run draw the same values, so a failure repeats.
        std::mt19937 rng(11);
        // "01 - The" and "zzzzzzzz" are exactly 8 bytes, so "01 - The", "01 - The " and "01 - The"
        // plus a zero byte share their first 8 bytes.
        const std::string stems[] = {
            "", "a", "01 - The", "01 - The ", std::string("ab\0", 3), "\xc3\xa9t\xc3\xa9", "zzzzzzzz"};
        const char tails[] = {'\0', 'a', 'z', '\xff'};
        auto randomValue = [&] {
            std::string v = stems[rng() % std::size(stems)];
            // Appends 0 to 3 tail bytes, which may include zero bytes and 0xFF.
            for (int n = int(rng() % 4); n > 0; --n)
                v += tails[rng() % std::size(tails)];
            return v;
        };
        std::set<std::string> reference;
        for (int n = 0; n < values; ++n) {
            const std::string v = randomValue();
            // HasItem gives an empty pointer for an absent value, so isNew must match whether the
            // set lacked the string.
            const bool isNew = !type->HasItem(Value(v));
            QCOMPARE(isNew, reference.insert(v).second);
            QCOMPARE(type->GetItem(Value(v)).GetValue().bytes(), v);
        }
        // Half of them go again.
        for (int n = 0; n < values / 2; ++n) {
            const std::string v = randomValue();
            if (const ItemPtr item = type->HasItem(Value(v))) {
                item.Remove();
                QCOMPARE(reference.erase(v), std::size_t(1));
            } else {
                QCOMPARE(reference.count(v), std::size_t(0));
            }
        }
        QCOMPARE(type->ItemCount(), reference.size());
        std::vector<std::string> inOrder;
        type->ForEachItem([&](Item* item) { inOrder.push_back(item->GetValue().bytes()); });
        // std::string compares bytes as unsigned and puts a prefix first: "a" < "a" plus a zero
        // byte < "aa" < "a" plus 0xFF.
        QVERIFY(std::equal(inOrder.begin(), inOrder.end(), reference.begin(), reference.end()));
        for (const std::string& v : reference)
            QVERIFY(type->HasItem(Value(v)));
    }

    // Value-less items stay in identity order through removals.
    void byIdentity()
    {
        Data data;
        Type* type = data.NewType("flag", Primary, true, false);
        std::vector<ItemPtr> items;
        for (int n = 0; n < 3000; ++n)
            items.push_back(type->NewItem());
        // Removes indices 0, 3, ..., 2997, which is 1000 of the 3000 items and leaves 2000.
        for (std::size_t n = 0; n < items.size(); n += 3)
            items[n].Remove();
        std::vector<std::uint64_t> identities;
        type->ForEachItem([&](Item* item) { identities.push_back(item->Identity()); });
        QCOMPARE(identities.size(), std::size_t(2000));
        QVERIFY(std::is_sorted(identities.begin(), identities.end()));
        // items[1] is the first item that survived the removals.
        QCOMPARE(type->GetGlobalNullItem(), items[1]);
    }
};

QTEST_GUILESS_MAIN(TestItemIndex)
#include "tst_itemindex.moc"
