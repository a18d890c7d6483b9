/*
 * Tests for user display helpers: reading whole numbers from column text, ordering room members
 * and the user list, mapping country codes to flag resources, and building the user context menu
 * as a tree of entries. The menu cases flatten the entries with Texts, writing a separator as "-"
 * and a submenu as text{child|child}. That way one string list comparison checks order, kind and
 * nesting together. None of the slots needs a schema, so no initTestCase is declared.
 */
#include <QtTest>

#include "presentation/UserMenuEntries.h"
#include "presentation/UserOrder.h"

using namespace UserMenuEntries;

class TestUserPresentation : public QObject {
    Q_OBJECT
private slots:
    void wholeNumbers_data();
    void wholeNumbers();
    void memberOrder_data();
    void memberOrder();
    void userListOrder();
    void flags_data();
    void flags();
    void menuEntries_data();
    void menuEntries();
    void menuEntriesCarryTheirData();
};

void TestUserPresentation::wholeNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qlonglong>("value");
    // A plain string of digits is read directly.
    QTest::newRow("plain") << "42" << 42LL;
    // Commas are skipped while reading.
    QTest::newRow("thousands") << "1,234,567" << 1234567LL;
    // Reading stops at the decimal point, so 12.9 gives 12, not 13.
    QTest::newRow("decimal part ignored") << "12.9" << 12LL;
    // Empty text and text with no digits both give 0.
    QTest::newRow("empty") << "" << 0LL;
    QTest::newRow("words") << "abc" << 0LL;
}

void TestUserPresentation::wholeNumbers()
{
    QFETCH(QString, text);
    QFETCH(qlonglong, value);
    QCOMPARE(UserOrder::WholeNumber(text), value);
}

void TestUserPresentation::memberOrder_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("nameA");
    QTest::addColumn<QString>("textA");
    QTest::addColumn<QString>("nameB");
    QTest::addColumn<QString>("textB");
    QTest::addColumn<bool>("less");
    // Column 0 compares the names. Every other column compares the whole numbers read from the
    // column text.
    QTest::newRow("name column by name") << 0 << "amy"
                                         << "amy"
                                         << "bob"
                                         << "bob" << true;
    // 9 is less than 10 as a number, though "9" sorts after "10" as text. The names, zed and amy,
    // would give the opposite answer, so they are not used here.
    QTest::newRow("numbers not text") << 1 << "zed"
                                      << "9"
                                      << "amy"
                                      << "10" << true;
    // 2,000 is read as 2000, which is more than 999.
    QTest::newRow("separators read") << 1 << "zed"
                                     << "2,000"
                                     << "amy"
                                     << "999" << false;
    // Equal numbers fall back to the names, in ascending order.
    QTest::newRow("equal numbers by name") << 1 << "amy"
                                           << "5"
                                           << "bob"
                                           << "5" << true;
    // The same tie reversed gives false, so the comparison is a strict order that std::sort can
    // use.
    QTest::newRow("equal numbers by name, reversed") << 1 << "bob"
                                                     << "5"
                                                     << "amy"
                                                     << "5" << false;
    // The speed column also takes the whole part: 12.9 reads as 12 and 13.0 as 13.
    QTest::newRow("speed whole part") << 2 << "zed"
                                      << "12.9"
                                      << "amy"
                                      << "13.0" << true;
    // Empty text counts as 0, which is less than 1.
    QTest::newRow("empty counts as 0") << 1 << "zed"
                                       << ""
                                       << "amy"
                                       << "1" << true;
}

void TestUserPresentation::memberOrder()
{
    QFETCH(int, column);
    QFETCH(QString, nameA);
    QFETCH(QString, textA);
    QFETCH(QString, nameB);
    QFETCH(QString, textB);
    QFETCH(bool, less);
    QCOMPARE(UserOrder::MemberLessThan(column, nameA, textA, nameB, textB), less);
}

void TestUserPresentation::userListOrder()
{
    struct Row {
        bool online;
        QString name;
    };
    QList<Row> rows{{false, QStringLiteral("Amy")},
                    {true, QStringLiteral("zed")},
                    {true, QStringLiteral("Bob")},
                    {false, QStringLiteral("carl")},
                    {true, QStringLiteral("adam")}};
    // UserListLessThan takes the two rows' online flags and names and serves as the sort
    // predicate.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return UserOrder::UserListLessThan(a.online, a.name, b.online, b.name);
    });
    QStringList names;
    for (const Row& r : rows)
        names << r.name;
    // Online users come first, then offline ones. Within each group, names are ordered without
    // regard to case: Bob falls between adam and zed.
    QCOMPARE(names, (QStringList{"adam", "Bob", "zed", "Amy", "carl"}));
}

void TestUserPresentation::flags_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("resource");
    // The code is lower-cased and placed in a path under :/resources/flags/.
    QTest::newRow("upper case") << "NZ"
                                << ":/resources/flags/nz.png";
    QTest::newRow("lower case") << "de"
                                << ":/resources/flags/de.png";
    // Empty text, a code with path characters and a three-letter code all give an empty resource
    // rather than a path.
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("path in the code") << "../x"
                                      << "";
    QTest::newRow("three letters") << "abc"
                                   << "";
}

void TestUserPresentation::flags()
{
    QFETCH(QString, code);
    QFETCH(QString, resource);
    QCOMPARE(UserOrder::FlagResource(code), resource);
}

