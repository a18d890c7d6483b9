#pragma once

#include <QString>

#include <string>

// General string and path helpers used for display and path handling.
// Paths may use slashes or backslashes as separators.

// 1234567 -> "1,234,567"; 0 or less -> "".
QString CommafyNumber(long long n);
// 3725 -> "1h2m5s", 90061 -> "1d1h1m1s", 59 -> "0m59s".
QString FormatSeconds(long s);
// Escapes "&", "<" and ">"; quotes are left alone.
QString EscapeHTML(QString text);
// Wraps every http(s) address in an <a href> element.
QString ConvertLinks(QString text);
// "C:\music\album\song.mp3" -> "song.mp3/album/music/C:".
QString ReversePathname(QString path);
// The comparison key of a local path: one trailing separator dropped, lower case.
QString GetAbsoluteFileName(QString path);

std::string GetFileName(std::string path);
std::string GetFolder(std::string path);
std::string GetParentFolder(std::string path);
// The part after the last dot, lower case; "" without a dot.
std::string GetFileExtension(std::string path);
// Replaces every occurrence, resuming after the inserted text. An empty
// `from` matches nothing.
std::string StringReplace(std::string s, std::string from, std::string to);

// Smallest index >= from of any character of chars, or -1.
int findFirstOf(QString s, QString chars, int from);
// Bit n of value, counting from 1 for the lowest bit; false outside 1..32.
bool GetBit(unsigned int value, int n);
