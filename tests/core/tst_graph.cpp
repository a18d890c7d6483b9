/*
 * QtTest suite for the item graph declared in core/Data.h. It covers value identity and
 * conversion, get-or-create items, connection events, removal, the reachability sweep, set filters
 * and sorts, handler lifetimes and path triggers. Every test slot starts with init(), which builds
 * a fresh set of prefixed types and relations in the one shared graph and stores them in s. A
 * Recorder logs every event as a text line, so a test can compare the exact order of events.
 * CountingHandler tracks how often it is called and destroyed, which lets a test observe handler
 * retirement. The sweep test checks the incremental sweep against a whole-graph reference computed
 * inside the test.
 */
#include <QtTest>

#include <functional>
#include <random>
#include <set>
#include <vector>

#include "core/Data.h"

// Each test works on a few types of its own in the global graph, named with
// a per-test prefix, since types cannot be removed once the schema exists.
class Recorder : public DataHandler {
public:
    // Event lines in delivery order; tests clear this vector between steps so they compare only
    // the events raised by one operation.
    std::vector<QString> lines;
    void Record(const QString& s) { lines.push_back(s); }
    void OnItemAdded(ItemPtr p) { Record(QStringLiteral("added %1").arg(p.AsString())); }
    void OnItemRemoved(ItemPtr p)
    {
        // Writes 1 while the item still has partners. The removeRaisesWhileConnected test expects
        // "partners 1", so the removed event comes before the item is detached.
        Record(QStringLiteral("removed %1 partners %2").arg(p.AsString()).arg(p->IsDisconnectedFromAll() ? 0 : 1));
    }
    void OnConnected(ConnectionInfo ci) { Record(QStringLiteral("+ %1 %2").arg(ci.from.AsString(), ci.to.AsString())); }
    void OnDisconnected(ConnectionInfo ci)
    {
        Record(QStringLiteral("- %1 %2").arg(ci.from.AsString(), ci.to.AsString()));
    }
    // Takes ConnectionInfo by reference, as pair handlers do, and logs from/to in the order the
    // registration named the two types.
    void OnPair(ConnectionInfo& ci) { Record(QStringLiteral("pair %1 %2").arg(ci.from.AsString(), ci.to.AsString())); }
    void OnPath(ItemPtr root) { Record(QStringLiteral("path %1").arg(root.AsString())); }
    void OnPath2(ItemPtr root) { Record(QStringLiteral("path2 %1").arg(root.AsString())); }

    using DataHandler::AddConnectedHandler;
    using DataHandler::AddConnectionHandler;
    using DataHandler::AddDisconnectedHandler;
    using DataHandler::AddDisconnectionHandler;
    using DataHandler::AddItemAddedHandler;
    using DataHandler::AddItemRemovedHandler;
    using DataHandler::AddPathHandler;
};

// A handler whose owner decides at call time what to do, and that counts its own destruction.
struct CountingHandler : EventHandlerBase<ItemPtr> {
    // Decides at delivery time what the handler does; tests use it to set the inherited removed
    // flag or to register other handlers.
    std::function<void(CountingHandler*)> body;
    // Points at a counter that outlives the handler, because the event list, not the test,
    // destroys a retired handler.
    int* destroyed;
    int calls = 0;
    explicit CountingHandler(int* destroyedCounter) : destroyed(destroyedCounter) {}
    // Counts the destruction, so a test can see that a retired handler really was freed.
    ~CountingHandler() override { ++*destroyed; }
    // Counts the call before running body, so a call that retires the handler is still counted.
    void Handle(ItemPtr) override
    {
        ++calls;
        if (body)
            body(this);
    }
};

// QtTest runs each private slot as a test function and calls init() before each of them.
class TestGraph : public QObject {
    Q_OBJECT

    int m_counter = 0;
    std::string m_prefix;
    // Returns a prefixed type name whose c_str stays valid. A std::list never moves its elements
    // as it grows, so earlier pointers survive later calls.
    const char* T(const char* name)
    {
        m_names.push_back(m_prefix + name);
        return m_names.back().c_str();
    }
    std::list<std::string> m_names;

    // user (Primary value) -- status (Tertiary null, shared flag, user end Many, flag end One)
    // user -- note (Secondary value), room (Primary value) -- user Many/Many,
    // room -- count (Tertiary value) Many/One, box (Primary null) owns part (Secondary null).
    struct Schema {
        // Types created by the latest init(); each test's types are distinct from those of earlier
        // tests because of the prefix.
        Type *user, *flag, *other, *note, *room, *count, *box, *part, *tag;
    } s{};

private slots:
    void init()
    {
        // The counter makes each test's prefix unique, e.g. the third test gets "t3_" and its user
        // type is "t3_user".
        m_prefix = "t" + std::to_string(++m_counter) + "_";
        // Judging by unrelatedAndMisuseRaise, a true third argument marks a type whose items carry
        // no value: flag items refuse a value, and user items demand one.
        s.user = d.NewType(T("user"), Primary, false, true);
        s.flag = d.NewType(T("flag"), Tertiary, true, true);
        s.other = d.NewType(T("other"), Tertiary, true, true);
        s.note = d.NewType(T("note"), Secondary, false, true);
        s.room = d.NewType(T("room"), Primary, false, false);
        s.count = d.NewType(T("count"), Tertiary, false, true);
        s.box = d.NewType(T("box"), Primary, true, true);
        s.part = d.NewType(T("part"), Secondary, true, true);
        s.tag = d.NewType(T("tag"), Tertiary, true, true);
        // With Many at the user side and One at the flag side, a user holds a single flag, and
        // a.NewItem(flag) returns the existing one.
        s.user->RelateToType(s.flag, Many, One);
        s.user->RelateToType(s.other, Many, One);
        // The same counts make a user's note a single slot: connecting a second note replaces the
        // first (oneEndReplacesWithEventsInOrder).
        s.user->RelateToType(s.note, Many, One);
        s.room->RelateToType(s.user, Many, Many);
        s.room->RelateToType(s.count, Many, One);
        // The extra true makes box the owner of part; the sweep tests show that a part with no box
        // is removed.
        s.box->RelateToType(s.part, One, Many, true);
        s.user->RelateToType(s.tag, One, Many);
        // Gives a Tertiary-to-Secondary path, which sweepPhases uses to show that reachability
        // does not continue through a Tertiary item.
        s.flag->RelateToType(s.note, Many, Many);
    }

