#include <QBuffer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>

#include "net/AttributeMap.h"
#include "net/AttributeTranslationTable.h"
#include "net/FileInfo.h"
#include "net/FileInfoMap.h"
#include "net/FrameReader.h"
#include "net/MemStream.h"
#include "net/PayloadCompression.h"
#include "net/SharedFolderInfo.h"
#include "net/TCPAddress.h"
#include "net/UserStats.h"

namespace {

// One value under test: how to write it, and how to read it back and
// compare with what the reader should yield.
struct Codec {
    // Returns the stream's own success result, so a failing write fails the row before any bytes
    // are compared.
    std::function<bool(OutputStream&)> write;
    // True only when the read succeeds and the value matches what the row expects, so a wrong
    // decoding and a failed read both fail the row.
    std::function<bool(InputStream&)> readBack;
};

// Takes separate written and decoded values for types whose encoding loses information, as with
// text cut at an embedded nul.
template <typename T>
Codec codecOf(T written, T decoded)
{
    return {[written](OutputStream& s) { return s.Write(written); },
            [decoded](InputStream& s) {
                // Value-initialized, so a read that leaves it untouched still yields a defined
                // value to compare.
                T value{};
                return s.Read(value) && value == decoded;
            }};
}

template <typename T>
Codec codecOf(T value)
{
    // The common case where the value must survive the round trip unchanged.
    return codecOf(value, value);
}

using Reader = std::function<bool(InputStream&)>;

// Builds a Reader that reports only whether the read succeeds; the value itself is discarded,
// since malformed rows judge by the failure flag and read index.
template <typename T>
Reader readerOf()
{
    return [](InputStream& s) {
        T value{};
        return s.Read(value);
    };
}

QByteArray hex(const char* text)
{
    // Test data is written as hex digit strings, two digits per byte, in wire order.
    return QByteArray::fromHex(text);
}

QByteArray bytesOf(const MemStream& s)
{
    // Takes every written byte from the start of the buffer, independent of the read position.
    return QByteArray(s.GetBuffer(), s.GetBufferLength());
}

MemStream streamOf(const QByteArray& bytes)
{
    // A fresh stream whose read index stays at 0, so reads start at the first byte of the supplied
    // data.
    MemStream s;
    s.WriteBuffer(bytes.constData(), bytes.size());
    return s;
}

QByteArray le32(quint32 v)
{
    // Relies on MemStream's uint32 encoding; the "uint32" row checks that encoding against literal
    // bytes.
    MemStream s;
    s.Write(v);
    return bytesOf(s);
}

// uint32 length + bytes
QByteArray str(const QByteArray& bytes)
{
    // For example, str("ab") gives 02 00 00 00 followed by 61 62, six bytes in total.
    return le32(quint32(bytes.size())) + bytes;
}

// Attributes are taken by value and moved into the record so callers can pass a braced list.
FileInfo fileInfo(const std::string& name, quint64 size, const std::string& ext = {},
                  std::list<std::pair<qint32, qint32>> attributes = {})
{
    FileInfo f;
    f.name = name;
    f.size = size;
    f.attributes.extension = ext;
    f.attributes.attributes = std::move(attributes);
    return f;
}

// The encoding of fileInfo(name, size) without attributes.
QByteArray plainFileBytes(const QByteArray& name, quint64 size)
{
    // The size goes through MemStream as 8 bytes, the same width the "file info" row shows for
    // sizes above 32 bits.
    MemStream s;
    s.Write(size);
    // Code byte 01, name, 8-byte size, empty extension, zero attribute count; plainFileBytes("b",
    // 7) is 1 + 5 + 8 + 4 + 4 = 22 bytes.
    return hex("01") + str(name) + bytesOf(s) + str({}) + le32(0);
}

// A zlib stream of count zero bytes, made without holding them in memory.
QByteArray zerosCompressed(qint64 count)
{
    // Window bits 15 give a zlib-wrapped stream rather than raw deflate, and Z_RLE matches runs of
    // repeated bytes, which keeps output for a long run of zeros small.
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15, 9, Z_RLE);
    // One static 1 MiB block of zeros is fed repeatedly, so memory use does not depend on count.
    static const QByteArray chunk(1 << 20, '\0');
    QByteArray out;
    char area[1 << 16];
    qint64 left = count;
    int flush = Z_NO_FLUSH;
    do {
        const qint64 take = qMin<qint64>(left, chunk.size());
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.constData()));
        zs.avail_in = uInt(take);
        left -= take;
        // Only the final block is fed with Z_FINISH, which makes deflate write the stream trailer.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // Output is drained in 64 KiB pieces; a piece filled completely means deflate may hold
        // more, so the loop repeats until a piece comes back partly empty.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(area);
            zs.avail_out = sizeof area;
            deflate(&zs, flush);
            // Appends only the bytes deflate produced, the area size minus what it left unused.
            out.append(area, qsizetype(sizeof area - zs.avail_out));
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

