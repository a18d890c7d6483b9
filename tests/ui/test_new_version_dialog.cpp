// The new-build dialog, shown by the real main window when its update checker
// finds a newer build on a scripted web server on 127.0.0.1.

#include <QDesktopServices>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include "core/Settings.h"
#include "net/Server.h"
#include "net/UpdateChecker.h"
#include "tests/net/HttpFixture.h"
#include "ui/MainWindow.h"
#include "ui/NewVersionDialog.h"

namespace {
const QString kAddress = QStringLiteral("http://downloads.example/fernwave/Linux/FernwaveQt-20130102-64bit.tgz");

QByteArray VersionFile(qint64 build)
{
    return QByteArray::number(build) + "\nhttp://downloads.example/fernwave\nFernwaveQt-" + QByteArray::number(build) +
        "\nFaster search.\nFewer crashes.\n";
}
}  // namespace

class TestNewVersionDialog : public QObject {
    Q_OBJECT
public slots:
    // Stands in for the desktop's browser.
    void OpenUrl(const QUrl& url) { m_opened << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void showsBuildsAndNotes();
    void downloadOpensTheAddress();
    void downloadOpensOnlyWebAddresses();
    void skipStopsThisBuildOnly();

private:
    NewVersionDialog* ShownDialog() const;

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    MainWindow* m_window = nullptr;
    QList<QUrl> m_opened;
};

void TestNewVersionDialog::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_home.isValid());
    QVERIFY(m_runtime.isValid());
    // These are set before the MainWindow is created, so that everything the window and its
    // settings write lands in the temporary directories and not in the real home.
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    m_window = new MainWindow;
    m_window->show();
    m_window->Init();
    // All three schemes go to OpenUrl, file included. If the dialog ever handed a file address to
    // QDesktopServices, downloadOpensOnlyWebAddresses would see it in m_opened. The slot is found
    // by name, so it must stay a public slot.
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "OpenUrl");
}

void TestNewVersionDialog::cleanupTestCase()
{
    // The handlers are removed before the window goes, so that no scheme is left routed to this
    // object once the run ends.
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    delete m_window;
}

void TestNewVersionDialog::init()
{
    // Each test starts with an empty list, so the comparisons see only URLs from that test's own
    // clicks.
    m_opened.clear();
}

void TestNewVersionDialog::cleanup()
{
    // Deletes any dialog a test left open. WA_DeleteOnClose only acts when a dialog is closed, and
    // ShownDialog would return null for every later test if two dialogs existed.
    qDeleteAll(m_window->findChildren<NewVersionDialog*>());
}

NewVersionDialog* TestNewVersionDialog::ShownDialog() const
{
    const QList<NewVersionDialog*> dialogs = m_window->findChildren<NewVersionDialog*>();
    // Returns null when there is no dialog, when there is more than one, and when the only one is
    // hidden. A leftover dialog therefore makes the test fail instead of inspecting the wrong
    // window.
    return dialogs.size() == 1 && dialogs.first()->isVisible() ? dialogs.first() : nullptr;
}

void TestNewVersionDialog::showsBuildsAndNotes()
{
    // Calls the window's slot directly with a build number, an address and the note lines,
    // bypassing the update checker.
    m_window->OnNewVersion(20130102, kAddress, {QStringLiteral("Faster search."), QStringLiteral("Fewer crashes.")});
    NewVersionDialog* dialog = ShownDialog();
    QVERIFY(dialog);
    // The dialog is non-modal and deletes itself on close. Once shown, its lifetime is its own,
    // which is why skipStopsThisBuildOnly watches it through a QPointer.
    QVERIFY(!dialog->isModal());
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("FernwaveQt Update"));
    auto* current = dialog->findChild<QLineEdit*>(QStringLiteral("currentVersionField"));
    auto* newest = dialog->findChild<QLineEdit*>(QStringLiteral("newestVersionField"));
    // The current build is not among the arguments to OnNewVersion, so this text comes from the
    // application's own build number.
    QCOMPARE(current->text(), QStringLiteral("Build 7/10/2012"));
    QCOMPARE(current->accessibleName(), QStringLiteral("Currently Using"));
    QCOMPARE(newest->text(), QStringLiteral("Build 1/2/2013"));
    QCOMPARE(newest->accessibleName(), QStringLiteral("Newest Available"));
    // The note lines are shown joined with single newlines in the one text edit, with no trailing
    // newline.
    QCOMPARE(dialog->findChild<QTextEdit*>()->toPlainText(), QStringLiteral("Faster search.\nFewer crashes."));
    QCOMPARE(dialog->findChild<QPushButton*>(QStringLiteral("downloadButton"))->text(), QStringLiteral("Download"));
    QCOMPARE(dialog->findChild<QPushButton*>(QStringLiteral("skipButton"))->text(),
             QStringLiteral("Skip this version"));
}