    void valueIdentity()
    {
        // Values are compared by their text, so the number 7 and the string "7" are the same
        // value.
        QCOMPARE(Value(7), Value("7"));
        QCOMPARE(Value(-12LL), Value(std::string("-12")));
        // "07" and "7" differ even though both parse to 7, because there is no numeric
        // normalisation.
        QVERIFY(Value("07") != Value("7"));
        QVERIFY(Value("a") < Value("ab"));
        QVERIFY(Value("\x7f") < Value("\x80"));  // bytes compare unsigned
        // The embedded NUL ends the value here, so the three-character QString compares equal to
        // "a".
        QCOMPARE(Value(QStringLiteral("a\0b")), Value("a"));
        int x = 0;
        // A pointer becomes the decimal text of its address.
        QCOMPARE(Value(&x).bytes(), std::to_string(reinterpret_cast<std::uintptr_t>(&x)));
    }

    void newItemIsGetOrCreate()
    {
        Recorder r;
        r.AddItemAddedHandler(s.user->GetName().c_str(), &Recorder::OnItemAdded);
        // NewItem is get-or-create: b finds a's item by value, and only one added event is raised.
        ItemPtr a = s.user->NewItem(7);
        ItemPtr b = s.user->NewItem("7");
        QCOMPARE(a, b);
        QCOMPARE(r.lines.size(), size_t(1));
        // On room, GetItem only looks up and does not create; the next line shows the opposite for
        // the user type.
        QVERIFY(!s.room->GetItem("x"));  // no create on lookup
        QCOMPARE(s.room->ItemCount(), size_t(0));
        QVERIFY(s.user->GetItem("y"));  // creates
        QVERIFY(i(s.room->GetName().c_str(), "x").empty());
        QCOMPARE(s.room->ItemCount(), size_t(0));
    }

    // Enough items for many blocks of the item pool, whose next block is
    // made ready on another thread: every item keeps its own value, through
    // removals and reuse.
    void manyItemsKeepTheirValues()
    {
        // Large enough to span many pool blocks, so block refills happen while items are live.
        constexpr int kItems = 200000;
        std::vector<ItemPtr> items;
        for (int n = 0; n < kItems; ++n)
            items.push_back(s.user->NewItem(n));
        // Frees every even slot, so the NewItem calls below can reuse freed storage.
        for (int n = 0; n < kItems; n += 2)
            items[std::size_t(n)].Remove();
        for (int n = 0; n < kItems; n += 2)
            items[std::size_t(n)] = s.user->NewItem(kItems + n);
        for (int n = kItems; n < 2 * kItems; ++n)
            items.push_back(s.user->NewItem(n + kItems));
        // 200000 created − 100000 removed + 100000 recreated + 200000 appended = 400000.
        QCOMPARE(s.user->ItemCount(), std::size_t(2 * kItems));
        for (int n = 0; n < 2 * kItems; ++n) {
            // Example: slot 4 was recreated with 200000 + 4 = 200004; slot 3 keeps 3; appended
            // slot 200001 holds 200001 + 200000 = 400001.
            const int expected = n >= kItems ? n + kItems : n % 2 == 0 ? kItems + n : n;
            if (items[std::size_t(n)].AsInt() != expected)
                QFAIL(qPrintable(QStringLiteral("item %1 holds %2").arg(n).arg(items[std::size_t(n)].AsInt())));
        }
        for (ItemPtr& item : items)
            item.Remove();
        // Removes and sweeps everything, so later tests start without these 400000 users.
        d.RemoveDisconnectedItems();
    }

    void oneEndReplacesWithEventsInOrder()
    {
        Recorder r;
        r.AddConnectedHandler(s.user->GetName().c_str(), &Recorder::OnConnected);
        r.AddDisconnectedHandler(s.user->GetName().c_str(), &Recorder::OnDisconnected);
        r.AddConnectedHandler(s.note->GetName().c_str(), &Recorder::OnConnected);
        r.AddDisconnectedHandler(s.note->GetName().c_str(), &Recorder::OnDisconnected);
        ItemPtr u = s.user->NewItem("u");
        ItemPtr n1 = s.note->NewItem("n1");
        ItemPtr n2 = s.note->NewItem("n2");
        u += n1;
        r.lines.clear();
        // The replacement raises both directions of the old disconnection before both directions
        // of the new connection, and += returns the new partner.
        QCOMPARE(u += n2, n2);
        const std::vector<QString> expected{"- u n1", "- n1 u", "+ u n2", "+ n2 u"};
        QCOMPARE(r.lines, expected);
        QCOMPARE(u[s.note->GetName().c_str()], n2);
        QCOMPARE(u.GetItems(s.note->GetName().c_str()).size(), size_t(1));

        // Connecting twice raises nothing; disconnecting strangers still raises events.
        r.lines.clear();
        // n2 and u are already connected; connecting from the other side is a no-op.
        n2 += u;
        QVERIFY(r.lines.empty());
        u -= n1;
        QCOMPARE(r.lines.size(), size_t(2));
        // After both removals the single note slot is empty, so indexing returns a null ItemPtr.
        u -= n2;
        QVERIFY(!u.IsConnected(s.note->GetName().c_str()));
        QVERIFY(!u[s.note->GetName().c_str()]);
        QVERIFY(u.IsDisconnectedFromAll());
    }