QByteArray compressedWithZlib(const QByteArray& data)
{
    // Wraps the data in a stream so the shared payload compressor produces the bytes under test.
    MemStream body = streamOf(data);
    MemStream out;
    CompressPayload(body, out);
    return bytesOf(out);
}

}  // namespace

// Registering the metatypes lets QTest data columns hold Codec and Reader values and lets QFETCH
// retrieve them.
Q_DECLARE_METATYPE(Codec)
Q_DECLARE_METATYPE(Reader)

class TestMemStream : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    // Each `_data` slot fills the row table that its namesake then runs once per row.
    void encodings_data();
    void encodings();
    void malformedInput_data();
    void malformedInput();
    void stringTextDecoding_data();
    void stringTextDecoding();
    void embeddedNulCutsValueButConsumesLength();
    void stringAtLengthLimit();
    void failedContainerKeepsElementsRead();
    void repeatedKeys();
    void fileInfoCodeZeroIsEmptyEntry();
    void failureIsStickyAndShared();

    void copiesShareBuffer();
    void readBufferShortChangesNothing();
    void capacityGrowth_data();
    void capacityGrowth();
    void directWrites();

    void frameMessage();
    void obfuscation();
    void frameReader_data();
    void frameReader();
    void frameReaderFromDevice();

    void compressionRoundTrip_data();
    void compressionRoundTrip();
    void inflateRejects_data();
    void inflateRejects();
    void inflateStopsAtOutputBound();
    void zlibBombBeyond256MiB();

private:
    // A throwaway home directory, removed again when the test object is destroyed.
    QTemporaryDir m_home;
};

void TestMemStream::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Pointing HOME and the standard paths into test locations keeps any files the code under test
    // touches away from the real user profile.
    qputenv("HOME", m_home.path().toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
}

void TestMemStream::encodings_data()
{
    QTest::addColumn<Codec>("codec");
    QTest::addColumn<QByteArray>("bytes");

    // Negative integers appear in two's complement, lowest byte first.
    QTest::newRow("int32 negative") << codecOf(qint32(-2)) << hex("feffffff");
    QTest::newRow("uint32") << codecOf(quint32(0x01020304)) << hex("04030201");
    QTest::newRow("int64 negative") << codecOf(qint64(-3)) << hex("fdffffffffffffff");
    QTest::newRow("uint64") << codecOf(quint64(0x0102030405060708ULL)) << hex("0807060504030201");
    QTest::newRow("bool true") << codecOf(true) << hex("01");
    QTest::newRow("bool false") << codecOf(false) << hex("00");
    QTest::newRow("uint8") << codecOf(quint8(0xab)) << hex("ab");
    // Strings carry a 4-byte byte count and no terminator.
    QTest::newRow("string") << codecOf(std::string("abc")) << hex("03000000616263");
    QTest::newRow("empty string") << codecOf(std::string()) << hex("00000000");
    // A std::string is written byte for byte, without any text conversion.
    QTest::newRow("string bytes kept raw") << codecOf(std::string("\xe9")) << hex("01000000e9");
    QTest::newRow("text as utf-8") << codecOf(QStringLiteral("é")) << hex("02000000c3a9");
    // The writer stops the text at the embedded nul, so only "a" is written and the length field
    // is 1.
    QTest::newRow("text cut at nul") << codecOf(QStringLiteral("a\u0000b"), QStringLiteral("a")) << hex("0100000061");
    QTest::newRow("address pair") << codecOf(TCPAddress(0x7f000001, 2234)) << hex("0100007fba080000");
    QTest::newRow("list of int32") << codecOf(std::list<qint32>{3, 1})
                                   << hex("02000000"
                                          "03000000"
                                          "01000000");
    // Elements come out in set order, 2 before 9, not in the order given.
    QTest::newRow("set is ordered") << codecOf(std::set<quint32>{9, 2})
                                    << hex("02000000"
                                           "02000000"
                                           "09000000");
    QTest::newRow("map") << codecOf(std::map<qint32, std::string>{{7, "x"}})
                         << hex("01000000"
                                "07000000"
                                "01000000"
                                "78");

    UserStats stats;
    stats.speed = 1000;
    stats.uploads = 5;
    stats.files = 12;
    stats.folders = 3;
    // The uploads field takes 8 bytes, while speed, files and folders take 4 each.
    QTest::newRow("user stats") << codecOf(stats)
                                << hex("e8030000"
                                       "0500000000000000"
                                       "0c000000"
                                       "03000000");

    AttributeMap attributes;
    attributes.extension = "mp3";
    attributes.attributes = {{AttributeMap::kBitrate, 192}, {AttributeMap::kVariableBitrate, 1}};
    QTest::newRow("attribute map") << codecOf(attributes)
                                   << hex("03000000"
                                          "6d7033"
                                          "02000000"
                                          "00000000"
                                          "c0000000"
                                          "02000000"
                                          "01000000");

    // A size of 2^32 needs the upper half of the 8-byte size field.
    const FileInfo song = fileInfo("a.mp3", 0x100000000ULL, "mp3", {{0, 192}});
    QTest::newRow("file info") << codecOf(song)
                               << hex("01"
                                      "05000000"
                                      "612e6d7033"
                                      "0000000001000000"
                                      "03000000"
                                      "6d7033"
                                      "01000000"
                                      "00000000"
                                      "c0000000");
    QTest::newRow("file info without attributes") << codecOf(fileInfo("b", 7)) << plainFileBytes("b", 7);

    SharedFolderInfo folder;
    folder.files = {fileInfo("z", 1), fileInfo("a", 2)};
    // A hand-written Codec, because the readback compares only the file set, not the whole record.
    QTest::newRow("shared folder info") << Codec{[folder](OutputStream& s) { return s.Write(folder); },
                                                 [folder](InputStream& s) {
                                                     SharedFolderInfo got;
                                                     return s.Read(got) && got.files == folder.files;
                                                 }}
                                        << le32(2) + plainFileBytes("a", 2) + plainFileBytes("z", 1) + le32(0);

    FileInfoMap listing;
    listing.folders["\\home\\u\\Music"] = {fileInfo("b", 2), fileInfo("a", 1)};
    listing.folders["\\empty"] = {};
    QTest::newRow("file info map") << codecOf(listing)
                                   << le32(2) + str("\\empty") + le32(0) + str("\\home\\u\\Music") + le32(2) +
            plainFileBytes("a", 1) + plainFileBytes("b", 2);

    AttributeTranslationTable table;
    table.names = {{2, "vbr"}, {0, "bitrate"}};
    QTest::newRow("attribute translation table")
        << codecOf(table) << le32(2) + le32(0) + str("bitrate") + le32(2) + str("vbr");
}

