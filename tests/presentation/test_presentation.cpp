/*
 * Tests for presentation helpers that turn values into display text or an order: privilege time
 * left, the account page address, two room orders, who a shared folder is open to, and a bounded
 * log line model. Most cases are data-driven, with each _data slot filling rows that the slot of
 * the same name reads back through QFETCH. initTestCase builds the settings, server and shares
 * schemas once, before any slot runs, so the graph-based case can look up its item types through
 * the global d.
 */
#include <QtTest>

#include <algorithm>

#include "core/Data.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "presentation/AccountTexts.h"
#include "presentation/LogLinesModel.h"
#include "presentation/RoomOrder.h"
#include "presentation/SharedFolderTexts.h"
#include "shares/SharesSchema.h"

class TestPresentation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void privileges_data();
    void privileges();
    void accountPageAddress_data();
    void accountPageAddress();
    void roomOrderByName();
    void roomOrderByUsers();
    void accessibleTo_data();
    void accessibleTo();
    void accessibleToFromGraph();
    void logLinesKeepTheNewest_data();
    void logLinesKeepTheNewest();
};

// Runs once before every other slot, so the schema types that accessibleToFromGraph asks d for
// already exist when it runs.
void TestPresentation::initTestCase()
{
    CreateSettingsSchema();
    Server::CreateData();
    SharesSchema::Create();
}

void TestPresentation::privileges_data()
{
    QTest::addColumn<long long>("seconds");
    QTest::addColumn<QString>("text");
    // The cases pin the rounding: 43200 seconds is exactly half of 86400 and is expected to show
    // as 1 day, while one second less shows 0. So the day count rounds to the nearest whole day,
    // with halves going up.
    QTest::newRow("half a day rounds up") << 43200LL << QStringLiteral("1 Days Left");
    QTest::newRow("just under half a day") << 43199LL << QStringLiteral("0 Days Left");
    // Zero and negative seconds both give the support text instead of a count of days.
    QTest::newRow("none") << 0LL << QStringLiteral("Support Fernwave!");
    QTest::newRow("negative") << -5LL << QStringLiteral("Support Fernwave!");
    // 30 * 86400 = 2592000 seconds, a whole number of days, shows as 30 with no rounding.
    QTest::newRow("thirty days") << 30LL * 86400 << QStringLiteral("30 Days Left");
}

void TestPresentation::privileges()
{
    QFETCH(long long, seconds);
    QFETCH(QString, text);
    QCOMPARE(PrivilegesButtonText(seconds), text);
}

void TestPresentation::accountPageAddress_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("address");
    // An empty page address gives an empty result, not a bare query for the user.
    QTest::newRow("no page") << QString() << QStringLiteral("bob") << QString();
    // The user name goes in as a username query key.
    QTest::newRow("plain") << QStringLiteral("http://127.0.0.1/account") << QStringLiteral("bob")
                           << QStringLiteral("http://127.0.0.1/account?username=bob");
    // When the page already has a query, the key is joined with & rather than with a second ?.
    QTest::newRow("page with a query") << QStringLiteral("http://127.0.0.1/a?lang=en") << QStringLiteral("bob")
                                       << QStringLiteral("http://127.0.0.1/a?lang=en&username=bob");
    // A name cannot add query keys of its own.
    QTest::newRow("delimiters in the name") << QStringLiteral("http://127.0.0.1/a") << QStringLiteral("a&b=c d#e")
                                            << QStringLiteral("http://127.0.0.1/a?username=a%26b%3Dc%20d%23e");
}

void TestPresentation::accountPageAddress()
{
    QFETCH(QString, page);
    QFETCH(QString, user);
    QFETCH(QString, address);
    QCOMPARE(AccountPageAddress(page, user), address);
}

void TestPresentation::roomOrderByName()
{
    // Keys are given positionally: a name, three flags, then a user count. In the expected order,
    // the room with the first flag leads, then the one with the second flag, then those with only
    // the third, then the rest by name. User counts play no part in this order: Alpha has 9 users
    // and still sorts before zeta with 5.
    std::vector<RoomSortKey> rooms = {
        {QStringLiteral("zeta"), false, false, false, 5},   {QStringLiteral("Alpha"), false, false, false, 9},
        {QStringLiteral("member"), false, false, true, 1},  {QStringLiteral("op"), false, true, true, 1},
        {QStringLiteral("Mine"), true, false, false, 0},    {QStringLiteral("beta"), false, false, false, 1},
        {QStringLiteral("aMember"), false, false, true, 2},
    };
    // RoomLessByName is passed to std::sort as a strict less-than predicate.
    std::sort(rooms.begin(), rooms.end(), RoomLessByName);
    QStringList names;
    for (const RoomSortKey& r : rooms)
        names << r.name;
    // Within the third-flag group, aMember comes before member, and in the last group Alpha, beta
    // and zeta are ordered by name.
    QCOMPARE(names, (QStringList{"Mine", "op", "aMember", "member", "Alpha", "beta", "zeta"}));
}

