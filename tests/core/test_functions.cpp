/*
 * Table-driven QtTest cases pin down the behaviour of the string, path and bit helpers from
 * core/Functions.h. Every _data slot declares columns and adds named rows, and its paired slot
 * QFETCHes one row and compares the helper's result with the expected column; QtTest runs the pair
 * once per row. Helpers that take std::string get their input through toStdString, and their
 * results are turned back into QString so QCOMPARE can print readable differences.
 * QTEST_GUILESS_MAIN runs the cases without a GUI application.
 */
#include <QtTest>

#include "core/Functions.h"

class TestFunctions : public QObject {
    Q_OBJECT
private slots:
    void commafyNumber_data();
    void commafyNumber();
    void formatSeconds_data();
    void formatSeconds();
    void escapeHtml_data();
    void escapeHtml();
    void convertLinks_data();
    void convertLinks();
    void reversePathname_data();
    void reversePathname();
    void absoluteFileName_data();
    void absoluteFileName();
    void pathParts_data();
    void pathParts();
    void fileExtension_data();
    void fileExtension();
    void stringReplace_data();
    void stringReplace();
    void findFirstOf_data();
    void findFirstOf();
    void getBit_data();
    void getBit();
};

void TestFunctions::commafyNumber_data()
{
    QTest::addColumn<qlonglong>("n");
    QTest::addColumn<QString>("expected");
    // Digits are grouped in threes from the right, so 1234567 splits into 1, 234 and 567.
    QTest::newRow("millions") << 1234567LL << "1,234,567";
    QTest::newRow("three digits") << 999LL << "999";
    QTest::newRow("one thousand") << 1000LL << "1,000";
    QTest::newRow("one digit") << 7LL << "7";
    QTest::newRow("six digits") << 100000LL << "100,000";
    // Zero and negative numbers are expected to give an empty string, not "0" or a signed form.
    QTest::newRow("zero") << 0LL << "";
    QTest::newRow("negative") << -1234LL << "";
    // The largest qlonglong has 19 digits, which makes seven groups, so grouping must work at the
    // top of the range.
    QTest::newRow("largest") << 9223372036854775807LL << "9,223,372,036,854,775,807";
}

void TestFunctions::commafyNumber()
{
    QFETCH(qlonglong, n);
    QFETCH(QString, expected);
    QCOMPARE(CommafyNumber(n), expected);
}

void TestFunctions::formatSeconds_data()
{
    QTest::addColumn<qlonglong>("s");
    QTest::addColumn<QString>("expected");
    // Minutes and seconds always appear, even as 0m. Larger units appear only once the value
    // reaches them, and every smaller unit is then written, so 86400 gives 1d0h0m0s.
    QTest::newRow("zero") << 0LL << "0m0s";
    QTest::newRow("under a minute") << 59LL << "0m59s";
    // 3725 is 1*3600 + 2*60 + 5, hence 1h2m5s.
    QTest::newRow("hours") << 3725LL << "1h2m5s";
    QTest::newRow("one day") << 86400LL << "1d0h0m0s";
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit.
    QTest::newRow("day hour minute second") << 90061LL << "1d1h1m1s";
    QTest::newRow("exact hour") << 3600LL << "1h0m0s";
    // Days are the largest unit: 864059 seconds stays 10d with zero hours and minutes.
    QTest::newRow("many days") << 10LL * 86400 + 59 << "10d0h0m59s";
}

void TestFunctions::formatSeconds()
{
    QFETCH(qlonglong, s);
    QFETCH(QString, expected);
    // The helper takes a long, so the qlonglong column is narrowed; every row fits in 32 bits.
    QCOMPARE(FormatSeconds(static_cast<long>(s)), expected);
}

void TestFunctions::escapeHtml_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("tags") << "<b>x</b>"
                          << "&lt;b&gt;x&lt;/b&gt;";
    // The ampersand goes first, so the inserted entities are not escaped twice.
    QTest::newRow("ampersand before lt") << "a & <"
                                         << "a &amp; &lt;";
    // An existing entity is escaped again, so the input is treated as raw text.
    QTest::newRow("existing entity") << "&lt;"
                                     << "&amp;lt;";
    // Only &, < and > are replaced; double and single quotes pass through unchanged.
    QTest::newRow("quotes stay") << "\"'"
                                 << "\"'";
    QTest::newRow("empty") << ""
                           << "";
}

void TestFunctions::escapeHtml()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(EscapeHTML(text), expected);
}