void TestMemStream::encodings()
{
    QFETCH(Codec, codec);
    QFETCH(QByteArray, bytes);

    MemStream out;
    // Writing must succeed and produce exactly the row's bytes.
    QVERIFY(codec.write(out));
    QCOMPARE(bytesOf(out), bytes);

    MemStream in = streamOf(bytes);
    QVERIFY(codec.readBack(in));
    // The readback must leave no failure flag and no unread bytes, so the reader consumed the
    // whole encoding.
    QVERIFY(!in.ReadFailed());
    QCOMPARE(in.GetPendingReadLength(), 0);
}

void TestMemStream::malformedInput_data()
{
    QTest::addColumn<Reader>("reader");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("readIndexAfter");

    // A fixed-width read that lacks bytes consumes nothing and leaves the index at 0.
    QTest::newRow("int32 short") << readerOf<qint32>() << hex("010203") << qint64(0);
    QTest::newRow("int64 short") << readerOf<qint64>() << hex("01020304050607") << qint64(0);
    QTest::newRow("bool from nothing") << readerOf<bool>() << QByteArray() << qint64(0);
    // 131073 is one above the longest accepted string, so the read stops right after the length
    // field, at index 4.
    QTest::newRow("string length above limit") << readerOf<std::string>() << le32(131073) + "abc" << qint64(4);
    QTest::newRow("string length 0xffffffff") << readerOf<std::string>() << hex("ffffffff") + "abc" << qint64(4);
    QTest::newRow("string length beyond data") << readerOf<std::string>() << le32(10) + "abc" << qint64(4);
    QTest::newRow("text length beyond data") << readerOf<QString>() << le32(4) + "abc" << qint64(4);
    QTest::newRow("string length short") << readerOf<std::string>() << hex("0300") << qint64(0);
    // A count above the limit fails at once, before any element is read.
    QTest::newRow("list count above limit") << readerOf<std::list<quint8>>() << le32(131073) + "ab" << qint64(4);
    // Count 5 but two bytes: both elements are read before the third fails, leaving index 6.
    QTest::newRow("list count beyond data") << readerOf<std::list<quint8>>() << le32(5) + "ab" << qint64(6);
    // Unlike 131073, this count is not rejected right after the count field; both bytes are read
    // as elements before the next read fails at index 6.
    QTest::newRow("list negative count") << readerOf<std::list<quint8>>() << le32(0xffffffff) + "ab" << qint64(6);
    // The key 7 is read, then the value's length field is missing, so reading stops at 8.
    QTest::newRow("map value missing") << readerOf<std::map<qint32, std::string>>() << le32(1) + le32(7) << qint64(8);
    QTest::newRow("file info name missing") << readerOf<FileInfo>() << hex("01") << qint64(1);
    QTest::newRow("file info attributes missing")
        << readerOf<FileInfo>() << plainFileBytes("a", 1).chopped(4) << qint64(plainFileBytes("a", 1).size() - 4);
    QTest::newRow("file info map file count above limit")
        << readerOf<FileInfoMap>() << le32(1) + str("\\x") + le32(131073) << qint64(4 + 6 + 4);
    QTest::newRow("file info map folder count above limit") << readerOf<FileInfoMap>() << le32(131073) << qint64(4);
    QTest::newRow("file info map truncated file")
        << readerOf<FileInfoMap>() << le32(1) + str("\\x") + le32(1) + hex("0101") << qint64(4 + 6 + 4 + 1);
    QTest::newRow("translation table name missing")
        << readerOf<AttributeTranslationTable>() << le32(1) + le32(0) << qint64(8);
    // Speed takes the first four bytes, then the 8-byte uploads field has only one byte left.
    QTest::newRow("user stats short") << readerOf<UserStats>() << hex("e803000005") << qint64(4);
    QTest::newRow("shared folder without trailing field")
        << readerOf<SharedFolderInfo>() << le32(1) + plainFileBytes("a", 1)
        << qint64(4 + plainFileBytes("a", 1).size());
    // The broken file must fail the record even though four bytes follow.
    QTest::newRow("shared folder with broken file")
        << readerOf<SharedFolderInfo>() << le32(1) + hex("01") + le32(131073) + le32(0) << qint64(5 + 4);
}

