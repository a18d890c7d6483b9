#pragma once

#include <QString>

// Row orders of the lists that show users.
namespace UserOrder {

// A room member list column's text read as a whole number: thousands
// separators are skipped and a decimal part is ignored ("1,234" is 1234,
// "12.5" is 12); an empty or unreadable text is 0.
long long WholeNumber(const QString& text);

// Member rows: by name in the name column (column 0); in any other column by
// that column's text read as a whole number, equal numbers by name.
bool MemberLessThan(int column, const QString& nameA, const QString& textA, const QString& nameB, const QString& textB);

// User list rows: online users first, then names compared case-insensitively.
bool UserListLessThan(bool onlineA, const QString& nameA, bool onlineB, const QString& nameB);

// The member list's "Files" and "K/s" texts.
QString FilesText(long long files);
// Bytes per second as kilobytes per second with one decimal.
QString SpeedText(long long bytesPerSecond);

// The flag resource of a country code, ":/resources/flags/nz.png"; empty for
// an empty code or one that is not two letters (which has no flag).
QString FlagResource(const QString& countryCode);

}  // namespace UserOrder