void TestFunctions::convertLinks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain link") << "see http://example.org/a?b=1 now"
                                << "see <a href=\"http://example.org/a?b=1\">http://example.org/a?b=1</a> now";
    // A final period stays outside the anchor, so a URL that ends a sentence keeps the full stop
    // as text.
    QTest::newRow("trailing period excluded") << "at https://x.org/p."
                                              << "at <a href=\"https://x.org/p\">https://x.org/p</a>.";
    QTest::newRow("two links") << "http://a.b http://c.d"
                               << "<a href=\"http://a.b\">http://a.b</a> <a href=\"http://c.d\">http://c.d</a>";
    // The scheme match is case sensitive and covers only http and https.
    QTest::newRow("upper case scheme is not a link") << "HTTP://x.org"
                                                     << "HTTP://x.org";
    QTest::newRow("ftp is not a link") << "ftp://x.org"
                                       << "ftp://x.org";
    // The scheme must start at a word boundary; a letter right before it prevents conversion.
    QTest::newRow("no word boundary") << "xhttp://x.org"
                                      << "xhttp://x.org";
}

void TestFunctions::convertLinks()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(ConvertLinks(text), expected);
}

void TestFunctions::reversePathname_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    // Both separators split the path, empty parts are dropped, and the parts are joined in reverse
    // with forward slashes, so the drive C: ends up last.
    QTest::newRow("backslashes") << "C:\\music\\album\\song.mp3"
                                 << "song.mp3/album/music/C:";
    QTest::newRow("absolute unix") << "/home/u/file"
                                   << "file/u/home";
    // a/b\/ splits into a, b and two empty parts; the empty parts vanish, leaving b/a.
    QTest::newRow("trailing separators") << "a/b\\/"
                                         << "b/a";
    QTest::newRow("mixed separators") << "a\\b/c"
                                      << "c/b/a";
    QTest::newRow("single part") << "file"
                                 << "file";
    QTest::newRow("empty") << ""
                           << "";
    // When only separators are given, every part is empty, so the result is empty rather than a
    // lone slash.
    QTest::newRow("only separators") << "//\\"
                                     << "";
}

void TestFunctions::reversePathname()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(ReversePathname(path), expected);
}

void TestFunctions::absoluteFileName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    // Case folding covers the whole path, drive letter included.
    QTest::newRow("lower cased") << "C:\\Music\\A.MP3"
                                 << "c:\\music\\a.mp3";
    // At most one trailing separator is removed; the next row keeps one of the two slashes of
    // /Home/u//.
    QTest::newRow("one trailing backslash") << "C:\\Music\\"
                                            << "c:\\music";
    QTest::newRow("one trailing slash only") << "/Home/u//"
                                             << "/home/u/";
    QTest::newRow("empty") << ""
                           << "";
    // A lone / loses its only character, so the root becomes an empty string.
    QTest::newRow("lone separator") << "/"
                                    << "";
}

void TestFunctions::absoluteFileName()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(GetAbsoluteFileName(path), expected);
}

void TestFunctions::pathParts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("parentFolder");
    // With one trailing slash, the last folder name is taken as the file name, and the folder is
    // everything before it.
    QTest::newRow("trailing slash") << "a/b/"
                                    << "b"
                                    << "a"
                                    << "a";
    // For an ordinary file, the folder and the parent folder are the same string.
    QTest::newRow("file in folders") << "a/b/c.txt"
                                     << "c.txt"
                                     << "a/b"
                                     << "a/b";
    QTest::newRow("backslashes") << "C:\\music\\song.mp3"
                                 << "song.mp3"
                                 << "C:\\music"
                                 << "C:\\music";
    // Only one of the two trailing backslashes counts as trailing. The file name is therefore the
    // empty part after the last backslash and the folder is a\b, while the parent folder steps one
    // level further up, to a.
    QTest::newRow("trailing backslashes") << "a\\b\\\\"
                                          << ""
                                          << "a\\b"
                                          << "a";
    // Without a separator, all three helpers return the whole input.
    QTest::newRow("no separator") << "song.mp3"
                                  << "song.mp3"
                                  << "song.mp3"
                                  << "song.mp3";
    QTest::newRow("empty") << ""
                           << ""
                           << ""
                           << "";
    // A path of separators alone leaves nothing for any of the three helpers.
    QTest::newRow("only backslashes") << "\\\\"
                                      << ""
                                      << ""
                                      << "";
}

void TestFunctions::pathParts()
{
    QFETCH(QString, path);
    QFETCH(QString, fileName);
    QFETCH(QString, folder);
    QFETCH(QString, parentFolder);
    // The path is converted once and shared by the three calls; each result is turned back into
    // QString for the comparison.
    const std::string p = path.toStdString();
    QCOMPARE(QString::fromStdString(GetFileName(p)), fileName);
    QCOMPARE(QString::fromStdString(GetFolder(p)), folder);
    QCOMPARE(QString::fromStdString(GetParentFolder(p)), parentFolder);
}