void TestNewVersionDialog::downloadOpensTheAddress()
{
    // An empty note list is enough here: only the button's effect is checked.
    m_window->OnNewVersion(20130102, kAddress, {});
    NewVersionDialog* dialog = ShownDialog();
    QVERIFY(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("downloadButton")), Qt::LeftButton);
    // Exactly one URL, equal to the given address, must reach the handler. The skip setting stays
    // empty because downloading does not skip the build.
    QCOMPARE(m_opened, QList<QUrl>{QUrl(kAddress)});
    QCOMPARE(GetSetting("skip_version"), QString());
}

void TestNewVersionDialog::downloadOpensOnlyWebAddresses()
{
    // The address is made of the version file's lines.
    m_window->OnNewVersion(20130102, QStringLiteral("file:///tmp/Linux/x-64bit.tgz"), {});
    NewVersionDialog* dialog = ShownDialog();
    QVERIFY(dialog);
    auto* download = dialog->findChild<QPushButton*>(QStringLiteral("downloadButton"));
    QVERIFY(!download->isEnabled());
    // The button is disabled, so a mouse click would deliver nothing. The slot is called directly
    // to show that it also refuses a non-web address, not just the button.
    dialog->OnDownloadButtonClicked();
    QVERIFY(m_opened.isEmpty());
}

void TestNewVersionDialog::skipStopsThisBuildOnly()
{
    HttpFixture http;
    QVERIFY(http.IsListening());
    // The local fixture serves the version file built for this build, and update_check_url points
    // every checker at it.
    http.Serve("/qtversion.txt", HttpFixture::Response(VersionFile(20130102)));
    SetSetting("update_check_url", Value(http.Url("/qtversion.txt")));

    // The window's own checker, after the first login of the run.
    emit gp_server->Connected();
    // The long timeout allows for the fetch over a real local socket before the dialog appears.
    QTRY_VERIFY_WITH_TIMEOUT(ShownDialog(), 30000);
    // The QPointer turns null when the dialog deletes itself after Skip, which the QTRY_VERIFY
    // below waits for.
    QPointer<NewVersionDialog> dialog = ShownDialog();
    QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("newestVersionField"))->text(),
             QStringLiteral("Build 1/2/2013"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("skipButton")), Qt::LeftButton);
    // Skipping stores the offered build number as text in the skip_version setting.
    QCOMPARE(GetSetting("skip_version"), QStringLiteral("20130102"));
    QTRY_VERIFY(!dialog);

    // Later runs: the same build is not offered again, a later one is.
    for (const qint64 build : {qint64(20130102), qint64(20130205)}) {
        http.Serve("/qtversion.txt", HttpFixture::Response(VersionFile(build)));
        // The request count is taken first, so the wait below proves this checker really fetched
        // the file.
        const qsizetype requests = http.Requests().size();
        // A fresh checker stands for a later run of the program; only saved settings carry over
        // from the earlier part of the test.
        UpdateChecker nextRun;
        QSignalSpy announced(&nextRun, &UpdateChecker::NewVersion);
        nextRun.CheckForNewVersion();
        QTRY_COMPARE_WITH_TIMEOUT(http.Requests().size(), requests + 1, 30000);
        // This assumes replies are parented to the checker. When none remain, the answer has been
        // handled, so a missing signal means none was sent, not that one is still pending.
        QTRY_VERIFY_WITH_TIMEOUT(nextRun.findChildren<QNetworkReply*>().isEmpty(), 30000);
        // The skipped build gives no announcement and the later build gives exactly one.
        QCOMPARE(announced.size(), build == 20130102 ? 0 : 1);
    }
}

QTEST_MAIN(TestNewVersionDialog)
#include "test_new_version_dialog.moc"
