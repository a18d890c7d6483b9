/*
 * Table-driven checks of the transfer formatting helpers: the status that stands for a group of
 * transfers, the color setting name for each status, time-left text, progress text and percentage,
 * KB/s text, and summed progress. Each _data slot adds named columns and rows, and its paired slot
 * fetches them, while QTEST compares the helper's result with the column of that name. Doubles are
 * compared fuzzily, so 100.0 / 3 matches a percentage computed from 1 of 3.
 */
#include <QtTest>

#include "presentation/TransferFormat.h"

class TestTransferFormat : public QObject {
    Q_OBJECT

private slots:
    void aggregateStatus_data()
    {
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<bool>("uploads");
        QTest::addColumn<QString>("aggregate");
        // The rows imply an order: downloading, or uploading with the uploads flag, over queued
        // and aborted; queued over complete; denied over aborted; and aborted over complete.
        // Complete wins only when every status is complete.
        QTest::newRow("one complete, one queued") << QStringList{"complete", "queued"} << false << "queued";
        QTest::newRow("downloading wins") << QStringList{"queued", "downloading", "aborted"} << false << "downloading";
        QTest::newRow("uploading") << QStringList{"complete", "uploading"} << true << "uploading";
        QTest::newRow("all complete") << QStringList{"complete", "complete"} << false << "complete";
        QTest::newRow("denied before aborted") << QStringList{"aborted", "denied", "complete"} << false << "denied";
        QTest::newRow("aborted and complete") << QStringList{"complete", "aborted"} << false << "aborted";
        // Statuses outside that set, and no statuses at all, give an empty string.
        QTest::newRow("only other statuses") << QStringList{"connecting", "local error"} << false << "";
        QTest::newRow("nothing") << QStringList{} << false << "";
    }
    void aggregateStatus()
    {
        QFETCH(QStringList, statuses);
        QFETCH(bool, uploads);
        TransferStatusCounts counts;
        for (const QString& status : statuses)
            counts.Add(status);
        QTEST(AggregateTransferStatus(counts, uploads), "aggregate");
        // Taking them away again leaves nothing behind.
        for (const QString& status : statuses)
            counts.Add(status, -1);
        QVERIFY(counts == TransferStatusCounts());
    }

    void colorSetting_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("setting");
        // Downloading, uploading and connecting share the in-progress color, and denied, aborted
        // and local error share the failed one. Anything else, requesting and the empty status
        // included, falls to the other color.
        QTest::newRow("complete") << "complete"
                                  << "color_transfer_complete";
        QTest::newRow("downloading") << "downloading"
                                     << "color_transfer_in_progress";
        QTest::newRow("uploading") << "uploading"
                                   << "color_transfer_in_progress";
        QTest::newRow("connecting") << "connecting"
                                    << "color_transfer_in_progress";
        QTest::newRow("queued") << "queued"
                                << "color_transfer_queued";
        QTest::newRow("denied") << "denied"
                                << "color_transfer_failed";
        QTest::newRow("aborted") << "aborted"
                                 << "color_transfer_failed";
        QTest::newRow("local error") << "local error"
                                     << "color_transfer_failed";
        QTest::newRow("requesting") << "requesting"
                                    << "color_transfer_other";
        QTest::newRow("empty") << ""
                               << "color_transfer_other";
    }
    void colorSetting()
    {
        QFETCH(QString, status);
        QTEST(QString::fromLatin1(TransferStatusColorSetting(status)), "setting");
    }

    void eta_data()
    {
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<qint64>("speed");
        QTest::addColumn<QString>("text");
        // The seconds are remaining over speed, as in 5900 / 100 = 59, and each text starts with
        // three spaces.
        QTest::newRow("59 s") << qint64(5900) << qint64(100) << "   59s";
        // Once a larger unit is reached, the lower ones are printed even when zero, as in 1m:0s.
        QTest::newRow("60 s") << qint64(6000) << qint64(100) << "   1m:0s";
        QTest::newRow("3599 s") << qint64(3599) << qint64(1) << "   59m:59s";
        QTest::newRow("3600 s") << qint64(3600) << qint64(1) << "   1h:0m:0s";
        // 93784 s is 26 × 3600 + 3 × 60 + 4, and hours do not roll over into days.
        QTest::newRow("26 h") << qint64(93784) << qint64(1) << "   26h:3m:4s";
        // No speed, or nothing left, gives empty text instead of a time.
        QTest::newRow("standing still") << qint64(100) << qint64(0) << "";
        QTest::newRow("nothing left") << qint64(0) << qint64(100) << "";
    }
    void eta()
    {
        QFETCH(qint64, remaining);
        QFETCH(qint64, speed);
        QTEST(FormatTransferEta(remaining, speed), "text");
    }

    void progress_data()
    {
        QTest::addColumn<qint64>("position");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("percent");
        QTest::newRow("start") << qint64(0) << qint64(100) << "0 (0.0%)" << 0.0;
        // The position gets thousands separators and the percentage gets one decimal.
        QTest::newRow("half") << qint64(1234567) << qint64(2469134) << "1,234,567 (50.0%)" << 50.0;
        QTest::newRow("a third") << qint64(1) << qint64(3) << "1 (33.3%)" << 100.0 / 3;
        QTest::newRow("done") << qint64(2048) << qint64(2048) << "2,048 (100.0%)" << 100.0;
        // A zero size counts as 100%.
        QTest::newRow("empty file") << qint64(0) << qint64(0) << "0 (100.0%)" << 100.0;
    }
    void progress()
    {
        QFETCH(qint64, position);
        QFETCH(qint64, size);
        QTEST(FormatTransferProgress(position, size), "text");
        QTEST(TransferPercent(position, size), "percent");
    }

    void kbs()
    {
        // The value is bytes per second divided by 1024 with one decimal: 1536 / 1024 = 1.5, and
        // 10 MiB gives 10240.0.
        QCOMPARE(FormatTransferKbs(1536), QStringLiteral("1.5"));
        QCOMPARE(FormatTransferKbs(0), QStringLiteral("0.0"));
        QCOMPARE(FormatTransferKbs(10 * 1024 * 1024), QStringLiteral("10240.0"));
    }

    // Complete entries count in full, queued and moving ones with their
    // position, the rest not at all.
    void progressStats()
    {
        TransferProgressStats stats;
        // The arguments are status, size, position and speed. Sizes sum to 1000 + 400 + 500 =
        // 1900, and positions to 250 + 100 + 500 = 850, since complete counts its full size. The
        // speed 2048 comes from the downloading entry.
        stats.Add(QStringLiteral("queued"), 1000, 250, 0);
        stats.Add(QStringLiteral("downloading"), 400, 100, 2048);
        stats.Add(QStringLiteral("complete"), 500, 0, 0);
        stats.Add(QStringLiteral("aborted"), 700, 300, 0);
        stats.Add(QStringLiteral("denied"), 900, 0, 0);
        QCOMPARE(stats.size, qint64(1900));
        QCOMPARE(stats.position, qint64(850));
        QCOMPARE(stats.bytesPerSecond, qint64(2048));
    }
};

QTEST_GUILESS_MAIN(TestTransferFormat)
#include "tst_transferformat.moc"