void TestPresentation::roomOrderByUsers()
{
    std::vector<RoomSortKey> rooms = {
        {QStringLiteral("a"), false, false, false, 100},
        {QStringLiteral("b"), false, false, false, 9},
        {QStringLiteral("c"), true, false, false, 20},
    };
    // RoomLessByUsers orders rooms by ascending user count; the flagged room c, which would lead
    // under RoomLessByName, lands in the middle.
    std::sort(rooms.begin(), rooms.end(), RoomLessByUsers);
    // As numbers: 9 < 20 < 100, and the role does not count here.
    QCOMPARE(rooms[0].name, QStringLiteral("b"));
    QCOMPARE(rooms[1].name, QStringLiteral("c"));
    QCOMPARE(rooms[2].name, QStringLiteral("a"));
}

void TestPresentation::accessibleTo_data()
{
    QTest::addColumn<bool>("everyone");
    QTest::addColumn<bool>("userList");
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QString>("text");
    // The everyone flag takes precedence over the user list, and the user list takes precedence
    // over groups, even when groups are given.
    QTest::newRow("everyone wins") << true << true << QStringList{"x"} << QStringLiteral("Everyone");
    QTest::newRow("user list") << false << true << QStringList{"x"} << QStringLiteral("User List");
    // Without either flag, the groups are listed sorted and joined with a comma and a space.
    QTest::newRow("groups sorted") << false << false << QStringList{"friends", "Band", "zoo"}
                                   << QStringLiteral("Band, friends, zoo");
    // No flags and no groups give an empty string rather than a placeholder.
    QTest::newRow("nobody") << false << false << QStringList{} << QString();
}

void TestPresentation::accessibleTo()
{
    QFETCH(bool, everyone);
    QFETCH(bool, userList);
    QFETCH(QStringList, groups);
    QFETCH(QString, text);
    QCOMPARE(AccessibleToText(everyone, userList, groups), text);
}

void TestPresentation::accessibleToFromGraph()
{
    // The same precedence is checked through the graph overload: a shared folder item is linked
    // with += to group items, then to the global null items of the userlist and public types.
    ItemPtr folder = d.GetType("shared_folder")->NewItem(Value("/music"));
    folder += d.GetType("user_list_group")->GetItem(Value("friends"));
    folder += d.GetType("user_list_group")->GetItem(Value("band"));
    // The groups were linked as friends and then band, yet the text lists them sorted.
    QCOMPARE(AccessibleToText(folder), QStringLiteral("band, friends"));
    folder += d.GetType("shared_userlist")->GetGlobalNullItem();
    // The groups stay linked, but the user-list link now replaces their names in the text.
    QCOMPARE(AccessibleToText(folder), QStringLiteral("User List"));
    folder += d.GetType("shared_public")->GetGlobalNullItem();
    QCOMPARE(AccessibleToText(folder), QStringLiteral("Everyone"));
}

void TestPresentation::logLinesKeepTheNewest_data()
{
    QTest::addColumn<QStringList>("appended");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<int>("longestRow");
    // With no lines, LongestRow is -1. With lines, it is the row index of the longest kept line.
    QTest::newRow("none") << QStringList() << QStringList() << -1;
    QTest::newRow("below the bound") << QStringList{"bb", "a"} << QStringList{"bb", "a"} << 0;
    // bb and cc are equally long, and row 2, the newest of the two, is reported.
    QTest::newRow("the newest of equals") << QStringList{"a", "bb", "cc"} << QStringList{"a", "bb", "cc"} << 2;
    // Five lines go into a bound of three, so the two oldest, dddd and a, are dropped, and ccc at
    // row 0 is the longest left.
    QTest::newRow("the longest dropped first")
        << QStringList{"dddd", "a", "ccc", "bb", "e"} << QStringList{"ccc", "bb", "e"} << 0;
    // bbbb was the longest line when it arrived, but it is dropped; the longest is found again
    // among the kept lines, giving dd at row 1.
    QTest::newRow("the longest dropped last")
        << QStringList{"a", "bbbb", "c", "dd", "e"} << QStringList{"c", "dd", "e"} << 1;
}

void TestPresentation::logLinesKeepTheNewest()
{
    QFETCH(QStringList, appended);
    QFETCH(QStringList, kept);
    QFETCH(int, longestRow);
    // The model keeps at most three lines. Each case starts from an empty model.
    LogLinesModel lines(3);
    // The spies record each signal's arguments. For rowsRemoved these are the parent, the first
    // row and the last row, so at(1) is the first removed row.
    QSignalSpy inserted(&lines, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&lines, &QAbstractItemModel::rowsRemoved);
    for (const QString& line : appended)
        lines.Append(line);
    QCOMPARE(lines.rowCount(), kept.size());
    // Text joins the kept lines with newlines, with no trailing newline.
    QCOMPARE(lines.Text(), kept.join(QLatin1Char('\n')));
    for (int row = 0; row < kept.size(); ++row)
        QCOMPARE(lines.data(lines.index(row)).toString(), kept[row]);
    QCOMPARE(lines.LongestRow(), longestRow);
    // One row in for each line, one out for each line over the bound: a view
    // never relays out more than that.
    QCOMPARE(inserted.size(), appended.size());
    QCOMPARE(removed.size(), appended.size() - kept.size());
    for (const QList<QVariant>& signal : removed)
        QCOMPARE(signal.at(1).toInt(), 0);
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPresentation)
#include "test_presentation.moc"
