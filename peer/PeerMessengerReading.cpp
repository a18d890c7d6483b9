// Reading peer connections: the framing state machine and the first message
// of a connection (peer init or indirect answer).

#include <QIODevice>
#include <QPointer>
#include <QTcpSocket>

#include "core/Log.h"
#include "peer/PeerClock.h"
#include "peer/PeerMessenger.h"

namespace {
const QString kCategory = QStringLiteral("Peer Messenger");
// Activity is noted each time this many more body bytes have arrived.
constexpr qint64 kActivityStepBytes = 102400;

void PeerLog(int level, const QString& message)
{
    Log(kCategory, level, message);
}

QString ObfuscatedWord(bool obfuscated)
{
    return obfuscated ? QStringLiteral("obfuscated ") : QString();
}

// Expects bits in 1..31. Example: RotateLeft(0x80000001, 1) gives 0x00000003.
quint32 RotateLeft(quint32 value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}
}  // namespace

void PeerMessenger::OnSocketReadyToRead()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        ReadSocket(socket);
}

// Advances one framing step and reports it. Partial progress is kept in info (m_readingBody,
// m_messageLength, the buffer), so after NeedMore the next readyRead resumes where this call
// stopped. token is written only for FileToken.
PeerMessenger::ReadStep PeerMessenger::ReadNext(SocketBufferInfo& info, QIODevice& in, quint32& token)
{
    // Little-endian 32-bit value: bytes 01 02 00 00 give 513.
    const auto le = [](const unsigned char* b) {
        return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
    };
    // After a file connection's first message, the next four bytes are a bare token with no length
    // header.
    if (info.m_awaitingFileToken) {
        if (in.bytesAvailable() < 4)
            return ReadStep::NeedMore;
        unsigned char raw[4];
        if (in.read(reinterpret_cast<char*>(raw), 4) != 4)
            return ReadStep::ReadError;
        token = le(raw);
        return ReadStep::FileToken;
    }
    if (!info.m_readingBody) {
        const qint64 header = info.m_obfuscated ? 8 : 4;
        if (in.bytesAvailable() < header)
            return ReadStep::NeedMore;
        unsigned char raw[8];
        if (in.read(reinterpret_cast<char*>(raw), header) != header)
            return ReadStep::ReadError;
        quint32 length = 0;
        if (info.m_obfuscated) {
            info.m_key = le(raw);
            length = le(raw + 4) ^ RotateLeft(info.m_key, 1);
        } else {
            length = le(raw);
        }
        // An oversized length is kept only for the log text. No body is read, and the caller
        // disposes of the socket.
        if (length > info.m_lengthLimit) {
            info.m_messageLength = length;
            return ReadStep::TooLong;
        }
        info.m_messageLength = length;
        info.m_readingBody = true;
        // From here until the body is complete, m_readingBody stops later calls from reading
        // another header.
        info.m_buffer.Reset();
    }
    // The body grows with the bytes that actually arrive, never with the
    // announced length alone.
    const qint64 before = info.m_buffer.GetWriteIndex();
    // Takes only what both the message and the socket still have. With length 10, 6 bytes held and
    // 20 available, want is 4, and 16 bytes stay unread for the next header.
    const qint64 want = qMin(qint64(info.m_messageLength) - before, in.bytesAvailable());
    if (want > 0) {
        if (!info.m_buffer.ReserveForWrite(want))
            return ReadStep::ReadError;
        const qint64 got = in.read(info.m_buffer.GetWriteBuffer(), want);
        if (got < 0)
            return ReadStep::ReadError;
        info.m_buffer.AdvanceWriteIndex(got);
        // Flags progress each time the body crosses a multiple of kActivityStepBytes. Before
        // 100000 with got 5000 crosses 102400 and sets it; before 0 with got 4000 does not.
        if (before / kActivityStepBytes != (before + got) / kActivityStepBytes)
            info.m_progressed = true;
    }
    if (info.m_buffer.GetWriteIndex() < qint64(info.m_messageLength))
        return ReadStep::NeedMore;
    // Unmasked only once the whole body is in, with the key from this message's own header.
    if (info.m_obfuscated)
        info.m_buffer.Deobfuscate(info.m_key, 4);
    info.m_readingBody = false;
    return ReadStep::Message;
}