void TestMemStream::malformedInput()
{
    QFETCH(Reader, reader);
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, readIndexAfter);

    MemStream in = streamOf(bytes);
    // The reader must report failure, set the stream's failure flag and stop at the row's index.
    QVERIFY(!reader(in));
    QVERIFY(in.ReadFailed());
    QCOMPARE(in.GetReadIndex(), readIndexAfter);
}

void TestMemStream::stringTextDecoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("latin-1 e acute") << hex("e9") << QStringLiteral("é");
    // Bytes forming valid UTF-8 decode as UTF-8; the other rows show that bytes which are not
    // valid UTF-8 as a whole decode one byte per Latin-1 character.
    QTest::newRow("utf-8 e acute") << hex("c3a9") << QStringLiteral("é");
    QTest::newRow("utf-8 outside BMP") << hex("f09f8eb5") << QStringLiteral("\U0001F3B5");
    // One invalid byte makes the whole string fall back, so even the valid c3 a9 pair becomes two
    // characters.
    QTest::newRow("utf-8 then stray byte") << hex("c3a9ff") << QStringLiteral("Ã©ÿ");
    // Overlong and surrogate forms count as invalid UTF-8 and take the Latin-1 path as well.
    QTest::newRow("overlong slash") << hex("c0af") << QStringLiteral("À¯");
    QTest::newRow("encoded surrogate") << hex("eda080") << QStringLiteral("í\u00a0\u0080");
    QTest::newRow("ascii") << QByteArray("plain") << QStringLiteral("plain");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestMemStream::stringTextDecoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    MemStream in = streamOf(str(bytes));
    QString got;
    QVERIFY(in.Read(got));
    QCOMPARE(got, text);
    // ToQString must decode exactly as reading a QString from the stream does.
    QCOMPARE(ToQString(bytes.toStdString()), text);
}

void TestMemStream::embeddedNulCutsValueButConsumesLength()
{
    // The length field covers all five bytes, including the nul.
    MemStream in = streamOf(str(QByteArray("ab\0cd", 5)) + le32(42));
    std::string value;
    QVERIFY(in.Read(value));
    // The value stops at the nul, yet the stream skips all five bytes, so the following integer is
    // 42.
    QCOMPARE(value, std::string("ab"));
    qint32 next = 0;
    QVERIFY(in.Read(next));
    QCOMPARE(next, 42);
}

void TestMemStream::stringAtLengthLimit()
{
    const QByteArray limit(131072, 'x');
    // Two strings, one of exactly 131072 bytes and one of 131073.
    MemStream in = streamOf(str(limit) + str(limit + 'x'));
    std::string value;
    QVERIFY(in.Read(value));
    QCOMPARE(value.size(), size_t(131072));
    // The second, one byte over, is rejected.
    QVERIFY(!in.Read(value));
}

void TestMemStream::failedContainerKeepsElementsRead()
{
    // A count of 3 but only two whole elements, then one stray byte.
    MemStream in = streamOf(le32(3) + le32(10) + le32(20) + hex("01"));
    std::list<qint32> values{99};
    QVERIFY(!in.Read(values));
    // The prior 99 is gone and the two elements read before the failure remain.
    QCOMPARE(values, (std::list<qint32>{10, 20}));
}

