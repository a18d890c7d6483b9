/*
 * Checks settings in the global data d. A setting that was never written reads as empty, and
 * settings with equal values share one global_value item until one of them changes.
 */
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Data.h"
#include "core/Settings.h"

class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void unwrittenSettingReadsEmpty();
    void equalValuesShareOneItem();

private:
    QTemporaryDir m_home;
};

void TestSettings::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
}

void TestSettings::init()
{
    // Each test starts with no items, so settings from one test cannot leak into the other.
    d.RemoveAllItems();
}

void TestSettings::unwrittenSettingReadsEmpty()
{
    Type* global = d.GetType("global");
    QVERIFY(!global->HasItem(Value("skip_version")));

    QCOMPARE(GetSetting("skip_version"), QString());
    QCOMPARE(GetSettingInt("skip_version"), 0LL);

    // The reads above left a global item for the name, connected to nothing and with no
    // global_value item.
    ItemPtr setting = global->HasItem(Value("skip_version"));
    QVERIFY(setting);
    QVERIFY(setting->IsDisconnectedFromAll());
    QCOMPARE(d.GetType("global_value")->ItemCount(), std::size_t(0));
}

void TestSettings::equalValuesShareOneItem()
{
    SetSetting("log_room_chat", Value("yes"));
    SetSetting("log_private_chat", Value("yes"));
    ItemPtr yes = d.GetType("global_value")->HasItem(Value("yes"));
    QVERIFY(yes);
    QCOMPARE(d.GetType("global_value")->ItemCount(), std::size_t(1));
    QCOMPARE(GetSettingItem("log_room_chat"), yes);
    QCOMPARE(GetSettingItem("log_private_chat"), yes);

    SetSetting("log_room_chat", Value("no"));

    QCOMPARE(GetSetting("log_room_chat"), QStringLiteral("no"));
    QCOMPARE(GetSetting("log_private_chat"), QStringLiteral("yes"));
    // After the change, log_room_chat links to exactly one global_value item.
    QCOMPARE(ItemPtr(d.GetType("global")->HasItem(Value("log_room_chat"))).GetItems("global_value").size(),
             std::size_t(1));
    QVERIFY(!GetSettingBool("log_room_chat"));
    QVERIFY(GetSettingBool("log_private_chat"));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
