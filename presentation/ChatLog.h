#pragma once

#include <QString>

// Chat log files: "Fernwave Chat Logs/Users/<user>.log" and ".../Rooms/<room>.log"
// in the home folder, one UTF-8 line per message, appended.
//
// A user or room name comes from outside and never chooses the folder: a name
// that is not a plain file name ("..", "a/b", a control character, ...) is
// stored under an escaped name inside the same folder. Chat is private: the
// folders are created 0700 and the files 0600.
namespace ChatLog {

enum class Kind { User, Room };

// "$HOME/Fernwave Chat Logs".
QString RootFolder();
// The Users or Rooms folder inside it.
QString Folder(Kind kind);

// The file name of a user's or room's log. Ordinary names keep "<name>.log",
// so logs written before stay found; any other name becomes "%" followed by
// its percent-encoded UTF-8 (or, when that would be too long for a file name,
// a prefix of it, "~" and a SHA-256 of the name). Ordinary names never start
// with "%" and short escaped names never contain "~", so two different names
// never share a file.
QString SafeFileName(const QString& name);
QString FilePath(Kind kind, const QString& name);

// Appends the line and a "\n", creating the folders on demand. False when the
// file cannot be written (the caller reports it).
bool Append(Kind kind, const QString& name, const QString& line);

}  // namespace ChatLog