void TestMemStream::repeatedKeys()
{
    // Folders: the first occurrence wins.
    MemStream listingIn = streamOf(le32(2) + str("\\d") + le32(1) + plainFileBytes("first", 1) + str("\\d") + le32(1) +
                                   plainFileBytes("second", 2) + le32(2) + le32(5) + str("old") + le32(5) + str("new"));
    FileInfoMap listing;
    QVERIFY(listingIn.Read(listing));
    QCOMPARE(listing.folders.size(), size_t(1));
    // The second "\d" entry is consumed and dropped; only the first file set stays.
    QCOMPARE(listing.folders["\\d"], (std::set<FileInfo>{fileInfo("first", 1)}));

    // Attribute names: the last one wins.
    AttributeTranslationTable table;
    // Reading continues from the same stream after the listing, so the listing must have consumed
    // both folder entries.
    QVERIFY(listingIn.Read(table));
    QCOMPARE(table.names, (std::map<qint32, std::string>{{5, "new"}}));

    // Files equal under name and size collapse, whatever their attributes.
    MemStream filesIn;
    // Written as a list so the stream carries duplicates; reading into a set collapses them.
    filesIn.Write(std::list<FileInfo>{fileInfo("a", 1, "mp3", {{0, 128}}), fileInfo("a", 1), fileInfo("a", 2)});
    std::set<FileInfo> files;
    QVERIFY(filesIn.Read(files));
    QCOMPARE(files.size(), size_t(2));
    // The first-written "a" of size 1, with its mp3 extension, is the one kept.
    QCOMPARE(files.begin()->attributes.extension, std::string("mp3"));
}

void TestMemStream::fileInfoCodeZeroIsEmptyEntry()
{
    // A code byte 00 followed by an integer that is not part of the record.
    MemStream in = streamOf(hex("00") + le32(77));
    FileInfo file = fileInfo("stale", 9);
    QVERIFY(in.Read(file));
    // The pre-filled values are cleared, the read still succeeds and it consumes only the code
    // byte.
    QCOMPARE(file, FileInfo());
    QCOMPARE(in.GetReadIndex(), 1);
    qint32 next = 0;
    QVERIFY(in.Read(next));
    QCOMPARE(next, 77);
}

void TestMemStream::failureIsStickyAndShared()
{
    // A short server message: the first field fails, the later ones keep
    // their defaults instead of being read from the wrong offset.
    MemStream in = streamOf(le32(200000) + le32(5) + le32(6));
    // The copy shares the buffer, read position and failure flag with the original.
    MemStream handedOn = in;
    std::string name = "default";
    qint32 speed = -1;
    // 200000 exceeds the string limit, so this read fails after the 4-byte length.
    QVERIFY(!handedOn.Read(name));
    // Once failed, later reads fail without consuming anything, even though four readable bytes
    // follow.
    QVERIFY(!handedOn.Read(speed));
    QCOMPARE(name, std::string("default"));
    QCOMPARE(speed, -1);
    // The failure made through the copy shows on the original too.
    QVERIFY(in.ReadFailed());
    QCOMPARE(in.GetReadIndex(), 4);

    in.ClearReadFailure();
    // After the flag is cleared, reading resumes at index 4 and yields the next field.
    QVERIFY(in.Read(speed));
    QCOMPARE(speed, 5);

    // The remaining le32(6) announces six bytes that are not there, so the failure flag is set
    // again.
    in.Read(name);
    QVERIFY(in.ReadFailed());
    // Reset on one holder clears the shared state, so the copy sees no failure and no data.
    in.Reset();
    QVERIFY(!handedOn.ReadFailed());
    QCOMPARE(handedOn.GetPendingReadLength(), 0);
}

void TestMemStream::copiesShareBuffer()
{
    MemStream original;
    original.Write(quint32(1));
    original.Write(quint32(2));

    MemStream copy(original);
    // Both streams point at one buffer rather than separate copies.
    QCOMPARE(copy.GetBuffer(), original.GetBuffer());
    quint32 value = 0;
    QVERIFY(copy.Read(value));
    QCOMPARE(value, 1u);
    // The copy's read advanced the shared read index, so both have 4 bytes left.
    QCOMPARE(original.GetPendingReadLength(), 4);
    QCOMPARE(copy.GetPendingReadLength(), 4);

    MemStream assigned;
    assigned = copy;
    assigned.Write(quint32(3));
    // A write through the assigned stream extends the shared buffer to 12 bytes for the original
    // as well.
    QCOMPARE(original.GetBufferLength(), 12);

    // Growth reallocates the shared buffer for every holder.
    const QByteArray filler(1000, 'f');
    // 1000 more bytes push past the 256-byte initial capacity and force reallocation.
    assigned.WriteBuffer(filler.constData(), filler.size());
    QCOMPARE(original.GetBuffer(), assigned.GetBuffer());
    // The original's read index is still 4, so its next value is the second integer written.
    QVERIFY(original.Read(value));
    QCOMPARE(value, 2u);

    // The buffer outlives the stream it was created in.
    MemStream survivor;
    {
        MemStream scoped;
        scoped.Write(qint32(-9));
        // Assignment keeps the buffer alive after the stream that created it is destroyed.
        survivor = scoped;
    }
    qint32 signedValue = 0;
    QVERIFY(survivor.Read(signedValue));
    QCOMPARE(signedValue, -9);
}

