#pragma once

#include <QString>
#include <QtGlobal>

#include "net/MemStream.h"

// Messages on distributed connections. Each frame body starts with a one-byte
// code; searches come from the parent (or relayed by the server), level and
// group leader from the parent, depth reports from children.
enum class DNetCode : quint8 {
    SearchRequest = 3,
    Level = 4,
    GroupLeader = 5,
    ChildDepth = 7,
};

// The fixed first field of a search request we answer; others are only passed on.
constexpr quint32 kDNetSearchMarker = 49;

struct DNetFrame {
    enum class Kind {
        Search,         // code 3 with the marker, all fields read
        ForeignSearch,  // code 3 whose first field is not the marker: forward only
        Level,
        GroupLeader,
        ChildDepth,
        Unknown,    // a readable code we do not handle
        Malformed,  // no code, or a known code whose fields do not read
    };

    Kind kind = Kind::Malformed;
    quint8 code = 0;
    quint32 marker = 0;
    QString user;
    quint32 token = 0;
    QString query;
    qint32 level = -1;
    QString leader;
    quint32 depth = 0;
};

// Parses one frame body from the stream's read position. Never reads past the
// body and never allocates from a declared length the body cannot back.
DNetFrame ParseDNetFrame(MemStream& body);

// Own level from the parent's: -1 stays -1 (none), else one deeper. False for
// a level below -1 and for one that cannot be made deeper (the largest int32):
// such a message is malformed, rather than passed on or sent to the server as
// a huge unsigned number.
bool DNetLevelBelow(qint32 parentLevel, qint32& ownLevel);

// Frame bodies (no length prefix) for the messages we send.
MemStream BuildDNetSearch(const QString& user, quint32 token, const QString& query);
MemStream BuildDNetLevel(qint32 level);
MemStream BuildDNetGroupLeader(const QString& leader);
MemStream BuildDNetChildDepth(quint32 depth);
