/*
 * Checks MP3Scanner's header voting on hand-built frame streams, its search in 64 KiB chunks, its
 * failure and Quit behaviour, and its path from requests to signals on a worker thread. When the
 * lame encoder is on the PATH, it also checks real encoded files. Hand-made rows write bytes to a
 * temporary file and call ScanMP3 through ScanFile. Real-file rows encode a synthetic WAV with
 * lame and compare the scan with MeasureFrames, which walks the frame chain on its own. All slots
 * share one temporary directory that also serves as HOME, set in initTestCase before any other
 * slot runs.
 */
#include <QtTest>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <map>

#include "shares/MP3FrameTally.h"
#include "shares/MP3Scanner.h"

namespace {
// Values of the two-bit version field of a frame header; value 1 is reserved and FrameLength
// rejects it.
enum VersionBits { V25 = 0, V2 = 2, V1 = 3 };

// One Layer III frame header followed by silence that holds no sync pattern.
QByteArray Frame(int versionBits, int bitrateIndex, int rateIndex, int mode, int protection = 1, int padding = 40)
{
    // With padding 1 the header has exactly one byte after it and with 0 none; handMade uses both
    // to probe what the scanner needs past a header.
    QByteArray b(4 + padding, '\0');
    b[0] = char(0xFF);
    // Eleven sync bits, then the version, layer field 1 (Layer III) and the protection bit;
    // protection 0 gives the CRC-protected form used by the protection-majority row.
    b[1] = char(0xE0 | (versionBits << 3) | (1 << 1) | protection);
    // Bitrate index in the high nibble and sample-rate index below it, with the padding and
    // private bits left 0. Example: bitrateIndex 9 and rateIndex 2 give 0x98.
    b[2] = char((bitrateIndex << 4) | (rateIndex << 2));
    // Channel mode in the top two bits: 0 stereo, 1 joint stereo, 2 dual mono, 3 mono, as the
    // expected strings in handMade_data show. Mode extension and emphasis stay 0.
    b[3] = char(mode << 6);
    return b;
}

// Concatenates count identical frames; the default mode 1 is joint stereo, which most handMade
// rows expect.
QByteArray Frames(int count, int versionBits, int bitrateIndex, int rateIndex = 0, int mode = 1)
{
    QByteArray out;
    for (int n = 0; n < count; ++n)
        out += Frame(versionBits, bitrateIndex, rateIndex, mode);
    return out;
}

// Output slots for ScanMP3, preset to -1 or false so a test can tell whether a failed scan wrote
// to them.
struct Scan {
    bool ok = false;
    int version = -1;
    QString mode;
    int rate = -1;
    bool vbr = false;
    int bitrate = -1;
};

// Uses a fresh MP3Scanner for each file, so no state carries over between rows.
Scan ScanFile(const QString& path)
{
    MP3Scanner scanner;
    Scan s;
    s.ok = scanner.ScanMP3(path, s.version, s.mode, s.rate, s.vbr, s.bitrate);
    return s;
}

// ---- An independent reading of real files: walks the frame chain ----

struct Measured {
    // Number of audio frames in the chain, leaving out a leading Xing or Info frame.
    int frames = 0;
    // Mean of the per-frame header bitrates in kbit/s, or 0 when no frame was counted.
    double meanKbps = 0;
};

// Maps a Layer III bitrate index to kbit/s. mpeg1 selects the MPEG 1 table; otherwise the table
// shared by MPEG 2 and 2.5 is used. Indexes 0 and 15 map to 0, but FrameLength rejects them before
// this call.
int FrameBitrate(bool mpeg1, int index)
{
    static const int v1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int v2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    return mpeg1 ? v1[index] : v2[index];
}

// Length in bytes of the Layer III frame at p, or 0 when there is none.
int FrameLength(const QByteArray& b, qsizetype p, bool* mpeg1 = nullptr, int* kbps = nullptr)
{
    // The whole four-byte header must lie inside the buffer with all eleven sync bits set.
    if (p + 4 > b.size() || quint8(b[p]) != 0xFF || (quint8(b[p + 1]) & 0xE0) != 0xE0)
        return 0;
    const int vb = (quint8(b[p + 1]) >> 3) & 3, layer = (quint8(b[p + 1]) >> 1) & 3;
    const int bi = quint8(b[p + 2]) >> 4, ri = (quint8(b[p + 2]) >> 2) & 3, pad = (quint8(b[p + 2]) >> 1) & 1;
    // Rejects the reserved version, any layer other than III, bitrate indexes 0 and 15, and the
    // reserved rate index, so most stray sync patterns fail here.
    if (vb == 1 || layer != 1 || bi == 0 || bi == 15 || ri == 3)
        return 0;
    // Sample rates in Hz, indexed by version bits and then rate index; row 1 is the reserved
    // version and the check above never lets it be reached.
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool one = vb == 3;
    const int k = FrameBitrate(one, bi);
    if (mpeg1)
        *mpeg1 = one;
    if (kbps)
        *kbps = k;
    // Layer III length is 144000 * kbps / Hz for MPEG 1 and half that factor for MPEG 2 and 2.5,
    // plus the padding slot. Example: 128 kbit/s at 44100 Hz without padding gives 18432000 /
    // 44100 = 417 bytes after integer division.
    return (one ? 144000 : 72000) * k / rates[vb][ri] + pad;
}

Measured MeasureFrames(const QByteArray& b)
{
    qsizetype p = 0;
    // Skips an ID3v2 tag: ten header bytes plus a size stored as four 7-bit bytes. Example: size
    // bytes 00 00 04 00 give 4 << 7 = 512, so the search starts at 522.
    if (b.startsWith("ID3") && b.size() > 10)
        p = 10 +
            ((qsizetype(b[6] & 0x7F) << 21) | (qsizetype(b[7] & 0x7F) << 14) | (qsizetype(b[8] & 0x7F) << 7) |
             qsizetype(b[9] & 0x7F));
    // The first frame is one whose successor is where its length says.
    while (p < b.size()) {
        // Needing a valid successor at p + len stops a lone 0xFF pair, such as one inside a cover
        // picture, from being taken as the start. If no such pair exists, p reaches the end and
        // the loop below counts nothing.
        const int len = FrameLength(b, p);
        if (len > 0 && FrameLength(b, p + len) > 0)
            break;
        ++p;
    }
    Measured m;
    long long sum = 0;
    bool first = true;
    // Follows frame lengths from frame to frame. It stops at the first position that is not a
    // valid header or whose frame would run past the buffer, such as a trailing tag or a cut-off
    // last frame.
    for (;;) {
        bool mpeg1 = false;
        int kbps = 0;
        const int len = FrameLength(b, p, &mpeg1, &kbps);
        if (len == 0 || p + len > b.size())
            break;
        const int mode = quint8(b[p + 3]) >> 6;
        // Side-information size, which sets where an Xing or Info tag would start: 32 bytes for
        // MPEG 1 non-mono, 17 for MPEG 1 mono or MPEG 2 non-mono, and 9 for MPEG 2 mono.
        const int side = mpeg1 ? (mode == 3 ? 17 : 32) : (mode == 3 ? 9 : 17);
        const QByteArray tag = b.mid(p + 4 + side, 4);
        // The encoder's information frame carries no audio.
        if (!(first && (tag == "Xing" || tag == "Info"))) {
            ++m.frames;
            sum += kbps;
        }
        // Only the first frame after the sync search may be the information frame.
        first = false;
        p += len;
    }
    // Divides in double so that the mean keeps its fraction for the 1 kbit/s tolerance in
    // realFiles.
    m.meanKbps = m.frames ? double(sum) / m.frames : 0;
    return m;
}

// ---- Test audio ----

void PutLE(QByteArray& b, quint32 v, int bytes)
{
    // Appends the low bytes of v, least significant first, as WAV fields are little-endian.
    for (int n = 0; n < bytes; ++n)
        b.append(char((v >> (8 * n)) & 0xFF));
}

// About 3 s of 16-bit PCM: a sweep, noise, a steady tone and silence, so that
// a VBR encoder meets both easy and hard passages. Channels differ.
QByteArray ToneWav(int rate, int channels)
{
    QByteArray pcm;
    // Fixed seed, so every run encodes the same samples.
    quint32 noise = 12345;
    // Three seconds of sample frames, each holding one interleaved sample per channel.
    const int total = rate * 3;
    for (int n = 0; n < total; ++n) {
        const double t = double(n) / rate;
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            if (t < 1.2) {
                // The frequency grows with t, so the sweep rises; channel 1 runs at 1.5 times
                // channel 0's frequency, which makes the channels differ.
                const double f = 220.0 * (1 + c * 0.5) * (1 + 6 * t);
                v = 0.4 * std::sin(2 * M_PI * f * t);
            } else if (t < 2.0) {
                // Linear congruential step. Bits 8 to 23 are scaled to about -1..1 and then to a
                // quarter of full scale.
                noise = noise * 1103515245u + 12345u;
                v = 0.25 * (double((noise >> 8) & 0xFFFF) / 32768.0 - 1.0);
            } else if (t < 2.6) {
                // Steady tone at 440 Hz on channel 0 and 550 Hz on channel 1. After 2.6 s no
                // branch runs and v stays 0, which gives the silence.
                v = 0.3 * std::sin(2 * M_PI * (440.0 + 110 * c) * t);
            }
            // Every amplitude above stays below 0.5, so v * 32767 fits in qint16. The value is
            // masked to 16 bits and stored little-endian.
            PutLE(pcm, quint32(qint16(v * 32767)) & 0xFFFF, 2);
        }
    }
    QByteArray wav("RIFF");
    // The RIFF size counts everything after its own field: 36 header bytes plus the data. Example:
    // 44100 Hz stereo gives 44100 * 3 * 4 = 529200 data bytes and a RIFF size of 529236.
    PutLE(wav, quint32(36 + pcm.size()), 4);
    wav += "WAVEfmt ";
    // A 16-byte fmt chunk follows: format 1 (PCM), channel count, sample rate, byte rate, block
    // align and 16 bits per sample.
    PutLE(wav, 16, 4);
    PutLE(wav, 1, 2);
    PutLE(wav, quint32(channels), 2);
    PutLE(wav, quint32(rate), 4);
    // Byte rate and block align for 16-bit samples; for example, 44100 Hz stereo gives 176400
    // bytes per second and 4 bytes per block.
    PutLE(wav, quint32(rate * channels * 2), 4);
    PutLE(wav, quint32(channels * 2), 2);
    PutLE(wav, 16, 2);
    wav += "data";
    PutLE(wav, quint32(pcm.size()), 4);
    return wav + pcm;
}