    void unrelatedAndMisuseRaise()
    {
        ItemPtr room = s.room->NewItem("r");
        ItemPtr note = s.note->NewItem("n");
        // room and note have no relation in the schema, so connecting them throws instead of doing
        // nothing.
        QVERIFY_THROWS_EXCEPTION(NotRelatedException, room += note);
        QVERIFY_THROWS_EXCEPTION(TypeAlreadyExistsException, d.NewType(s.user->GetName(), Primary, false, false));
        QVERIFY_THROWS_EXCEPTION(AlreadyRelatedException, s.user->RelateToType(s.flag, Many, One));
        // A relation counts as existing in either direction, so relating flag back to user is
        // rejected too.
        QVERIFY_THROWS_EXCEPTION(AlreadyRelatedException, s.flag->RelateToType(s.user, One, Many));
        QVERIFY_THROWS_EXCEPTION(TypeNotFoundException, d.GetType("no such type"));
        QVERIFY_THROWS_EXCEPTION(NullTypeException, s.flag->NewItem(Value("v")));
        QVERIFY_THROWS_EXCEPTION(NullTypeException, s.user->NewItem());
        // Raised through an item: NewItem on room names user, whose items need a value, so the
        // valueless creation fails.
        QVERIFY_THROWS_EXCEPTION(NullTypeException, room.NewItem(s.user->GetName().c_str()));
        QVERIFY_THROWS_EXCEPTION(NotRelatedException, room.GetItems(s.note->GetName().c_str()));
        QVERIFY(!d.HasType("no such type"));
    }

    void newValuelessPartner()
    {
        ItemPtr a = s.user->NewItem("a");
        ItemPtr b = s.user->NewItem("b");
        const char* flag = s.flag->GetName().c_str();
        // Creates a valueless flag and connects it to a.
        ItemPtr fa = a.NewItem(flag);
        // b receives the same flag item, because flag items have no value to tell them apart.
        QCOMPARE(b.NewItem(flag), fa);  // one shared flag item
        QCOMPARE(a.NewItem(flag), fa);
        const char* tag = s.tag->GetName().c_str();
        ItemPtr t1 = a.NewItem(tag);
        // user–tag is One/Many, so each call makes a fresh tag instead of reusing one.
        ItemPtr t2 = a.NewItem(tag);  // many partners: a new one each time
        QVERIFY(t1 != t2);
        QCOMPARE(a.GetItems(tag).size(), size_t(2));
        ItemPtr box = s.box->NewItem();
        const char* part = s.part->GetName().c_str();
        ItemPtr p1 = box.NewItem(part);
        // Each box.NewItem(part) adds another part, because box holds Many parts.
        QVERIFY(box.NewItem(part) != p1);
    }

    void removeRaisesWhileConnected()
    {
        Recorder r;
        r.AddItemRemovedHandler(s.user->GetName().c_str(), &Recorder::OnItemRemoved);
        r.AddDisconnectedHandler(s.user->GetName().c_str(), &Recorder::OnDisconnected);
        ItemPtr u = s.user->NewItem("u");
        ItemPtr n = s.note->NewItem("n");
        ItemPtr room = s.room->NewItem("r");
        u += n;
        room += u;
        u.Remove();
        // Three lines: the removed event, then one disconnection per partner (note and room) for
        // the user-type handler.
        QCOMPARE(r.lines.size(), size_t(3));
        QCOMPARE(r.lines[0], QStringLiteral("removed u partners 1"));
        QVERIFY(!s.user->HasItem("u"));
        // Removal detaches the item from both sides, so its former partners are left without
        // partners.
        QVERIFY(room.IsDisconnectedFromAll());
        QVERIFY(n.IsDisconnectedFromAll());
    }

    void removeSurvivesHandlerRemovingPartner()
    {
        // A disconnection handler that removes the next partner must not crash the removal.
        struct Remover : DataHandler {
            ItemPtr victim;
            void OnDisconnected(ConnectionInfo)
            {
                // victim is cleared before Remove, because v.Remove raises this handler again;
                // without clearing, it would try to remove u2 a second time.
                if (victim) {
                    ItemPtr v = victim;
                    victim = ItemPtr();
                    v.Remove();
                }
            }
            using DataHandler::AddDisconnectedHandler;
        } remover;
        remover.AddDisconnectedHandler(s.user->GetName().c_str(), &Remover::OnDisconnected);
        ItemPtr room = s.room->NewItem("r");
        ItemPtr u1 = s.user->NewItem("u1");
        ItemPtr u2 = s.user->NewItem("u2");
        room += u1;
        room += u2;
        remover.victim = u2;
        // Removing room disconnects u1 and u2. The handler removes u2 during that loop, so the
        // loop must cope with a partner vanishing mid-iteration.
        room.Remove();
        QVERIFY(!s.user->HasItem("u2"));
        QVERIFY(u1.IsDisconnectedFromAll());
    }

