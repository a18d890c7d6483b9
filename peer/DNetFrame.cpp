/*
 * Parses and builds distributed-network frame bodies: each builder writes the one-byte code
 * through WithCode, then the fields in the order ParseDNetFrame reads them back.
 */
#include "peer/DNetFrame.h"

#include <limits>

DNetFrame ParseDNetFrame(MemStream& body)
{
    DNetFrame m;
    // An empty body leaves the kind at its default, Malformed.
    if (!body.Read(m.code))
        return m;
    bool ok = false;
    switch (DNetCode(m.code)) {
    case DNetCode::SearchRequest:
        if (!body.Read(m.marker))
            return m;
        // Only code and marker are filled for a foreign search; the rest of the body stays unread.
        if (m.marker != kDNetSearchMarker) {
            m.kind = DNetFrame::Kind::ForeignSearch;
            return m;
        }
        ok = body.Read(m.user) && body.Read(m.token) && body.Read(m.query);
        m.kind = ok ? DNetFrame::Kind::Search : DNetFrame::Kind::Malformed;
        return m;
    case DNetCode::Level:
        ok = body.Read(m.level);
        m.kind = ok ? DNetFrame::Kind::Level : DNetFrame::Kind::Malformed;
        return m;
    case DNetCode::GroupLeader:
        ok = body.Read(m.leader);
        m.kind = ok ? DNetFrame::Kind::GroupLeader : DNetFrame::Kind::Malformed;
        return m;
    case DNetCode::ChildDepth:
        ok = body.Read(m.depth);
        m.kind = ok ? DNetFrame::Kind::ChildDepth : DNetFrame::Kind::Malformed;
        return m;
    }
    // Codes outside the four enumerators fall out of the switch to here.
    m.kind = DNetFrame::Kind::Unknown;
    return m;
}

bool DNetLevelBelow(qint32 parentLevel, qint32& ownLevel)
{
    // Examples: parent 3 gives 4, parent -1 gives -1, parent -5 gives false, and ownLevel is
    // untouched on false.
    if (parentLevel == -1) {
        ownLevel = -1;
        return true;
    }
    // Excluding the largest int32 keeps parentLevel + 1 from overflowing.
    if (parentLevel < -1 || parentLevel == std::numeric_limits<qint32>::max())
        return false;
    ownLevel = parentLevel + 1;
    return true;
}

namespace {
MemStream WithCode(DNetCode code)
{
    MemStream m;
    m.Write(quint8(code));
    return m;
}
}  // namespace

MemStream BuildDNetSearch(const QString& user, quint32 token, const QString& query)
{
    MemStream m = WithCode(DNetCode::SearchRequest);
    // The marker goes first so our own searches parse as Search, not ForeignSearch.
    m.Write(kDNetSearchMarker);
    m.Write(user);
    m.Write(token);
    m.Write(query);
    return m;
}

MemStream BuildDNetLevel(qint32 level)
{
    MemStream m = WithCode(DNetCode::Level);
    m.Write(level);
    return m;
}

MemStream BuildDNetGroupLeader(const QString& leader)
{
    MemStream m = WithCode(DNetCode::GroupLeader);
    m.Write(leader);
    return m;
}

MemStream BuildDNetChildDepth(quint32 depth)
{
    MemStream m = WithCode(DNetCode::ChildDepth);
    m.Write(depth);
    return m;
}