namespace {
// Calls itself on each submenu's children, so nested submenus are flattened at every depth.
QStringList Texts(const QList<Entry>& entries)
{
    QStringList out;
    for (const Entry& e : entries) {
        if (e.kind == Entry::Kind::Separator)
            out << QStringLiteral("-");
        else if (e.kind == Entry::Kind::Submenu)
            out << e.text + QLatin1Char('{') + Texts(e.children).join(QLatin1Char('|')) + QLatin1Char('}');
        else
            out << e.text;
    }
    return out;
}

// Builds a PrivateRoom from a name and the three flags, given positionally in the order the cases
// use.
PrivateRoom Room(const char* name, bool owned, bool member, bool op)
{
    return PrivateRoom{QLatin1String(name), owned, member, op};
}
}  // namespace

void TestUserPresentation::menuEntries_data()
{
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("unshared");
    QTest::addColumn<bool>("ignored");
    QTest::addColumn<bool>("note");
    QTest::addColumn<QList<PrivateRoom>>("rooms");
    QTest::addColumn<bool>("menuHasEntries");
    QTest::addColumn<QStringList>("texts");
    const QStringList head{"Message user"};
    // A user with every flag false gets the add-to-list, add-note, unshare and ignore entries,
    // with a separator before the last two.
    QTest::newRow("stranger") << false << false << false << false << QList<PrivateRoom>{} << false
                              << QStringList{"Message user",
                                             "Add user to list",
                                             "Browse user's files",
                                             "Upload to user",
                                             "Add user note",
                                             "-",
                                             "Unshare files from user",
                                             "Ignore chat from user"};
    // Each flag switches its entry: listed adds Set groups and Remove, note gives Edit, unshared
    // gives Re-share, and ignored gives Receive.
    QTest::newRow("listed, unshared, ignored, noted") << true << true << true << true << QList<PrivateRoom>{} << false
                                                      << QStringList{"Message user",
                                                                     "Set user's groups",
                                                                     "Remove user from list",
                                                                     "Browse user's files",
                                                                     "Upload to user",
                                                                     "Edit user note",
                                                                     "-",
                                                                     "Re-share files with user",
                                                                     "Receive chat from user"};
    // With menuHasEntries set, a separator comes first, ahead of the same entries.
    QTest::newRow("menu with entries starts with a separator")
        << false << false << false << false << QList<PrivateRoom>{} << true
        << QStringList{"-",
                       "Message user",
                       "Add user to list",
                       "Browse user's files",
                       "Upload to user",
                       "Add user note",
                       "-",
                       "Unshare files from user",
                       "Ignore chat from user"};
    // The rooms go into a Private Rooms submenu after a separator, one submenu per room, even for
    // a room with every flag false. A member gets Remove membership and a non-member Give
    // membership. Only owned rooms that count the user as a member add an operator entry, Make or
    // Remove depending on the operator flag.
    QTest::newRow("owner and operator of private rooms")
        << false << false << false << false
        << QList<PrivateRoom>{Room("own-member", true, true, false), Room("own-op", true, true, true),
                              Room("own-stranger", true, false, false), Room("op-member", false, true, true),
                              Room("op-stranger", false, false, false)}
        << false
        << QStringList{"Message user",
                       "Add user to list",
                       "Browse user's files",
                       "Upload to user",
                       "Add user note",
                       "-",
                       "Unshare files from user",
                       "Ignore chat from user",
                       "-",
                       "Private Rooms{"
                       "own-member{Remove User's Membership|Make User Operator}|"
                       "own-op{Remove User's Membership|Remove User's Operator Status}|"
                       "own-stranger{Give User Membership}|"
                       "op-member{Remove User's Membership}|"
                       "op-stranger{Give User Membership}}"};
}

void TestUserPresentation::menuEntries()
{
    QFETCH(bool, listed);
    QFETCH(bool, unshared);
    QFETCH(bool, ignored);
    QFETCH(bool, note);
    QFETCH(QList<PrivateRoom>, rooms);
    QFETCH(bool, menuHasEntries);
    QFETCH(QStringList, texts);
    // UserState is filled positionally: listed, unshared, ignored, note, then the rooms.
    const UserState state{listed, unshared, ignored, note, rooms};
    QCOMPARE(Texts(Entries(QStringLiteral("bob"), state, menuHasEntries)), texts);
}

void TestUserPresentation::menuEntriesCarryTheirData()
{
    // A default UserState has every flag off, so only the single room changes the menu.
    UserState state;
    state.rooms << Room("den", true, false, false);
    const QList<Entry> entries = Entries(QStringLiteral("bob"), state, false);
    // Each entry carries a command, a data string and an icon resource. For the message entry, the
    // data is the user name.
    QCOMPARE(entries.first().command, Command::MessageUser);
    QCOMPARE(entries.first().data, QStringLiteral("bob"));
    QCOMPARE(entries.first().icon, QStringLiteral(":/icons/chat_icon"));
    // The last top-level entry is the Private Rooms submenu, and its first child is the den
    // submenu.
    const Entry& room = entries.last().children.first();
    QCOMPARE(room.text, QStringLiteral("den"));
    // The room's actions carry the room name as their data rather than the user name.
    QCOMPARE(room.children.first().command, Command::GiveMembership);
    QCOMPARE(room.children.first().data, QStringLiteral("den"));
}

// The menu helpers need no GUI, so the slots run under a QCoreApplication.
QTEST_GUILESS_MAIN(TestUserPresentation)
#include "test_user_presentation.moc"