// Drains every complete message the socket holds. It stops when more bytes are needed, when a step
// ends the connection, or when the socket stops being ours.
void PeerMessenger::ReadSocket(QTcpSocket* socket)
{
    if (!m_sockets.count(SocketKey(socket)))
        return;
    if (!m_buffers.count(socket)) {
        SocketBufferInfo& info = m_buffers[socket];
        ItemPtr item = SocketItem("uninitialized_socket", socket);
        if (!item)
            item = SocketItem("peer_socket", socket);
        info.m_obfuscated = item.IsConnected("is_obfuscated");
        info.m_createdMs = PeerClock::NowMs();
        if (SocketItem("uninitialized_socket", socket))
            info.m_lengthLimit = kMaxFirstMessageLength;
    }
    // Handlers below may dispose of the socket, delete it or hand it off. stillOurs checks all
    // three before the record is touched again.
    const QPointer<QTcpSocket> alive(socket);
    const auto stillOurs = [&] { return alive && m_sockets.count(SocketKey(socket)) && m_buffers.count(socket); };

    while (stillOurs()) {
        SocketBufferInfo& info = m_buffers[socket];
        if (info.m_readingAside)
            return;
        quint32 token = 0;
        const ReadStep step = ReadNext(info, *socket, token);
        // Body progress counts as activity even when the step then ends in NeedMore or an error.
        if (info.m_progressed) {
            info.m_progressed = false;
            TouchActivity(socket);
        }
        switch (step) {
        case ReadStep::NeedMore:
            return;
        case ReadStep::ReadError:
            DisposeOfSocket(socket);
            return;
        case ReadStep::TooLong:
            PeerLog(1,
                    tr("Message length %1 from peer exceeds the limit, disposing of socket").arg(info.m_messageLength));
            DisposeOfSocket(socket);
            return;
        case ReadStep::FileToken: {
            // Copied before HandOff, so the signal does not read from the record afterwards.
            const QString user = info.m_user;
            HandOff(socket);
            emit FileConnectionRequested(user, socket, token);
            return;
        }
        case ReadStep::Message:
            break;
        }
        // A copy that shares the buffer keeps it alive if handling disposes
        // of the socket (and with it the read record).
        MemStream message = info.m_buffer;
        const bool ok = HandleIncoming(socket, message);
        if (!stillOurs())
            return;  // disposed of, or handed to another manager
        if (!ok) {
            DisposeOfSocket(socket);
            return;
        }
        // Past its first message a connection may send messages of any size.
        m_buffers[socket].m_lengthLimit = kMaxMessageLength;
        m_buffers[socket].m_buffer.Reset();
    }
}

// Routes a complete message by the socket's item. An uninitialized socket gets its first-message
// handling; a peer socket gets an activity touch and ordinary handling. A socket with neither item
// yields false, and ReadSocket disposes of it.
bool PeerMessenger::HandleIncoming(QTcpSocket* socket, MemStream& message)
{
    if (SocketItem("uninitialized_socket", socket))
        return HandleFirstMessage(socket, m_buffers[socket], message);
    if (SocketItem("peer_socket", socket)) {
        TouchActivity(socket);
        return HandleMessage(socket, message);
    }
    return false;
}