void TestFunctions::fileExtension_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    // The extension is taken after the last dot and lower cased.
    QTest::newRow("upper case") << "Song.MP3"
                                << "mp3";
    QTest::newRow("last dot wins") << "a.tar.GZ"
                                   << "gz";
    QTest::newRow("no dot") << "README"
                            << "";
    // A dot with nothing after it gives an empty extension, the same as having no dot.
    QTest::newRow("trailing dot") << "name."
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestFunctions::fileExtension()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(GetFileExtension(path.toStdString())), expected);
}

void TestFunctions::stringReplace_data()
{
    QTest::addColumn<QString>("s");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("expected");
    QTest::newRow("every occurrence") << "a\\b\\c"
                                      << "\\"
                                      << "/"
                                      << "a/b/c";
    // Resuming after the inserted text: the replacement is never rescanned.
    QTest::newRow("replacement contains pattern") << "aa"
                                                  << "a"
                                                  << "aa"
                                                  << "aaaa";
    // Matches are found left to right without overlap. aaa holds aa at 0, the search resumes at 2
    // where only a is left, giving ba.
    QTest::newRow("overlapping pattern") << "aaa"
                                         << "aa"
                                         << "b"
                                         << "ba";
    // Replacing with an empty string deletes every occurrence.
    QTest::newRow("to empty") << "x--y--"
                              << "--"
                              << ""
                              << "xy";
    QTest::newRow("not found") << "abc"
                               << "z"
                               << "y"
                               << "abc";
    // An empty pattern changes nothing; the replacement is not inserted between characters.
    QTest::newRow("empty pattern leaves the text") << "abc"
                                                   << ""
                                                   << "x"
                                                   << "abc";
}

void TestFunctions::stringReplace()
{
    QFETCH(QString, s);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(StringReplace(s.toStdString(), from.toStdString(), to.toStdString())), expected);
}

void TestFunctions::findFirstOf_data()
{
    QTest::addColumn<QString>("s");
    QTest::addColumn<QString>("chars");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("expected");
    // The result is the index of the first character from chars at or after from, or -1 when there
    // is none.
    QTest::newRow("first of several") << "a/b\\c"
                                      << "\\/" << 0 << 1;
    // The position from itself is included in the search.
    QTest::newRow("at from") << "a/b/c"
                             << "/" << 3 << 3;
    QTest::newRow("after from") << "a/b/c"
                                << "/" << 2 << 3;
    QTest::newRow("none") << "abc"
                          << "/" << 0 << -1;
    // A start beyond the end yields -1 rather than an error.
    QTest::newRow("from past end") << "a/b"
                                   << "/" << 10 << -1;
    // A negative start behaves like 0, so the slash at index 0 is found.
    QTest::newRow("negative from") << "/a"
                                   << "/" << -5 << 0;
    // An empty set of characters never matches.
    QTest::newRow("empty chars") << "abc"
                                 << "" << 0 << -1;
}

void TestFunctions::findFirstOf()
{
    QFETCH(QString, s);
    QFETCH(QString, chars);
    QFETCH(int, from);
    QFETCH(int, expected);
    // The global-scope qualifier picks the free findFirstOf from core/Functions.h instead of this
    // class's slot of the same name.
    QCOMPARE(::findFirstOf(s, chars, from), expected);
}

void TestFunctions::getBit_data()
{
    QTest::addColumn<uint>("value");
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("expected");
    // Bits are numbered from 1 at the least significant end: value 2 has bit 2 set and bit 1
    // clear.
    QTest::newRow("lowest set") << 1u << 1 << true;
    QTest::newRow("lowest clear") << 2u << 1 << false;
    QTest::newRow("second") << 2u << 2 << true;
    // Bit 32 is the most significant bit of a 32-bit value.
    QTest::newRow("highest") << 0x80000000u << 32 << true;
    // Indices outside 1..32 report false, even for an all-ones value.
    QTest::newRow("zero index") << 0xffffffffu << 0 << false;
    QTest::newRow("past the top") << 0xffffffffu << 33 << false;
}

void TestFunctions::getBit()
{
    QFETCH(uint, value);
    QFETCH(int, n);
    QFETCH(bool, expected);
    QCOMPARE(GetBit(value, n), expected);
}

QTEST_GUILESS_MAIN(TestFunctions)
#include "test_functions.moc"
