// The update check against a scripted web server on 127.0.0.1: what a
// version file announces, when nothing is announced, and that the check
// happens once per run without holding anything up.

#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "net/UpdateChecker.h"
#include "tests/net/HttpFixture.h"

namespace {
// A build after the one running (g_currentVersion is a July 2012 build).
const qint64 kNewer = 20130102;
const QByteArray kNewerFile = "20130102\nhttp://downloads.example/fernwave\nFernwaveQt-20130102\nFaster search.\n"
                              "Fewer crashes.\n";
}  // namespace

// Each test builds its own UpdateChecker and then stands in for a login by emitting Connected on
// m_session. The checker is constructed with no session argument, so the login it reacts to is the
// one reachable through gp_server.
class TestUpdateChecker : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void versionFile_data();
    void versionFile();
    void answers_data();
    void answers();
    void oncePerRun();
    void emptyAddressMeansNoRequest();
    void slowServerHoldsNothingUp();
    void splitsBuildNumbers();

private:
    // Logs in (as far as the checker can tell) and waits until the request,
    // if any, has ended.
    void ConnectAndSettle(UpdateChecker& checker, int requests);

    // Serves as HOME for the whole run, so settings written by CreateSettingsSchema and SetSetting
    // land in a directory that is removed with the test object.
    QTemporaryDir m_home;
    // The session whose Connected signal stands for a login. It is rebuilt in init, so no
    // connection made in one test survives into the next.
    std::unique_ptr<Server> m_session;
    // The scripted HTTP server on loopback. It is recreated for each test, so Requests() starts at
    // zero and earlier Serve calls are forgotten.
    std::unique_ptr<HttpFixture> m_http;
};

void TestUpdateChecker::initTestCase()
{
    QVERIFY(m_home.isValid());
    // HOME has to change before CreateSettingsSchema runs; otherwise the schema and every later
    // SetSetting would touch the real home directory.
    qputenv("HOME", m_home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    CreateSettingsSchema();
    // Guards the test data itself. If the running build were not older than kNewer, the "newer
    // build" rows would fail for a reason that has nothing to do with the checker.
    QVERIFY(g_currentVersion < kNewer);
}

void TestUpdateChecker::init()
{
    d.RemoveAllItems();
    m_session = std::make_unique<Server>();
    // The checker reaches the session only through gp_server, so the global must point at the
    // fresh Server before any checker is built.
    gp_server = m_session.get();
    m_http = std::make_unique<HttpFixture>();
    // If the fixture could not listen, every request count in the test would be meaningless, so
    // this fails early instead.
    QVERIFY(m_http->IsListening());
}

void TestUpdateChecker::cleanup()
{
    // The global is cleared before the Server it points at is destroyed, so no test, and no late
    // signal, ever sees a dangling pointer.
    gp_server = nullptr;
    m_session.reset();
    m_http.reset();
}

void TestUpdateChecker::ConnectAndSettle(UpdateChecker& checker, int requests)
{
    // Emitting Connected stands for the login that triggers the check.
    emit m_session->Connected();
    // Waits up to 30 seconds for exactly `requests` requests to reach the fixture. A redirect or
    // Qt's retry after a hang-up counts as a second one.
    QTRY_COMPARE_WITH_TIMEOUT(m_http->Requests().size(), requests, 30000);
    // The reply goes once its answer has been read.
    QTRY_VERIFY_WITH_TIMEOUT(checker.findChildren<QNetworkReply*>().isEmpty(), 30000);
}

// Columns are: the raw version file, the skip_version to store (0 leaves it unset), whether
// NewVersion is expected, and the address and notes it should carry.
void TestUpdateChecker::versionFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("skipped");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("notes");
    // The address joins the second line of kNewerFile with a name built from its third line. Rows
    // that are offered expect exactly this string.
    const QString address = QStringLiteral("http://downloads.example/fernwave/Linux/FernwaveQt-20130102-64bit.tgz");
    const QStringList notes{QStringLiteral("Faster search."), QStringLiteral("Fewer crashes.")};
    QTest::newRow("newer build with notes") << kNewerFile << qint64(0) << true << address << notes;
    // A build equal to the running one is not offered; only a strictly newer build is.
    QTest::newRow("equal build") << QByteArray::number(g_currentVersion) + "\nhttp://a\nb\n"
                                 << qint64(0) << false << QString() << QStringList();
    QTest::newRow("older build") << QByteArray("20120101\nhttp://a\nb\n") << qint64(0) << false << QString()
                                 << QStringList();
    // Skipping exactly the announced build silences it. The next row skips kNewer - 1 and shows
    // that skipping an older build does not hide a newer one.
    QTest::newRow("skipped build") << kNewerFile << kNewer << false << QString() << QStringList();
    QTest::newRow("later than the skipped build") << kNewerFile << kNewer - 1 << true << address << notes;
    // Two lines are too few: the third line is needed to build the address.
    QTest::newRow("two lines") << QByteArray("20130102\nhttp://downloads.example/fernwave\n") << qint64(0) << false
                               << QString() << QStringList();
    // The third line holds only a space, so after trimming it is empty and the whole file is
    // rejected, even though a note follows.
    QTest::newRow("empty third line") << QByteArray("20130102\nhttp://downloads.example/fernwave\n \nnote\n")
                                      << qint64(0) << false << QString() << QStringList();
    // Three lines with no trailing newline are enough; the notes list is then empty but the build
    // is still offered.
    QTest::newRow("three lines, no notes")
        << QByteArray("20130102\nhttp://downloads.example/fernwave\nFernwaveQt-20130102") << qint64(0) << true
        << address << QStringList();
    // The first line has to parse as a whole number; dashes make it fail, so nothing is offered.
    QTest::newRow("unparsable number") << QByteArray("2013-01-02\nhttp://a\nb\n") << qint64(0) << false << QString()
                                       << QStringList();
    QTest::newRow("empty file") << QByteArray() << qint64(0) << false << QString() << QStringList();
    // Each line is trimmed; an empty note in the middle stays.
    QTest::newRow("blanks and CRLF") << QByteArray(" 20130102 \r\n http://downloads.example/fernwave\r\n"
                                                   "FernwaveQt-20130102\r\n first\r\n\r\n last ")
                                     << qint64(0) << true << address
                                     << QStringList{QStringLiteral("first"), QString(), QStringLiteral("last")};
}