void TestMemStream::readBufferShortChangesNothing()
{
    MemStream s = streamOf("abc");
    char dest[4] = {'x', 'x', 'x', 'x'};
    // A read longer than the data fails without moving the index or touching the destination.
    QVERIFY(!s.ReadBuffer(dest, 4));
    QCOMPARE(s.GetReadIndex(), 0);
    QCOMPARE(dest[0], 'x');
    // A negative length is rejected as well.
    QVERIFY(!s.ReadBuffer(dest, -1));
    QVERIFY(s.ReadBuffer(dest, 3));
    QCOMPARE(QByteArray(dest, 3), QByteArray("abc"));
}

void TestMemStream::capacityGrowth_data()
{
    QTest::addColumn<int>("written");
    QTest::addColumn<qint64>("capacity");

    // Capacity starts at 256 and doubles while it is not above the written length: 256 bytes gives
    // 512, and 5000 passes 512, 1024, 2048 and 4096 before reaching 8192.
    QTest::newRow("nothing") << 0 << qint64(256);
    QTest::newRow("one below initial") << 255 << qint64(256);
    QTest::newRow("exactly initial") << 256 << qint64(512);
    QTest::newRow("300 bytes") << 300 << qint64(512);
    QTest::newRow("several doublings") << 5000 << qint64(8192);
}

void TestMemStream::capacityGrowth()
{
    QFETCH(int, written);
    QFETCH(qint64, capacity);

    MemStream s;
    const QByteArray data(written, 'd');
    QVERIFY(s.WriteBuffer(data.constData(), data.size()));
    QCOMPARE(s.GetBufferSize(), capacity);
    QCOMPARE(bytesOf(s), data);
}

void TestMemStream::directWrites()
{
    MemStream s;
    s.Write(quint8(7));
    // Sets the capacity to exactly 1000, not to a power of two, and keeps the written byte.
    s.EnsureBufferCapacity(1000);
    QCOMPARE(s.GetBufferSize(), 1000);
    QCOMPARE(s.GetBuffer()[0], char(7));  // content carried over

    s.EnsureBufferCapacity(10);  // never shrinks
    QCOMPARE(s.GetBufferSize(), 1000);

    // The write pointer sits just past the byte already written, so "xyz" follows it.
    std::memcpy(s.GetWriteBuffer(), "xyz", 3);
    QVERIFY(s.AdvanceWriteIndex(3));
    QCOMPARE(bytesOf(s), QByteArray("\x07xyz"));
    // From index 4, 997 more would reach 1001, beyond the capacity of 1000, and is refused.
    QVERIFY(!s.AdvanceWriteIndex(997));
    QVERIFY(!s.AdvanceWriteIndex(-1));
    // 996 fills the buffer exactly to its capacity, which is allowed.
    QVERIFY(s.AdvanceWriteIndex(996));
    QCOMPARE(s.GetWriteIndex(), s.GetBufferSize());

    // Reset drops the contents but keeps the allocated capacity.
    s.Reset();
    QCOMPARE(s.GetBufferLength(), 0);
    QCOMPARE(s.GetBufferSize(), 1000);
}

void TestMemStream::frameMessage()
{
    MemStream message;
    message.Write(quint32(1));
    message.Write(std::string("me"));
    quint32 code = 0;
    // The read index is moved on purpose, because framing must still wrap the whole buffer.
    QVERIFY(message.Read(code));  // framing ignores the read position

    // The prefix is the body length: 4 code bytes + 4 length bytes + 2 characters = 10.
    const MemStream framed = FrameMessage(message);
    QCOMPARE(bytesOf(framed),
             hex("0a000000"
                 "01000000"
                 "02000000"
                 "6d65"));
}