// The first byte gives the direction. A 0 answers an indirect request and carries its 32-bit
// token. Any other value is a peer init carrying user, connection type and a reserved word.
// Unreadable or unknown content returns false.
bool PeerMessenger::HandleFirstMessage(QTcpSocket* socket, SocketBufferInfo& info, MemStream& message)
{
    ItemPtr uninitialized = SocketItem("uninitialized_socket", socket);
    const bool obfuscated = uninitialized.IsConnected("is_obfuscated");
    const QString o = ObfuscatedWord(obfuscated);
    // Removed before parsing, whatever follows. On success the socket becomes a peer socket,
    // awaits a file token, or is handed off.
    uninitialized.Remove();
    const auto failure = [&] {
        PeerLog(1, tr("Failure initializing %1peer connection, disposing of socket").arg(o));
        return false;
    };

    quint8 direction = 0;
    if (!message.Read(direction)) {
        PeerLog(1, tr("Failed to read direction from new %1peer connection").arg(o));
        return failure();
    }

    if (direction == 0) {
        quint32 token = 0;
        if (!message.Read(token)) {
            PeerLog(1, tr("Failed to read req from %1indirect peer connection").arg(o));
            return failure();
        }
        ItemPtr indirect = d.GetType("indirect_connect_to_peer_request")->HasItem(Value(token));
        QString settledUser;
        // A token with no pending indirect request may match one already settled; the socket then
        // gets a peer socket item for that user.
        if (!indirect && TakeSettledIndirect(token, settledUser)) {
            PeerLog(1, tr("Accepted late %1indirect messaging connection to user %2").arg(o, settledUser));
            CreatePeerSocketItem(socket, settledUser, obfuscated);
            return true;
        }
        if (!indirect) {
            PeerLog(1, tr("Req sent on %1indirect peer connection not found").arg(o));
            return failure();
        }
        const QString user = indirect["user"].AsString();
        const QString type = indirect["peer_connection_type"].AsString();
        ItemPtr request = indirect["connect_to_peer_request"];
        // Removed and disposed of before the type is checked, so an unknown type still consumes
        // the request.
        indirect.Remove();
        if (request)
            DisposeOfPeerConnectionRequest(request);
        PeerLog(1, tr("Found req, accepted %1indirect connection to user %2, connection type %3").arg(o, user, type));
        // P keeps the socket here and sends queued messages. F and D mark the record handed off
        // and pass the socket on by signal.
        if (type == QLatin1String("P")) {
            CreatePeerSocketItem(socket, user, obfuscated);
            SendUnsentMessages(user);
        } else if (type == QLatin1String("F")) {
            info.m_handedOff = true;
            HandOff(socket);
            emit FileConnectionAccepted(user, socket);
        } else if (type == QLatin1String("D")) {
            info.m_handedOff = true;
            HandOff(socket);
            emit DNetConnectionAccepted(user, socket);
        } else {
            return failure();
        }
        return true;
    }

    QString user;
    QString type;
    quint32 reserved = 0;
    // Reads are chained and checked once through ReadFailed.
    message.Read(user);
    message.Read(type);
    message.Read(reserved);
    if (message.ReadFailed())
        return failure();
    if (type == QLatin1String("P")) {
        PeerLog(1, tr("Accepted %1messaging connection to user %2").arg(o, user));
        PeerLog(2, tr("Peer %1connection of type %2 opened from user %3").arg(o, type, user));
        CreatePeerSocketItem(socket, user, obfuscated);
        SendUnsentMessages(user);
    } else if (type == QLatin1String("F")) {
        PeerLog(1, tr("Accepted %1file connection to user %2").arg(o, user));
        PeerLog(2, tr("Peer %1connection of type %2 opened from user %3").arg(o, type, user));
        // Not handed off yet. ReadNext's next step reads the 4-byte token, and then ReadSocket
        // hands off the socket with the user kept here.
        info.m_awaitingFileToken = true;
        info.m_user = user;
    } else if (type == QLatin1String("D")) {
        PeerLog(1, tr("Accepted %1DNet connection to user %2").arg(o, user));
        PeerLog(2, tr("Peer %1connection of type %2 opened from user %3").arg(o, type, user));
        info.m_handedOff = true;
        HandOff(socket);
        emit DNetConnectionRequested(user, socket);
    } else {
        return failure();
    }
    return true;
}