void TestUpdateChecker::versionFile()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, skipped);
    QFETCH(bool, offered);
    QFETCH(QString, address);
    QFETCH(QStringList, notes);
    // Rows with 0 leave skip_version untouched rather than storing 0.
    if (skipped != 0)
        SetSetting("skip_version", Value(skipped));
    m_http->Serve("/qtversion.txt", HttpFixture::Response(file));
    SetSetting("update_check_url", Value(m_http->Url("/qtversion.txt")));

    UpdateChecker checker;
    // Init runs before the login is emitted; the spy is attached before ConnectAndSettle so the
    // signal sent while settling is recorded.
    checker.Init();
    QSignalSpy announced(&checker, &UpdateChecker::NewVersion);
    // Exactly one request, whatever the file contains: parsing or rejecting it never causes a
    // second fetch.
    ConnectAndSettle(checker, 1);
    QCOMPARE(announced.size(), offered ? 1 : 0);
    if (offered) {
        // NewVersion carries the build number, the download address and the notes, in that order.
        QCOMPARE(announced.at(0).at(0).toLongLong(), kNewer);
        QCOMPARE(announced.at(0).at(1).toString(), address);
        QCOMPARE(announced.at(0).at(2).toStringList(), notes);
    }
}

// Columns are: the raw HTTP answer (empty means the fixture hangs up), how many requests the
// fixture should see, and whether the build is offered.
void TestUpdateChecker::answers_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("offered");
    // The body is a valid newer version file, so a missing offer shows that the status code alone
    // rejects the answer.
    QTest::newRow("not found") << HttpFixture::Response(kNewerFile, "404 Not Found") << 1 << false;
    QTest::newRow("server error") << HttpFixture::Response(kNewerFile, "500 Internal Server Error") << 1 << false;
    // Qt sends a GET once more when the connection closes without an answer.
    QTest::newRow("hang-up") << QByteArray() << 2 << false;
    // Two requests are counted, the original and /moved.txt. The offer comes from the moved file,
    // which answers() always serves.
    QTest::newRow("redirect, same scheme")
        << HttpFixture::Response({}, "302 Found", "Location: /moved.txt\r\n") << 2 << true;
    // Never from http to https (or anywhere else with another scheme).
    QTest::newRow("redirect, other scheme")
        << HttpFixture::Response({}, "302 Found", "Location: https://127.0.0.1:PORT/moved.txt\r\n") << 1 << false;
    // kNewerFile followed by kMaxFileBytes more bytes is larger than the limit, so nothing is
    // offered even though the file begins correctly.
    QTest::newRow("over 64 KiB") << HttpFixture::Response(kNewerFile + QByteArray(UpdateChecker::kMaxFileBytes, 'x'))
                                 << 1 << false;
    // The filler is sized so the body totals kMaxFileBytes. For example, a 100-byte file would get
    // kMaxFileBytes - 100 extra bytes; this size is still accepted.
    QTest::newRow("64 KiB exactly")
        << HttpFixture::Response(kNewerFile + QByteArray(UpdateChecker::kMaxFileBytes - kNewerFile.size(), 'x')) << 1
        << true;
}

