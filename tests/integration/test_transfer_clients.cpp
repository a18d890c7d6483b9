// One real client downloads a file from another through fernwave-server:
// the uploader serves it within its speed limit, is killed in the middle,
// comes back, and the download resumes from the partial file and ends with
// the very same bytes.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"
#include "tests/integration/ClientData.h"
#include "tests/integration/ClientProcess.h"
#include "tests/integration/ServerProcess.h"
#include "transfers/TransferQueueManager.h"

namespace {
constexpr qint64 kFileSize = 50 * 1000 * 1000;
constexpr int kLimitKiB = 500;
}  // namespace

class TestTransferClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void downloadSurvivesUploaderCrash();

private:
    void CommonSettings(const QString& user);
    bool WriteUploaderData(bool limited);
    bool WriteDownloaderData();

    std::unique_ptr<DataSaver> m_saver;
    std::unique_ptr<TransferQueueManager> m_manager;
    QTemporaryDir m_dir;
    ServerProcess m_server;
    ClientProcess m_uploader;
    ClientProcess m_downloader;
    QString m_shareFolder;
};

void TestTransferClients::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    m_saver = std::make_unique<DataSaver>();
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
    // The queue of this process only makes the downloader's entry.
    m_manager = std::make_unique<TransferQueueManager>();
    QVERIFY(m_server.Start(m_dir.filePath(QStringLiteral("accounts.sqlite"))));

    m_shareFolder = m_uploader.Home() + QStringLiteral("/share");
    QVERIFY(QDir().mkpath(m_shareFolder));
    QFile source(m_shareFolder + QStringLiteral("/big.bin"));
    QVERIFY(source.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, '\0');
    for (qint64 written = 0; written < kFileSize; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = qMin<qint64>(block.size(), kFileSize - written);
        QCOMPARE(source.write(block.constData(), n), n);
    }
}

void TestTransferClients::cleanupTestCase()
{
    m_manager.reset();
    QCOMPARE(m_server.Stop(), 0);
}

void TestTransferClients::CommonSettings(const QString& user)
{
    d.RemoveAllItems();
    SetSetting("username", Value(user));
    SetSetting("password", Value("pw"));
    SetClientNetwork(int(m_server.Port()));
}

bool TestTransferClients::WriteUploaderData(bool limited)
{
    CommonSettings(QStringLiteral("uploader"));
    SetSetting("upload_speed_limit", Value(kLimitKiB));
    SetSetting("upload_speed_limit_enabled", Value(limited ? "yes" : "no"));
    SharePublicly(m_shareFolder);
    return m_saver->Save(m_uploader.DataFile());
}

bool TestTransferClients::WriteDownloaderData()
{
    CommonSettings(QStringLiteral("downloader"));
    // The remote folder as the uploader names it on the wire.
    const std::string remoteFolder = QString(m_shareFolder).replace(u'/', u'\\').toStdString();
    if (!m_manager->AddDownload(QStringLiteral("uploader"), "big.bin", remoteFolder, kFileSize, 0))
        return false;
    return m_saver->Save(m_downloader.DataFile());
}

void TestTransferClients::downloadSurvivesUploaderCrash()
{
    QVERIFY(WriteUploaderData(true));
    QVERIFY(WriteDownloaderData());
    const QString downloads = m_downloader.Home() + QStringLiteral("/Fernwave Downloads");
    const QString partial = downloads + QStringLiteral("/downloading/share/big.bin");
    const QString complete = downloads + QStringLiteral("/complete/share/big.bin");

    QVERIFY(m_uploader.Start());
    QVERIFY2(m_uploader.WaitForOutput("Logged in."), m_uploader.Output().constData());
    QVERIFY2(m_uploader.WaitForOutput("as part of sharing"), m_uploader.Output().constData());
    // No byte can move before the downloader runs: counted from its start, the
    // limit bounds what has arrived at any moment, however slow the machine.
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY(m_downloader.Start());
    QVERIFY2(m_downloader.WaitForOutput("Logged in."), m_downloader.Output().constData());

    const double limit = kLimitKiB * 1024.0;  // bytes per second
    QVERIFY2(QTest::qWaitFor([&] { return SizeOf(partial) > 100000; }, 120000), m_downloader.Output().constData());
    QElapsedTimer clock;
    clock.start();
    const qint64 startSize = SizeOf(partial);
    // About three seconds' worth at the limit.
    QVERIFY2(QTest::qWaitFor([&] { return SizeOf(partial) > startSize + qint64(3 * limit); }, 120000),
             m_downloader.Output().constData());
    const qint64 arrived = SizeOf(partial);
    const qint64 ms = sinceStart.elapsed();
    // One chunk may go out ahead of its credit.
    QVERIFY2(double(arrived) <= limit * double(ms) / 1000 + 8192,
             qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(arrived).arg(ms)));
    const double rate = double(arrived - startSize) * 1000 / double(clock.elapsed());
    qInfo("rate with a %d KiB/s limit: %.0f B/s (%.1f %% of the limit)", kLimitKiB, rate, 100 * rate / limit);

    // Killed in the middle; back without the limit, so the rest moves quickly.
    const qint64 before = SizeOf(partial);
    QVERIFY(before > 0 && before < kFileSize);
    m_uploader.Stop(SIGKILL);
    QVERIFY(WriteUploaderData(false));
    const qsizetype seen = m_downloader.Output().size();
    QElapsedTimer resumed;
    resumed.start();
    QVERIFY(m_uploader.Start());

    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(complete); }, 90000),
             QByteArray(m_downloader.Output().mid(seen) + "\n---- uploader\n" + m_uploader.Output()).constData());
    qInfo("restart to completed file: %.1f s", double(resumed.elapsed()) / 1000);
    const QByteArray after = m_downloader.Output().mid(seen);
    QVERIFY2(after.contains("File connection created by user uploader"), after.constData());
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(SizeOf(complete), kFileSize);
    QCOMPARE(Sha256(complete), Sha256(m_shareFolder + QStringLiteral("/big.bin")));

    // The finished upload's speed goes to the server.
    QVERIFY2(m_uploader.WaitForOutput("Recording upload speed of "), m_uploader.Output().constData());

    QCOMPARE(m_downloader.Stop(), 0);
    QCOMPARE(m_uploader.Stop(), 0);
}

QTEST_GUILESS_MAIN(TestTransferClients)
#include "test_transfer_clients.moc"