void TestMemStream::frameReader_data()
{
    QTest::addColumn<quint32>("maxLength");
    QTest::addColumn<quint32>("minLength");
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<bool>("malformed");

    // a is a 12-byte frame with an 8-byte body; b is 8 bytes with a 4-byte body. Expected bodies
    // drop the 4-byte length.
    const QByteArray a = le32(8) + le32(1) + "abcd";
    const QByteArray b = le32(4) + le32(2);
    const quint32 server = kServerMaxFrameLength;
    const quint32 min = kServerMinFrameLength;

    QTest::newRow("two frames in one read")
        << server << min << QList<QByteArray>{a + b} << QList<QByteArray>{a.mid(4), b.mid(4)} << false;
    QList<QByteArray> bytewise;
    for (char c : QByteArray(a + b))
        bytewise << QByteArray(1, c);
    QTest::newRow("frames split byte by byte")
        << server << min << bytewise << QList<QByteArray>{a.mid(4), b.mid(4)} << false;
    QTest::newRow("frame split across two reads")
        << server << min << QList<QByteArray>{a.left(6), a.mid(6) + b.left(2), b.mid(2)}
        << QList<QByteArray>{a.mid(4), b.mid(4)} << false;
    QTest::newRow("incomplete body waits")
        << server << min << QList<QByteArray>{a.chopped(1)} << QList<QByteArray>{} << false;
    // A length of 3 is below the server minimum, so the stream is malformed; a comes out, but
    // nothing after the bad header does.
    QTest::newRow("length below 4") << server << min << QList<QByteArray>{a + le32(3) + "abc" + b}
                                    << QList<QByteArray>{a.mid(4)} << true;
    QTest::newRow("length above 64 MiB") << server << min << QList<QByteArray>{le32(kServerMaxFrameLength + 1) + "x"}
                                         << QList<QByteArray>{} << true;
    // Accepted, and only the bytes that arrived are held.
    QTest::newRow("length of exactly 64 MiB")
        << server << min << QList<QByteArray>{le32(kServerMaxFrameLength) + "xyz"} << QList<QByteArray>{} << false;
    // The peer limits use a minimum of 0, which is why an empty frame is valid in the last row.
    QTest::newRow("peer frame at 10 MiB bound")
        << kPeerMaxFrameLength << 0u << QList<QByteArray>{le32(kPeerMaxFrameLength)} << QList<QByteArray>{} << false;
    QTest::newRow("peer frame above 10 MiB")
        << kPeerMaxFrameLength << 0u << QList<QByteArray>{le32(kPeerMaxFrameLength + 1)} << QList<QByteArray>{} << true;
    QTest::newRow("empty peer frame") << kPeerMaxFrameLength << 0u << QList<QByteArray>{le32(0) + b}
                                      << QList<QByteArray>{QByteArray(), b.mid(4)} << false;
}

void TestMemStream::frameReader()
{
    QFETCH(quint32, maxLength);
    QFETCH(quint32, minLength);
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(bool, malformed);

    // All chunks are appended before any message is taken, so splits at any byte must reassemble
    // the same bodies.
    FrameReader reader(minLength, maxLength);
    for (const QByteArray& chunk : chunks)
        reader.Append(chunk.constData(), chunk.size());
    QCOMPARE(reader.IsMalformed(), malformed);

    QList<QByteArray> got;
    MemStream body;
    while (reader.NextMessage(body)) {
        // Each body is handed over ready for reading from its first byte.
        QCOMPARE(body.GetReadIndex(), 0);
        got << bytesOf(body);
    }
    QCOMPARE(got, bodies);
}

void TestMemStream::frameReaderFromDevice()
{
    // One complete 12-byte frame followed by the length of a second frame whose body has not
    // arrived.
    QByteArray wire = le32(8) + le32(1) + "abcd" + le32(4);
    QBuffer device(&wire);
    QVERIFY(device.open(QIODevice::ReadOnly));
    FrameReader reader(kServerMinFrameLength, kServerMaxFrameLength);
    // ReadFrom reports how many bytes it pulled from the device, here all 16.
    QCOMPARE(reader.ReadFrom(device), wire.size());

    MemStream body;
    QVERIFY(reader.NextMessage(body));
    QCOMPARE(bytesOf(body), le32(1) + "abcd");
    // The pending header alone does not make a message.
    QVERIFY(!reader.NextMessage(body));

    // The rest of the second frame arrives later.
    QByteArray more = le32(2);
    QBuffer second(&more);
    QVERIFY(second.open(QIODevice::ReadOnly));
    // The missing four body bytes complete the held second frame.
    QCOMPARE(reader.ReadFrom(second), 4);
    QVERIFY(reader.NextMessage(body));
    QCOMPARE(bytesOf(body), le32(2));
}

void TestMemStream::compressionRoundTrip_data()
{
    QTest::addColumn<bool>("large");
    QTest::addColumn<int>("files");

    QTest::newRow("compress2, empty listing") << false << 0;
    QTest::newRow("compress2, listing") << false << 2000;
    QTest::newRow("libdeflate, empty listing") << true << 0;
    QTest::newRow("libdeflate, listing") << true << 2000;
}