void TestUpdateChecker::answers()
{
    QFETCH(QByteArray, response);
    QFETCH(int, requests);
    QFETCH(bool, offered);
    // The other-scheme row names the fixture's own port. A followed redirect would reach this same
    // server, so the request count of 1 proves it was not followed.
    response.replace("PORT", QByteArray::number(m_http->Port()));
    if (response.isEmpty())
        m_http->HangUpOn("/qtversion.txt");
    else
        m_http->Serve("/qtversion.txt", response);
    // The redirect target is always served, so the same-scheme row has somewhere to land.
    m_http->Serve("/moved.txt", HttpFixture::Response(kNewerFile));
    SetSetting("update_check_url", Value(m_http->Url("/qtversion.txt")));

    UpdateChecker checker;
    checker.Init();
    QSignalSpy announced(&checker, &UpdateChecker::NewVersion);
    ConnectAndSettle(checker, requests);
    QCOMPARE(announced.size(), offered ? 1 : 0);
    // Checked for every row, including the retry after a hang-up and both redirects.
    QCOMPARE(m_http->OtherConnections(), 0);
}

void TestUpdateChecker::oncePerRun()
{
    m_http->Serve("/qtversion.txt", HttpFixture::Response(kNewerFile));
    SetSetting("update_check_url", Value(m_http->Url("/qtversion.txt")));
    UpdateChecker checker;
    checker.Init();
    QSignalSpy announced(&checker, &UpdateChecker::NewVersion);
    ConnectAndSettle(checker, 1);
    QCOMPARE(announced.size(), 1);

    // A reconnection later in the run asks nothing.
    emit m_session->Connected();
    // Checked right after the emit, without waiting. A second request would show up here as a
    // reply owned by the checker; the request count and the spy then confirm that nothing reached
    // the server and nothing was announced again.
    QVERIFY(checker.findChildren<QNetworkReply*>().isEmpty());
    QCOMPARE(m_http->Requests().size(), 1);
    QCOMPARE(announced.size(), 1);
}

void TestUpdateChecker::emptyAddressMeansNoRequest()
{
    // A file is served, but update_check_url is set only after the loop, so none of the addresses
    // in the loop point at it.
    m_http->Serve("/qtversion.txt", HttpFixture::Response(kNewerFile));
    UpdateChecker checker;
    checker.Init();
    QSignalSpy announced(&checker, &UpdateChecker::NewVersion);
    // Empty, a non-http scheme, a local file and text that is not an address: none of these may
    // start a request.
    for (const char* address : {"", "ftp://127.0.0.1/qtversion.txt", "file:///etc/hostname", "not an address"}) {
        SetSetting("update_check_url", Value(address));
        emit m_session->Connected();
        // QVERIFY2 names the address that failed.
        QVERIFY2(checker.findChildren<QNetworkReply*>().isEmpty(), address);
    }
    // Nothing was used up: once an address is set, the next login checks.
    SetSetting("update_check_url", Value(m_http->Url("/qtversion.txt")));
    // One request at the next login shows that the rejected addresses did not use up the run's
    // single check.
    ConnectAndSettle(checker, 1);
    QCOMPARE(announced.size(), 1);
}

void TestUpdateChecker::slowServerHoldsNothingUp()
{
    // The fixture takes the request but keeps its answer back until AnswerNow.
    m_http->ServeSilently("/qtversion.txt", HttpFixture::Response(kNewerFile));
    SetSetting("update_check_url", Value(m_http->Url("/qtversion.txt")));
    UpdateChecker checker;
    checker.Init();
    QSignalSpy announced(&checker, &UpdateChecker::NewVersion);
    // Whoever else follows the login runs on, and so does the event loop,
    // while the server keeps its answer back.
    bool othersRan = false;
    // Connected after Init, so this lambda runs after the checker's own slot on the same emit. It
    // is set only if that slot returned.
    connect(m_session.get(), &Server::Connected, this, [&othersRan] { othersRan = true; });
    bool timerFired = false;
    // A zero-delay timer fires only once the event loop spins. The QTRY wait below spins it while
    // the answer is still being held back.
    QTimer::singleShot(0, this, [&timerFired] { timerFired = true; });
    emit m_session->Connected();
    QVERIFY(othersRan);
    QTRY_COMPARE_WITH_TIMEOUT(m_http->Requests().size(), 1, 30000);
    QVERIFY(timerFired);
    // While the answer is held back, nothing is announced.
    QCOMPARE(announced.size(), 0);

    m_http->AnswerNow();
    // Waits up to 30 seconds for the held-back answer to be read and announced.
    QVERIFY(announced.wait(30000));
    QCOMPARE(announced.at(0).at(0).toLongLong(), kNewer);
}

void TestUpdateChecker::splitsBuildNumbers()
{
    // The digits are read as yyyymmdd: 20120710 gives year 2012, month 7, day 10.
    const BuildDate date = SplitBuildNumber(20120710);
    QCOMPARE(date.year, qint64(2012));
    QCOMPARE(date.month, qint64(7));
    QCOMPARE(date.day, qint64(10));
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "test_update_checker.moc"