    void conversions_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("asInt");
        QTest::addColumn<qlonglong>("asInt64");
        QTest::addColumn<uint>("asUInt");
        // Non-numeric text converts to 0 in every width.
        QTest::addRow("letters") << QByteArray("abc") << 0 << 0LL << 0u;
        // A negative number has no unsigned form, so AsUInt gives 0.
        QTest::addRow("negative") << QByteArray("-5") << -5 << -5LL << 0u;
        // 2^32 is beyond both int and uint, so only the 64-bit conversion keeps it.
        QTest::addRow("overflow int") << QByteArray("4294967296") << 0 << 4294967296LL << 0u;
        // The largest uint fits AsUInt but not int, so AsInt gives 0.
        QTest::addRow("max uint") << QByteArray("4294967295") << 0 << 4294967295LL << 4294967295u;
        // The whole string must parse; "12x" gives 0, not 12.
        QTest::addRow("trailing junk") << QByteArray("12x") << 0 << 0LL << 0u;
        QTest::addRow("empty") << QByteArray("") << 0 << 0LL << 0u;
    }
    void conversions()
    {
        QFETCH(QByteArray, bytes);
        // count items carry a value, so the raw bytes become the item's value unchanged.
        ItemPtr item = s.count->NewItem(bytes.toStdString());
        QTEST(item.AsInt(), "asInt");
        QTEST(item.AsInt64(), "asInt64");
        QTEST(item.AsUInt(), "asUInt");
    }

    void asStringFallsBackToLatin1()
    {
        ItemPtr utf8 = s.count->NewItem(QStringLiteral("Ünïcode ✓"));
        QCOMPARE(utf8.AsString(), QStringLiteral("Ünïcode ✓"));
        // These bytes are not valid UTF-8, so AsString decodes them as Latin-1; the compare shows
        // the result.
        ItemPtr latin = s.count->NewItem(std::string("caf\xe9"));
        QCOMPARE(latin.AsString(), QStringLiteral("café"));
        // A null ItemPtr converts to a null QString and 0, and indexing it yields null, so callers
        // need not test it first.
        QCOMPARE(ItemPtr().AsString(), QString());
        QCOMPARE(ItemPtr().AsInt(), 0);
        QVERIFY(!ItemPtr()[s.note->GetName().c_str()]);
    }

    void sweepPhases()
    {
        ItemPtr u = s.user->NewItem("u");
        ItemPtr flag = u.NewItem(s.flag->GetName().c_str());  // Tertiary, kept: a Primary points to it
        ItemPtr viaFlag = s.note->NewItem("via flag");        // Secondary, reachable only through the flag
        flag += viaFlag;
        ItemPtr direct = s.note->NewItem("direct");  // Secondary, but the user only holds one note
        u += direct;
        s.note->NewItem("loose");  // Secondary, unreachable
        s.part->NewItem();         // owned, no owner: goes in phase 1
        ItemPtr box = s.box->NewItem();
        ItemPtr ownedPart = box.NewItem(s.part->GetName().c_str());
        s.count->NewItem("9");  // Tertiary nobody points to

        // At least the four unreachable items named below go. The graph is shared across tests, so
        // leftovers of earlier tests can raise the count.
        const int removed = d.RemoveDisconnectedItems();
        QVERIFY(removed >= 4);
        QVERIFY(s.user->HasItem("u"));
        // The one shared flag survives because u, a Primary item, is its partner.
        QVERIFY(s.flag->ItemCount() == 1);
        QVERIFY(s.note->HasItem("direct"));
        // The flag is Tertiary, and the sweep does not pass through Tertiary items, so this note
        // is not reached from u.
        QVERIFY(!s.note->HasItem("via flag"));
        QVERIFY(!s.note->HasItem("loose"));
        QCOMPARE(s.part->ItemCount(), size_t(1));
        QVERIFY(box.IsConnected(ownedPart));
        QVERIFY(!s.count->HasItem("9"));
    }

    void sweepRemovesOwnedItemEvenIfReachable()
    {
        ItemPtr u = s.user->NewItem("u");
        ItemPtr part = s.part->NewItem();
        // A part reachable from nothing but without its owner: the ownership test removes it.
        ItemPtr box = s.box->NewItem();
        ItemPtr kept = box.NewItem(s.part->GetName().c_str());
        Q_UNUSED(u);
        // part has no box partner and is removed; kept has its box and stays, so exactly one part
        // is left.
        d.RemoveDisconnectedItems();
        QCOMPARE(s.part->ItemCount(), size_t(1));
        QVERIFY(box.IsConnected(kept));
        Q_UNUSED(part);
    }

    // The sweep looks only at what changed since it last ran, yet removes
    // exactly what sweeping the whole graph again and again until nothing
    // more goes would remove: checked on random graphs and random changes,
    // all at once and one item per slice.
    void sweepFollowsChanges_data()
    {
        // Each seed gives a different but repeatable random graph; each seed is run both at once
        // and in slices.
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<bool>("sliced");
        for (unsigned seed = 1; seed <= 6; ++seed) {
            QTest::addRow("seed %u at once", seed) << seed << false;
            QTest::addRow("seed %u sliced", seed) << seed << true;
        }
    }
    void sweepFollowsChanges()
    {
        QFETCH(unsigned, seed);
        QFETCH(bool, sliced);
        // Two Secondary kinds joined to each other, a Tertiary value reached
        // from both, a part owned by a box: paths of every kind.
        Type* hub = d.NewType(T("hub"), Secondary, false, true);
        // Both chain-like types are Secondary, so they survive only while a path of partners links
        // them to a user.
        Type* leaf = d.NewType(T("leaf"), Secondary, false, true);
        Type* word = d.NewType(T("word"), Tertiary, false, true);
        s.user->RelateToType(hub, Many, Many);
        hub->RelateToType(leaf, Many, Many);
        // A self-relation lets leaves form chains and cycles, which the sweep must handle.
        leaf->RelateToType(leaf, Many, Many);
        hub->RelateToType(word, Many, Many);
        leaf->RelateToType(word, Many, Many);
        s.part->RelateToType(leaf, Many, Many);
        const std::vector<Type*> types{s.user, s.box, s.part, hub, leaf, word};
        // Gathers the items of the six types in play; items of other types do not enter the
        // comparison.
        const auto all = [&] {
            std::vector<Item*> items;
            for (Type* t : types)
                t->ForEachItem([&](Item* item) { items.push_back(item); });
            return items;
        };

        std::mt19937 random(seed);
        // Returns nullptr when the type has no items, so callers skip that change instead of
        // failing.
        const auto pick = [&](Type* t) -> Item* {
            std::vector<Item*> items;
            t->ForEachItem([&](Item* item) { items.push_back(item); });
            return items.empty() ? nullptr : items[random() % items.size()];
        };
        for (int n = 0; n < 20; ++n)
            s.user->NewItem(n);
        for (int n = 0; n < 15; ++n)
            s.box->NewItem().NewItem(s.part->GetName().c_str());
        for (int n = 0; n < 150; ++n) {
            (random() % 2 ? hub : leaf)->NewItem(n);
            // Only 40 distinct words exist: for example n = 45 asks for word 5 again, and
            // get-or-create returns the existing item.
            word->NewItem(n % 40);
        }
        const std::pair<Type*, Type*> relations[] = {{s.user, hub}, {hub, leaf},  {leaf, leaf},
                                                     {hub, word},   {leaf, word}, {s.part, leaf}};
        const auto connectSome = [&](int count) {
            for (int n = 0; n < count; ++n) {
                // Picks one of the six relations at random, and then a random item at each end of
                // it.
                const auto& [a, b] = relations[random() % std::size(relations)];
                if (Item* x = pick(a); x)
                    if (Item* y = pick(b); y && y != x)
                        x->Connect(y);
            }
        };
        connectSome(500);
        // Clears everything unreachable and empties the backlog, so the later sweep must work only
        // from the 60 changes below.
        d.RemoveDisconnectedItems();
        QCOMPARE(d.SweepBacklog(), std::size_t(0));

        // Changes of every kind, then the whole-graph answer for comparison.
        for (int n = 0; n < 60; ++n) {
            // Four equally likely changes: remove an item, disconnect an item from one type,
            // connect a few pairs, or add a hub or word.
            switch (random() % 4) {
            case 0:
                if (Item* x = pick(types[random() % types.size()]))
                    x->Remove();
                break;
            case 1: {
                const auto& [a, b] = relations[random() % std::size(relations)];
                if (Item* x = pick(a))
                    x->Disconnect(b);
                break;
            }
            case 2:
                connectSome(3);
                break;
            default:
                (random() % 2 ? hub : word)->NewItem(1000 + n);
            }
        }
        // Reference answer: repeat whole-graph rounds until a round removes nothing. Each round
        // runs the ownership rule first and then reachability, both ignoring items already gone.
        std::set<Item*> gone;
        for (bool more = true; more;) {
            std::set<Item*> now;
            std::set<Item*> reached;
            std::vector<Item*> stack;
            for (Item* item : all()) {
                if (gone.count(item))
                    continue;
                std::set<Type*, TypeLess> owners;
                // Collects every type that owns this item's type; for a part this is box, for the
                // other types it is expected to be empty.
                d.GetTypeOwningTypes(item->GetType(), owners);
                for (Type* owner : owners) {
                    bool has = false;
                    // has turns true if any owner-type partner is still present.
                    item->ForEachPartner(owner, [&](Item* p) { has = has || !gone.count(p); });
                    // Missing any single owner type is enough for removal.
                    if (!has)
                        now.insert(item);
                }
            }
            for (Item* item : all())
                if (item->GetType()->GetPrimacy() == Primary && !gone.count(item) && !now.count(item))
                    stack.push_back(item);
            while (!stack.empty()) {
                Item* item = stack.back();
                stack.pop_back();
                // The insert result skips items already visited. Tertiary items are marked reached
                // but not expanded, so reachability never passes through them.
                if (!reached.insert(item).second || item->GetType()->GetPrimacy() == Tertiary)
                    continue;
                item->ForEachPartner([&](Item* p) {
                    // Primary partners are not pushed, because every live Primary item is already
                    // a root.
                    if (p->GetType()->GetPrimacy() != Primary && !gone.count(p) && !now.count(p))
                        stack.push_back(p);
                });
            }
            for (Item* item : all())
                if (!gone.count(item) && !reached.count(item))
                    now.insert(item);
            // Another round is needed whenever this one removed something, because a removal can
            // leave owned or linked items without support.
            more = !now.empty();
            gone.insert(now.begin(), now.end());
        }
        // Identities of the survivors, compared with the items actually left after the real sweep
        // below.
        std::set<std::uint64_t> expected;
        for (Item* item : all())
            if (!gone.count(item))
                expected.insert(item->Identity());

        if (sliced) {
            int slices = 0;
            // With a zero budget each call does only a small slice; the loop counts slices until a
            // call reports the sweep finished, and at least one unfinished slice is expected.
            while (!d.RemoveDisconnectedItemsFor(0))
                ++slices;
            QVERIFY(slices > 0);
        } else {
            d.RemoveDisconnectedItems();
        }
        std::set<std::uint64_t> kept;
        for (Item* item : all())
            kept.insert(item->Identity());
        QCOMPARE(kept, expected);
        QCOMPARE(d.SweepBacklog(), std::size_t(0));
        // After a full sweep a second one finds nothing.
        QCOMPARE(d.RemoveDisconnectedItems(), 0);
    }

    // New items and lost partners wait for the sweep; new connections do not.
    void sweepBacklog()
    {
        d.RemoveDisconnectedItems();
        ItemPtr u = s.user->NewItem("u");
        ItemPtr note = s.note->NewItem("n");
        // Each new item enters the backlog, here u and the note.
        QCOMPARE(d.SweepBacklog(), std::size_t(2));
        d.RemoveDisconnectedItems();
        QCOMPARE(d.SweepBacklog(), std::size_t(0));
        // The note had no partner when swept, so it was unreachable and removed.
        QVERIFY(!s.note->HasItem("n"));
        note = s.note->NewItem("n");
        u += note;
        d.RemoveDisconnectedItems();
        QVERIFY(s.note->HasItem("n"));
        ItemPtr room = s.room->NewItem("r");
        d.RemoveDisconnectedItems();
        // A new connection only adds reachability, so it adds no backlog entry.
        u += room;
        QCOMPARE(d.SweepBacklog(), std::size_t(0));
        u -= note;
        // A lost connection puts both ends in the backlog.
        QCOMPARE(d.SweepBacklog(), std::size_t(2));
        // Only the note goes: u is Primary, and room is Primary as well.
        QCOMPARE(d.RemoveDisconnectedItems(), 1);
        QVERIFY(!s.note->HasItem("n"));
        QVERIFY(s.user->HasItem("u"));
    }

    void sweepHandlesDeepChains()
    {
        // Reachability must not recurse on the call stack.
        Type* chain = d.NewType(T("chain"), Secondary, false, true);
        chain->RelateToType(chain, Many, Many);
        s.user->RelateToType(chain, Many, Many);
        ItemPtr prev = s.user->NewItem("root");
        // A 200000-link chain hanging from one user.
        for (int n = 0; n < 200000; ++n) {
            ItemPtr next = chain->NewItem(n);
            prev += next;
            prev = next;
        }
        // Always true; this checks only that the sweep completes on the long chain.
        QCOMPARE(d.RemoveDisconnectedItems() >= 0, true);
        QCOMPARE(chain->ItemCount(), size_t(200000));
        // HasItem returns an ItemPtr; removing the root user leaves the whole chain unreachable,
        // and one sweep removes all 200000 links.
        s.user->HasItem("root").Remove();
        d.RemoveDisconnectedItems();
        QCOMPARE(chain->ItemCount(), size_t(0));
    }

    void setOperations()
    {
        ItemPtr a = s.user->NewItem("a"), b = s.user->NewItem("b"), c = s.user->NewItem("c");
        ItemSet ab{a, b}, bc{b, c};
        // + returns a new set, and ab is left unchanged; Add below modifies ab itself.
        ItemSet u = ab + bc;
        QCOMPARE(u.size(), size_t(3));
        QCOMPARE(ab.size(), size_t(2));
        QCOMPARE(ab.Common(bc), ItemSet{b});
        ab.Add(bc);
        QCOMPARE(ab.size(), size_t(3));
        QCOMPARE(ItemPtr(ItemSet{c, b}), b);  // first = lowest identity
        QVERIFY(!ItemPtr(ItemSet{}));
    }

    void connectionFilters()
    {
        ItemPtr a = s.user->NewItem("a"), b = s.user->NewItem("b"), c = s.user->NewItem("c");
        ItemPtr online = a.NewItem(s.flag->GetName().c_str());
        c += online;
        const char* flag = s.flag->GetName().c_str();
        const char* user = s.user->GetName().c_str();
        ItemSet all = s.user->GetItems();
        // online is shared by a, who created it, and c, who connected to it; b has no flag.
        QCOMPARE(all.Connected(flag), (ItemSet{a, c}));
        QCOMPARE(all.NotConnected(flag), ItemSet{b});
        QCOMPARE(all.Connected(online), (ItemSet{a, c}));
        // A null item filter excludes nothing for NotConnected and matches nothing for Connected.
        QCOMPARE(all.NotConnected(ItemPtr()), all);
        QVERIFY(all.Connected(ItemPtr()).empty());
        ItemSet flags{online};
        // A set filter matches a member connected to any item of the set; online is connected to
        // c.
        QCOMPARE(flags.Connected(ItemSet{b, c}), flags);
        QCOMPARE(all.Connected(flags), (ItemSet{a, c}));
        QCOMPARE(flags.NotConnected(ItemSet{b}), flags);
        ItemPtr r = s.room->NewItem("room");
        r += a;
        ItemSet rooms{r};
        // Filters rooms by a user partner with the value "a".
        QCOMPARE(rooms.Connected(user, "a"), rooms);
        QVERIFY(rooms.Connected(user, "nobody").empty());
        QCOMPARE(rooms.NotConnected(user, "nobody"), rooms);
        // Looking up by a value that is not present does not create a "nobody" user.
        QVERIFY(!s.user->HasItem("nobody"));
        QCOMPARE(rooms.GetItems(user), ItemSet{a});
    }

    void intersectionLookup()
    {
        // Two users in several rooms: the room joining them is the lowest-identity common one.
        ItemPtr a = s.user->NewItem("a"), b = s.user->NewItem("b");
        ItemPtr r1 = s.room->NewItem("r1"), r2 = s.room->NewItem("r2"), r3 = s.room->NewItem("r3");
        ItemPtr r4 = s.room->NewItem("r4");
        const char* room = s.room->GetName().c_str();
        // With no rooms at all, both lookups return null.
        QVERIFY(!d.GetItem(a, b, room));  // no partners at all
        r1 += a;
        r2 += a;
        r3 += a;
        r4 += a;
        QVERIFY(!d.GetItem(a, b, room));  // b has none
        r3 += b;
        r2 += b;
        // r2 and r3 are common to a and b; the result is r2, whatever order the connections were
        // made in, and the argument order does not matter either.
        QCOMPARE(d.GetItem(a, b, room), r2);
        QCOMPARE(d.GetItem(b, a, room), r2);
        QCOMPARE(d.GetItems(a, b, room), (ItemSet{r2, r3}));
        ItemPtr c = s.user->NewItem("c");
        r3 += c;
        // Only r3 contains all three users.
        QCOMPARE(d.GetItemSubset(ItemSet{a, b, c}, room), ItemSet{r3});
        QVERIFY(d.GetItemSubset(ItemSet{}, room).empty());
    }

    void sorts_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<bool>("numeric");
        QTest::addColumn<QStringList>("ascending");
        // The test expects the non-numeric "x" before the numbers, and 9 before 10 by numeric
        // value.
        QTest::addRow("numeric with junk") << QStringList{"10", "9", "x"} << true << QStringList{"x", "9", "10"};
        QTest::addRow("negative numbers") << QStringList{"-3", "2", "-10"} << true << QStringList{"-10", "-3", "2"};
        // Alphabetic order is case-sensitive, with uppercase before lowercase, so "B" < "a" < "b".
        QTest::addRow("case-sensitive text") << QStringList{"b", "B", "a"} << false << QStringList{"B", "a", "b"};
        QTest::addRow("uppercase first") << QStringList{"abc", "Zed"} << false << QStringList{"Zed", "abc"};
    }
    void sorts()
    {
        QFETCH(QStringList, values);
        QFETCH(bool, numeric);
        QFETCH(QStringList, ascending);
        ItemSet set;
        for (const QString& v : values)
            set.insert(s.user->NewItem(v));
        auto names = [](const std::list<ItemPtr>& l) {
            QStringList out;
            for (ItemPtr p : l)
                out << p.AsString();
            return out;
        };
        QStringList up = names(numeric ? set.SortNumeric(true) : set.SortAlphabetic(true));
        QStringList down = names(numeric ? set.SortNumeric(false) : set.SortAlphabetic(false));
        QCOMPARE(up, ascending);
        // A descending sort must be the exact reverse of the ascending one, ties included.
        std::reverse(down.begin(), down.end());
        QCOMPARE(down, ascending);
    }

    void sortTiesAndPartnerKeys()
    {
        // Equal keys keep identity order ascending and reverse exactly descending;
        // members without the partner are left out.
        ItemPtr a = s.user->NewItem("a"), b = s.user->NewItem("b"), c = s.user->NewItem("c");
        ItemPtr n = s.note->NewItem("same");
        a += n;
        b += n;
        const char* note = s.note->GetName().c_str();
        // c has no note and is left out; a and b tie on "same", so identity order decides.
        std::list<ItemPtr> up = ItemSet{a, b, c}.SortAlphabeticBy(note, true);
        std::list<ItemPtr> down = ItemSet{a, b, c}.SortAlphabeticBy(note, false);
        QCOMPARE(up, (std::list<ItemPtr>{a, b}));
        QCOMPARE(down, (std::list<ItemPtr>{b, a}));
        ItemPtr n2 = s.note->NewItem("5");
        c += n2;
        ItemPtr n3 = s.note->NewItem("10");
        // b's single note slot is replaced: "same" becomes "10", so the numeric keys are a "same",
        // c 5 and b 10.
        b += n3;
        // The test expects the non-numeric "same" first, then 5 and 10, giving a, c, b.
        QCOMPARE((ItemSet{a, b, c}.SortNumericBy(note, true)), (std::list<ItemPtr>{a, c, b}));
    }

    void handlerRetiringItself()
    {
        static int destroyed;  // outlives the test: the graph may destroy handlers at exit
        destroyed = 0;
        auto* h = new CountingHandler(&destroyed);
        // The handler retires itself on its first call; delivery honours the flag on the next
        // event.
        h->body = [](CountingHandler* self) { self->removed = true; };
        s.user->itemAddedEvent.Add(h);
        s.user->NewItem("one");
        QCOMPARE(h->calls, 1);
        QCOMPARE(destroyed, 0);
        // The retired handler is destroyed and removed from the event without being called again,
        // so calls stays 1.
        s.user->NewItem("two");  // dropped and destroyed, not called
        QCOMPARE(destroyed, 1);
        QCOMPARE(s.user->itemAddedEvent.Size(), size_t(0));
    }

    void handlerAddedDuringDeliveryWaits()
    {
        static int destroyed;  // outlives the test: the graph may destroy handlers at exit
        destroyed = 0;
        auto* late = new CountingHandler(&destroyed);
        auto* first = new CountingHandler(&destroyed);
        bool added = false;
        first->body = [&](CountingHandler*) {
            if (!added) {
                added = true;
                // Registered while "one" is being delivered; the test expects it to be skipped for
                // that event.
                s.user->itemAddedEvent.Add(late);
            }
        };
        s.user->itemAddedEvent.Add(first);
        s.user->NewItem("one");
        QCOMPARE(late->calls, 0);
        s.user->NewItem("two");
        // late joins from the next event, so it is called once, for "two".
        QCOMPARE(late->calls, 1);
    }

    void retiredDuringNestedDeliverySurvives()
    {
        // Whichever handler runs first retires the other and raises the same
        // event again: the nested delivery drops the retired one, and the outer
        // one must not touch it afterwards. Handlers run in an order of their
        // own, so both play both parts.
        static int destroyed;  // outlives the test: the graph may destroy handlers at exit
        destroyed = 0;
        auto* h1 = new CountingHandler(&destroyed);
        auto* h2 = new CountingHandler(&destroyed);
        bool nested = false;
        CountingHandler* survivor = nullptr;
        auto retireOther = [&](CountingHandler* self) {
            if (!nested) {
                nested = true;
                survivor = self;
                (self == h1 ? h2 : h1)->removed = true;
                s.user->NewItem("nested");
            }
        };
        h1->body = retireOther;
        h2->body = retireOther;
        s.user->itemAddedEvent.Add(h1);
        s.user->itemAddedEvent.Add(h2);
        s.user->NewItem("outer");
        // Exactly one handler is destroyed, and the outer delivery does not call or free it a
        // second time.
        QCOMPARE(destroyed, 1);
        QCOMPARE(s.user->itemAddedEvent.Size(), size_t(1));
        // The survivor saw the outer item and the nested one.
        QCOMPARE(survivor->calls, 2);  // the outer item and the nested one
        s.user->NewItem("after");
        QCOMPARE(survivor->calls, 3);
        QCOMPARE(destroyed, 1);
    }

    void dataHandlerRetiresOnDestruction()
    {
        auto* r = new Recorder;
        r->AddItemAddedHandler(s.user->GetName().c_str(), &Recorder::OnItemAdded);
        s.user->NewItem("a");
        QCOMPARE(r->lines.size(), size_t(1));
        // Deleting the Recorder unregisters its handlers from the type's event.
        delete r;
        s.user->NewItem("b");  // must not call into the destroyed owner
        QCOMPARE(s.user->itemAddedEvent.Size(), size_t(0));
    }

    void pairHandlerSeesItsOwnOrder()
    {
        Recorder r;
        // A connection handler for room→user and a disconnection handler for user→room.
        r.AddConnectionHandler(s.room->GetName().c_str(), s.user->GetName().c_str(), &Recorder::OnPair);
        r.AddDisconnectionHandler(s.user->GetName().c_str(), s.room->GetName().c_str(), &Recorder::OnPair);
        ItemPtr room = s.room->NewItem("r"), u = s.user->NewItem("u");
        room += u;
        u -= room;
        u += room;
        // Each line follows the registration's order, not the call's: u += room still logs "r u".
        const std::vector<QString> expected{"pair r u", "pair u r", "pair r u"};
        QCOMPARE(r.lines, expected);
        QVERIFY_THROWS_EXCEPTION(
            NotRelatedException,
            r.AddConnectionHandler(s.room->GetName().c_str(), s.note->GetName().c_str(), &Recorder::OnPair));
    }

    void pathOnlineOffline()
    {
        Recorder r;
        // A path rooted at the user type; its child fires when a user gains a flag partner.
        auto* on = new PathNode(&d, s.user->GetName().c_str());
        new PathNode(on, s.flag->GetName().c_str(), PathNodeRelation::GetsPartner);
        r.AddPathHandler(on, &Recorder::OnPath);
        auto* off = new PathNode(&d, s.user->GetName().c_str());
        // The sibling path fires when a user loses its flag partner.
        new PathNode(off, s.flag->GetName().c_str(), PathNodeRelation::LosesPartner);
        r.AddPathHandler(off, &Recorder::OnPath2);
        ItemPtr u = s.user->NewItem("u");
        ItemPtr flag = u.NewItem(s.flag->GetName().c_str());
        QCOMPARE(r.lines, std::vector<QString>{"path u"});
        // Disconnecting from the flag's side still reports the user as the root.
        flag -= u;  // from the flag's side: still the user as root
        QCOMPARE(r.lines, (std::vector<QString>{"path u", "path2 u"}));
        // other is not a step of either path, so connecting it fires nothing.
        ItemPtr other = u.NewItem(s.other->GetName().c_str());  // outside the path
        QCOMPARE(r.lines.size(), size_t(2));
        Q_UNUSED(other);
    }

    void pathValueReplacement()
    {
        // The room's count is replaced: the path fires with the room.
        Recorder r;
        auto* root = new PathNode(&d, s.room->GetName().c_str());
        // HasPartner fires each time the room receives a count.
        new PathNode(root, s.count->GetName().c_str(), PathNodeRelation::HasPartner);
        r.AddPathHandler(root, &Recorder::OnPath);
        ItemPtr room = s.room->NewItem("lobby");
        room += s.count->NewItem(3);
        // count is a single slot, so 4 replaces 3 and the path fires again.
        room += s.count->NewItem(4);
        QCOMPARE(r.lines, (std::vector<QString>{"path lobby", "path lobby"}));
        QCOMPARE(room[s.count->GetName().c_str()].AsInt(), 4);
    }

    void pathSiblingCondition()
    {
        // Online only counts for users that also have a note (a pure condition).
        Recorder r;
        auto* root = new PathNode(&d, s.user->GetName().c_str());
        new PathNode(root, s.flag->GetName().c_str(), PathNodeRelation::GetsPartner);
        // A condition step must already hold when the trigger fires, but it never fires the path
        // itself.
        new PathNode(root, s.note->GetName().c_str(), PathNodeRelation::HasPartnerCondition);
        r.AddPathHandler(root, &Recorder::OnPath);
        ItemPtr a = s.user->NewItem("a"), b = s.user->NewItem("b");
        a += s.note->NewItem("listed");
        a.NewItem(s.flag->GetName().c_str());
        // b has no note when its flag arrives, so only a fires.
        b.NewItem(s.flag->GetName().c_str());
        QCOMPARE(r.lines, std::vector<QString>{"path a"});
        b += s.note->NewItem("later");  // a condition step never triggers
        QCOMPARE(r.lines.size(), size_t(1));
    }

    void pathNestedAndFromItem()
    {
        // room -> user (has) -> note (has): a note given to a room member fires with the room;
        // a second path rooted at one item fires only for that item.
        Recorder r;
        auto* root = new PathNode(&d, s.room->GetName().c_str());
        // Nested steps: a room fires when one of its users gains a note.
        auto* member = new PathNode(root, s.user->GetName().c_str(), PathNodeRelation::HasPartner);
        new PathNode(member, s.note->GetName().c_str(), PathNodeRelation::HasPartner);
        r.AddPathHandler(root, &Recorder::OnPath);
        ItemPtr r1 = s.room->NewItem("r1"), r2 = s.room->NewItem("r2");
        ItemPtr u = s.user->NewItem("u");
        r1 += u;
        r2 += u;
        // Joining rooms alone leaves the note step unmet.
        QVERIFY(r.lines.empty());  // joining alone does not complete the path
        u += s.note->NewItem("n");
        // One firing per room containing u, in the order r1 then r2.
        QCOMPARE(r.lines, (std::vector<QString>{"path r1", "path r2"}));

        r.lines.clear();
        ItemPtr v = s.user->NewItem("v");
        // A path rooted at the single item v, not at a type.
        auto* one = new PathNode(v);
        new PathNode(one, s.note->GetName().c_str(), PathNodeRelation::GetsPartner);
        r.AddPathHandler(one, &Recorder::OnPath2);
        // n2 replaces u's note and fires both rooms again; path2 stays silent because u is not v.
        u += s.note->NewItem("n2");  // r1 and r2 again, not path2
        v += s.note->NewItem("n3");
        QCOMPARE(r.lines, (std::vector<QString>{"path r1", "path r2", "path2 v"}));
    }

    void pathHandlerRetired()
    {
        auto* r = new Recorder;
        auto* root = new PathNode(&d, s.user->GetName().c_str());
        new PathNode(root, s.flag->GetName().c_str(), PathNodeRelation::GetsPartner);
        PathNodeHandlerInfo* info = r->AddPathHandler(root, &Recorder::OnPath);
        Q_UNUSED(info);
        // Deleting the Recorder retires its path handler, so the flag below must not reach it.
        delete r;
        ItemPtr u = s.user->NewItem("u");
        u.NewItem(s.flag->GetName().c_str());  // retired: unregistered, not called

        Recorder r2;
        auto* root2 = new PathNode(&d, s.user->GetName().c_str());
        new PathNode(root2, s.flag->GetName().c_str(), PathNodeRelation::GetsPartner);
        PathNodeHandlerInfo* info2 = r2.AddPathHandler(root2, &Recorder::OnPath);
        // Explicit unregistration works on a live handler as well.
        r2.RemovePathHandler(info2);
        s.user->NewItem("w").NewItem(s.flag->GetName().c_str());
        QVERIFY(r2.lines.empty());
    }
};

// Generates main() with a QCoreApplication and runs every test slot of TestGraph.
QTEST_GUILESS_MAIN(TestGraph)
#include "tst_graph.moc"