// A small cover picture whose body holds byte pairs that look like frame
// headers of another kind, as real pictures do.
QByteArray CoverPng()
{
    // Only the eight signature bytes are PNG; the rest is filler, and realFiles expects lame to
    // copy it unchanged into the tag.
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    // 37 is odd, so (n * 37) & 0xFF goes through all 256 values within the 600 bytes, including
    // 0xFF.
    for (int n = 0; n < 600; ++n)
        png.append(char((n * 37) & 0xFF));
    for (int n = 0; n < 12; ++n)
        png += QByteArray::fromHex("fff39400");  // MPEG 2.5-like, mono
    return png;
}

// Overwrites path with bytes; returns false if the open fails or the write is short.
bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
}  // namespace

// Test object for QtTest. m_dir lives for the whole run and every slot writes its own file names
// into it.
class TestMP3Scanner : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Path of lame, left empty when it is not found, which makes realFiles skip.
    QString m_lame;

    QString Path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    // Test mode and a HOME inside m_dir send per-user locations into the temporary directory for
    // this run.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        qputenv("HOME", QFile::encodeName(m_dir.path()));
        m_lame = QStandardPaths::findExecutable(QStringLiteral("lame"));
    }

    void handMade_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("vbr");
        QTest::addColumn<int>("bitrate");

        const QString joint = QStringLiteral("joint stereo");
        // Index 9 is 128 kbit/s and 14 is 320 kbit/s in MPEG 1 Layer III.
        QTest::newRow("99 % at one bitrate is CBR")
            << Frames(99, V1, 9) + Frames(1, V1, 14) << true << 1 << joint << 0 << false << 128;
        // The reported VBR bitrate is the integer mean: (98 * 128 + 2 * 320) / 100 = 13184 / 100 =
        // 131.
        QTest::newRow("98 % at one bitrate is VBR with the mean")
            << Frames(98, V1, 9) + Frames(2, V1, 14) << true << 1 << joint << 0 << true << (98 * 128 + 2 * 320) / 100;
        // Version bits 2 with bitrate index 8 give 64 kbit/s from the MPEG 2 table, together with
        // rate index 1 and mode 3 (mono).
        QTest::newRow("MPEG 2 table") << Frames(10, V2, 8, 1, 3) << true << 2 << QStringLiteral("mono") << 1 << false
                                      << 64;
        // Five frames of each version tie, and the expected result takes MPEG 2 with its 64 kbit/s
        // rather than MPEG 1's 128.
        QTest::newRow("MPEG 2 wins a tie with MPEG 1")
            << Frames(5, V1, 9) + Frames(5, V2, 8) << true << 2 << joint << 0 << false << 64;
        // MPEG 2.5 frames alone give no result. The next two rows show the scan failing when 2.5
        // ties the leading version, and 2.5 being passed over when it has one frame fewer.
        QTest::newRow("only MPEG 2.5") << Frames(20, V25, 4, 2, 3) << false << -1 << QString() << -1 << false << -1;
        QTest::newRow("MPEG 2.5 tie with the winner fails")
            << Frames(5, V1, 9) + Frames(5, V25, 9) << false << -1 << QString() << -1 << false << -1;
        QTest::newRow("MPEG 2.5 one vote short")
            << Frames(5, V1, 9) + Frames(4, V25, 9) << true << 1 << joint << 0 << false << 128;
        // Frames with bitrate index 0 or 15 still count toward version, mode and rate, here 15
        // stereo votes. The bitrate comes only from the three index-9 frames.
        QTest::newRow("bitrate index 0 and 15 vote but are not frames")
            << Frames(6, V1, 0, 0, 0) + Frames(6, V1, 15, 0, 0) + Frames(3, V1, 9, 0, 0) << true << 1
            << QStringLiteral("stereo") << 0 << false << 128;
        // Stereo wins the mode vote through the six index-0 frames, but the only valid frames are
        // joint stereo. No frame has all the winning properties, so the scan fails.
        QTest::newRow("no frame with the majority properties")
            << Frames(6, V1, 0, 0, 0) + Frames(3, V1, 9, 0, 1) << false << -1 << QString() << -1 << false << -1;
        QTest::newRow("rate index 2 wins ties")
            << Frames(4, V1, 9, 0) + Frames(4, V1, 9, 2) << true << 1 << joint << 2 << false << 128;
        QTest::newRow("mono wins a channel-mode tie") << Frames(4, V1, 9, 0, 2) + Frames(4, V1, 9, 0, 3) << true << 1
                                                      << QStringLiteral("mono") << 0 << false << 128;
        QTest::newRow("dual mono over stereo") << Frames(3, V1, 9, 0, 0) + Frames(4, V1, 9, 0, 2) << true << 1
                                               << QStringLiteral("dual mono") << 0 << false << 128;
        // Four CRC-protected 320 kbit/s frames outvote three unprotected 128 kbit/s ones, so the
        // bitrate follows the protection-bit majority.
        QTest::newRow("protection majority selects the frames") << Frames(3, V1, 9) + [] {
            QByteArray b;
            for (int n = 0; n < 4; ++n)
                b += Frame(V1, 14, 0, 1, 0);
            return b;
        }() << true << 1 << joint << 0 << false << 320;
        // With one trailing byte the header is found; in the next row, with none, it is not, so
        // the scanner needs at least one byte past a header.
        QTest::newRow("header with one byte after it")
            << Frame(V1, 9, 0, 1, 1, 1) << true << 1 << joint << 0 << false << 128;
        QTest::newRow("header at the very end is not seen")
            << Frame(V1, 9, 0, 1, 1, 0) << false << -1 << QString() << -1 << false << -1;
        QTest::newRow("not Layer III") << QByteArray::fromHex("fffd900000fffd900000") << false << -1 << QString() << -1
                                       << false << -1;
        QTest::newRow("empty file") << QByteArray() << false << -1 << QString() << -1 << false << -1;
    }

    void handMade()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        const QString path = Path(QStringLiteral("hand.mp3"));
        QVERIFY(WriteFile(path, bytes));
        const Scan s = ScanFile(path);
        QCOMPARE(s.ok, ok);
        if (!ok) {
            // A failed scan leaves the outputs alone.
            QCOMPARE(s.version, -1);
            QCOMPARE(s.bitrate, -1);
            return;
        }
        QTEST(s.version, "version");
        QTEST(s.mode, "mode");
        QTEST(s.rate, "rate");
        QTEST(s.vbr, "vbr");
        QTEST(s.bitrate, "bitrate");
    }

    // Headers are looked for inside each 64 KiB chunk only.
    void chunkBoundary_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("seen");
        // The header is four bytes long. At 65531 it ends at 65534 and its spare byte is still
        // inside the first 65536-byte chunk. At 65532 the spare byte falls in the next chunk, so
        // the header is missed, which matches the one-byte rule in handMade.
        QTest::newRow("header ends one byte before the chunk end") << 65531 << true;
        QTest::newRow("header's spare byte past the chunk end") << 65532 << false;
        QTest::newRow("header split across the chunk boundary") << 65534 << false;
        QTest::newRow("header at the start of the next chunk") << 65536 << true;
    }

    void chunkBoundary()
    {
        QFETCH(int, offset);
        QFETCH(bool, seen);
        QByteArray bytes(offset, '\0');
        // Bitrate index 11 is 192 kbit/s in MPEG 1, with rate index 1, mono and no trailing bytes;
        // the 200 zeros added next give the header its spare byte.
        bytes += Frame(V1, 11, 1, 3, 1, 0);
        bytes += QByteArray(200, '\0');
        const QString path = Path(QStringLiteral("boundary.mp3"));
        QVERIFY(WriteFile(path, bytes));
        const Scan s = ScanFile(path);
        QCOMPARE(s.ok, seen);
        if (seen) {
            QCOMPARE(s.bitrate, 192);
            QCOMPARE(s.rate, 1);
        }
    }

    // A missing file fails. A file that scanned fine then fails on the same scanner once Quit has
    // been called.
    void unreadableOrQuit()
    {
        QVERIFY(!ScanFile(Path(QStringLiteral("missing.mp3"))).ok);
        const QString path = Path(QStringLiteral("good.mp3"));
        QVERIFY(WriteFile(path, Frames(10, V1, 9)));
        MP3Scanner scanner;
        Scan s;
        QVERIFY(scanner.ScanMP3(path, s.version, s.mode, s.rate, s.vbr, s.bitrate));
        scanner.Quit();
        QVERIFY(!scanner.ScanMP3(path, s.version, s.mode, s.rate, s.vbr, s.bitrate));
    }

    // Requests in, one queued call each or through the scanner's list, and
    // results out through queued signals, served in order on the scanner's
    // own thread; a failed scan reports nothing.
    void onItsOwnThread_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::newRow("queued calls") << false;
        QTest::newRow("the list") << true;
    }

    void onItsOwnThread()
    {
        QFETCH(bool, listed);
        const QString good = Path(QStringLiteral("thread_good.mp3"));
        const QString other = Path(QStringLiteral("thread_other.mp3"));
        const QString bad = Path(QStringLiteral("thread_bad.mp3"));
        QVERIFY(WriteFile(good, Frames(12, V2, 10, 2, 0)));
        QVERIFY(WriteFile(other, Frames(10, V1, 9)));
        QVERIFY(WriteFile(bad, QByteArray("not audio at all")));

        QThread thread;
        // Heap-allocated so it can move to the worker thread; the guard deletes it only after the
        // thread has been joined.
        auto* scanner = new MP3Scanner;
        scanner->moveToThread(&thread);
        thread.start();
        // Runs on every exit, including a failed QCOMPARE: it calls Quit, stops the thread's event
        // loop and waits for the thread before deleting the scanner.
        const auto stop = qScopeGuard([&] {
            scanner->Quit();
            thread.quit();
            thread.wait();
            delete scanner;
        });
        QSignalSpy spy(scanner, &MP3Scanner::MP3Scanned);
        // The non-audio file is requested first, so exactly two signals, in request order, show
        // that a failed scan emits nothing and does not block the later ones.
        for (const QString& path : {bad, good, other}) {
            if (listed)
                scanner->Enqueue(path);
            else
                QMetaObject::invokeMethod(scanner, "OnMP3ScanRequired", Qt::QueuedConnection, Q_ARG(QString, path));
        }
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
        const QList<QVariant> args = spy.takeFirst();
        QCOMPARE(args.at(0).toString(), good);
        // Signal arguments are path, version, mode, rate index, VBR flag and bitrate. Twelve MPEG
        // 2 stereo frames at rate index 2 with bitrate index 10 give 96 kbit/s.
        QCOMPARE(args.at(1).toInt(), 2);
        QCOMPARE(args.at(2).toString(), QStringLiteral("stereo"));
        QCOMPARE(args.at(3).toInt(), 2);
        QCOMPARE(args.at(4).toBool(), false);
        QCOMPARE(args.at(5).toInt(), 96);
        QCOMPARE(spy.takeFirst().at(0).toString(), other);
    }

    void realFiles_data()
    {
        QTest::addColumn<QStringList>("lameArgs");
        QTest::addColumn<int>("wavRate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("withPicture");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("vbr");
        QTest::addColumn<int>("bitrate");  // CBR only

        // Splits a lame command line on single spaces; no argument in these rows contains a space.
        const auto args = [](const char* s) { return QString::fromLatin1(s).split(QLatin1Char(' ')); };
        const QString stereo = QStringLiteral("stereo"), joint = QStringLiteral("joint stereo"),
                      dual = QStringLiteral("dual mono"), mono = QStringLiteral("mono");
        // The rate column is the sample-rate index: 0, 1 and 2 stand for 44.1, 48 and 32 kHz in
        // MPEG 1, and for 22.05, 24 and 16 kHz in MPEG 2.
        QTest::newRow("MPEG-1 CBR 128 stereo 44.1 kHz") << args("-b 128 --cbr -m s --resample 44.1") << 44100 << 2
                                                        << false << true << 1 << stereo << 0 << false << 128;
        QTest::newRow("MPEG-1 CBR 320 joint stereo 44.1 kHz") << args("-b 320 --cbr -m j --resample 44.1") << 44100 << 2
                                                              << false << true << 1 << joint << 0 << false << 320;
        QTest::newRow("MPEG-1 CBR 192 dual channel 48 kHz")
            << args("-b 192 --cbr -m d --resample 48") << 48000 << 2 << false << true << 1 << dual << 1 << false << 192;
        QTest::newRow("MPEG-1 CBR 96 mono 32 kHz")
            << args("-b 96 --cbr -m m --resample 32") << 32000 << 1 << false << true << 1 << mono << 2 << false << 96;
        // VBR rows carry bitrate 0 because realFiles compares their bitrate with the mean from
        // MeasureFrames instead.
        QTest::newRow("MPEG-1 VBR joint stereo 44.1 kHz")
            << args("-V 2 -m j --resample 44.1") << 44100 << 2 << false << true << 1 << joint << 0 << true << 0;
        QTest::newRow("MPEG-2 CBR 64 mono 22.05 kHz") << args("-b 64 --cbr -m m --resample 22.05") << 22050 << 1
                                                      << false << true << 2 << mono << 0 << false << 64;
        QTest::newRow("MPEG-2 CBR 48 joint stereo 24 kHz")
            << args("-b 48 --cbr -m j --resample 24") << 24000 << 2 << false << true << 2 << joint << 1 << false << 48;
        QTest::newRow("MPEG-2 VBR stereo 16 kHz")
            << args("-V 4 -m s --resample 16") << 16000 << 2 << false << true << 2 << stereo << 2 << true << 0;
        QTest::newRow("ID3v2 tag with a picture, CBR 128 joint stereo")
            << args("-b 128 --cbr -m j --resample 44.1 --add-id3v2 --pad-id3v2-size 512 --tt Tone --ta Artist") << 44100
            << 2 << true << true << 1 << joint << 0 << false << 128;
        // An 8 kHz output is MPEG 2.5, which the scanner is expected to refuse.
        QTest::newRow("MPEG-2.5 CBR 32 mono 8 kHz is refused") << args("-b 32 --cbr -m m --resample 8") << 8000 << 1
                                                               << false << false << 0 << QString() << 0 << false << 0;
    }

    void realFiles()
    {
        // Only the real-file rows depend on the external encoder.
        if (m_lame.isEmpty())
            QSKIP("lame is not installed");
        QFETCH(QStringList, lameArgs);
        QFETCH(int, wavRate);
        QFETCH(int, channels);
        QFETCH(bool, withPicture);
        QFETCH(bool, ok);

        const QString wav = Path(QStringLiteral("in.wav")), mp3 = Path(QStringLiteral("out.mp3"));
        // Removes the previous row's output so that a failed encode cannot leave old data to be
        // scanned.
        QFile::remove(mp3);
        QVERIFY(WriteFile(wav, ToneWav(wavRate, channels)));
        QStringList arguments = {QStringLiteral("--quiet"), QStringLiteral("--noreplaygain")};
        arguments += lameArgs;
        if (withPicture) {
            const QString png = Path(QStringLiteral("cover.png"));
            QVERIFY(WriteFile(png, CoverPng()));
            // --ti embeds the file as a picture in the ID3v2 tag.
            arguments << QStringLiteral("--ti") << png;
        }
        arguments << wav << mp3;
        QProcess lame;
        lame.start(m_lame, arguments);
        QVERIFY(lame.waitForFinished(60000));
        // If lame fails, its stderr becomes the failure message.
        QVERIFY2(lame.exitCode() == 0, lame.readAllStandardError().constData());

        QFile f(mp3);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        if (withPicture)
            QVERIFY(bytes.startsWith("ID3") && bytes.contains(CoverPng()));
        const Measured measured = MeasureFrames(bytes);
        // More than 20 frames shows that MeasureFrames locked onto the real frame chain rather
        // than stopping early.
        QVERIFY(measured.frames > 20);

        const Scan s = ScanFile(mp3);
        QCOMPARE(s.ok, ok);
        if (!ok)
            return;
        QTEST(s.version, "version");
        QTEST(s.mode, "mode");
        QTEST(s.rate, "rate");
        QTEST(s.vbr, "vbr");
        if (s.vbr)
            qInfo("VBR: scanned %d kbit/s, measured mean %.2f kbit/s over %d frames", s.bitrate, measured.meanKbps,
                  measured.frames);
        // A VBR scan must report a bitrate within 1 kbit/s of the mean that MeasureFrames takes
        // over every audio frame, the information frame left out.
        if (s.vbr)
            QVERIFY2(std::abs(s.bitrate - measured.meanKbps) <= 1.0,
                     qPrintable(QStringLiteral("scanned %1, measured mean %2").arg(s.bitrate).arg(measured.meanKbps)));
        else
            QTEST(s.bitrate, "bitrate");
    }
};

QTEST_GUILESS_MAIN(TestMP3Scanner)
#include "tst_mp3scanner.moc"