void TestMemStream::compressionRoundTrip()
{
    QFETCH(bool, large);
    QFETCH(int, files);

    FileInfoMap listing;
    for (int i = 0; i < files; ++i)
        listing.folders["\\music\\" + std::to_string(i % 40)].insert(
            fileInfo("track " + std::to_string(i) + ".mp3", quint64(i) * 4096, "mp3", {{0, 128 + i % 3}}));
    AttributeTranslationTable table;
    table.names[0] = "bitrate";

    MemStream body;
    body.Write(listing);
    body.Write(table);
    MemStream message;
    message.Write(quint32(5));
    // The message already holds the code 5, so the compressed payload goes after it.
    QVERIFY(large ? CompressLargePayload(body, message) : CompressPayload(body, message));

    // An RFC 1950 stream any zlib reader accepts.
    const QByteArray compressed = bytesOf(message).mid(4);
    // One byte beyond the expected size, so output longer than the body would show up in the
    // comparison below.
    QByteArray plain(body.GetBufferLength() + 1, '\0');
    uLongf plainLength = uLongf(plain.size());
    QCOMPARE(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLength,
                        reinterpret_cast<const Bytef*>(compressed.constData()), uLong(compressed.size())),
             Z_OK);
    QCOMPARE(plain.left(qsizetype(plainLength)), bytesOf(body));

    quint32 code = 0;
    QVERIFY(message.Read(code));
    QCOMPARE(code, 5u);
    MemStream inflated;
    // Inflates everything after the read index, here after the code, and consumes it.
    QVERIFY(InflatePendingPayload(message, inflated));
    QCOMPARE(message.GetPendingReadLength(), 0);
    QCOMPARE(inflated.GetReadIndex(), 0);
    FileInfoMap listingBack;
    AttributeTranslationTable tableBack;
    QVERIFY(inflated.Read(listingBack));
    QVERIFY(inflated.Read(tableBack));
    QVERIFY(listingBack == listing);
    QVERIFY(tableBack == table);
}

void TestMemStream::inflateRejects_data()
{
    QTest::addColumn<QByteArray>("data");

    // A valid compressed stream that each row damages in a different way.
    const QByteArray good = compressedWithZlib(QByteArray(5000, 'q') + "tail");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not zlib") << QByteArray("this is not a zlib stream");
    // Dropping the 2-byte zlib header leaves bare deflate data.
    QTest::newRow("raw deflate without header") << good.mid(2);
    // Cutting six bytes removes the 4-byte checksum and part of the compressed data.
    QTest::newRow("truncated") << good.chopped(6);
    QByteArray badChecksum = good;
    // Flipping bits in the last byte corrupts the trailing checksum.
    badChecksum[badChecksum.size() - 1] = char(badChecksum.back() ^ 0x55);
    QTest::newRow("bad checksum") << badChecksum;
    QTest::newRow("header only") << good.left(2);
}

void TestMemStream::inflateRejects()
{
    QFETCH(QByteArray, data);

    MemStream out;
    // Four bytes are already present so the test can confirm they are cleared on failure.
    out.Write(quint32(1));  // whatever out held is replaced
    QVERIFY(!InflatePayload(data.constData(), data.size(), out));
    QCOMPARE(out.GetBufferLength(), 0);
}

void TestMemStream::inflateStopsAtOutputBound()
{
    const QByteArray plain(100000, 'z');
    const QByteArray data = compressedWithZlib(plain);
    MemStream out;
    // The fourth argument bounds the inflated size; output exactly at the bound is accepted.
    QVERIFY(InflatePayload(data.constData(), data.size(), out, plain.size()));
    QCOMPARE(bytesOf(out), plain);
    // One byte less than the real size fails and leaves the output empty.
    QVERIFY(!InflatePayload(data.constData(), data.size(), out, plain.size() - 1));
    QCOMPARE(out.GetBufferLength(), 0);
}

void TestMemStream::zlibBombBeyond256MiB()
{
    // One byte over kMaxInflatedPayloadBytes, compressed into less than 1 MiB.
    const QByteArray bomb = zerosCompressed(kMaxInflatedPayloadBytes + 1);
    QVERIFY(bomb.size() < 1024 * 1024);
    MemStream message;
    message.Write(quint32(5));
    message.WriteBuffer(bomb.constData(), bomb.size());
    quint32 code = 0;
    // Reading the code first places the pending payload at the compressed bytes.
    QVERIFY(message.Read(code));
    MemStream out;
    // Inflation must fail and leave the output empty, rather than hold the whole decompressed
    // payload.
    QVERIFY(!InflatePendingPayload(message, out));
    QCOMPARE(out.GetBufferLength(), 0);
}

void TestMemStream::obfuscation()
{
    // A framed message: length 5, code 43, one byte 'A'.
    MemStream framed = streamOf(hex("050000002b00000041"));
    const MemStream scrambled = framed.Obfuscate(0x01020304);
    // The key, then each byte XORed with the key rotated once per 4 bytes.
    QCOMPARE(bytesOf(scrambled), hex("04030201") + hex("0d0604023b0c080461"));

    // The reader takes the length apart and descrambles the body from byte 4.
    MemStream body = streamOf(bytesOf(scrambled).mid(8));
    // The offset 4 makes the key rotation line up with the body's position after the length field.
    body.Deobfuscate(0x01020304, 4);
    QCOMPARE(bytesOf(body), hex("2b00000041"));

    // A second message with another key scrambles differently.
    QVERIFY(bytesOf(framed.Obfuscate(0x01020305)).mid(4) != bytesOf(scrambled).mid(4));
}

// Runs the test with a non-GUI application object, which is enough for streams, buffers and
// QBuffer devices.
QTEST_GUILESS_MAIN(TestMemStream)
#include "test_memstream.moc"
