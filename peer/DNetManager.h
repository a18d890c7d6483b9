#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "net/MemStream.h"
#include "net/Server.h"

#include "core/Data.h"
#include "core/Item.h"
#include "core/Value.h"

// This client's place in the distributed search tree: parent, level, branch
// root ("group leader"), children and whether it can take more children.
class FrameReader;
class QTcpSocket;

class DNetManager : public QObject, public DataHandler {
    Q_OBJECT

public:
    // Declares the manager's part of the schema.
    DNetManager();
    ~DNetManager() override;

    // "dnet_global" state: each named item holds its value in one connected
    // "dnet_value" item, exactly as the settings do.
    static ItemPtr GetValueItem(const char* name);
    static QString GetValue(const char* name);
    static bool HasValue(const char* name);
    static void SetValue(const char* name, const Value& value);
    static void ClearValue(const char* name);

    // The own level; unset means none (-1 on the wire).
    static std::optional<qint32> Level();

    // The can-parent decision, pure. Capacity = ((uploadSpeed * 10) / 1024) /
    // ratio with every division truncating toward zero.
    struct CanParentDecision {
        bool belowMinimum = false;  // upload speed below minSpeed * 1024
        qint64 capacity = 0;        // valid unless belowMinimum
        bool canParent = false;
    };
    static CanParentDecision DecideCanParent(qint64 uploadSpeed, qint32 minSpeed, qint32 ratio, qint64 children);

    // Subtree depth from the children's reported depths: the largest depth + 1,
    // 0 without any report. Saturates instead of wrapping.
    static quint32 ComputeChildDepth(const std::vector<quint32>& reportedDepths);

    // Re-evaluates whether we can take children and tells the server on change.
    void DetermineCanParent();
    // Recomputes the subtree depth from the children's reports.
    void DetermineChildDepth();

    std::size_t ChildCount() const;

    // Bounds on what peers can make us hold. More parent candidates than
    // this are not opened; more children are refused; a child with more
    // unsent bytes than this waiting for it is dropped rather than buffered.
    static constexpr std::size_t kMaxParentCandidates = 10;
    static constexpr std::size_t kMaxChildren = 100;
    static constexpr qint64 kMaxChildBacklog = 1024 * 1024;  // bytes

signals:
    void DNetSearchRequest(QString i_user, quint32 i_req, QString i_searchText);

public slots:
    void OnDNetParentMinSpeed(int i_speed);
    void OnDNetParentSpeedConnectionRatio(int i_ratio);
    void OnDNetPossibleParents(const DNetParentList& i_parentList);
    void OnDNetMessage(MemStream& i_message);
    void OnDNetDeliveryReport(int i_req);
    void OnDNetReset();
    void OnDNetConnectionAccepted(QString i_user, QTcpSocket* ip_socket);
    void OnDNetConnectionRequested(QString i_user, QTcpSocket* ip_socket);
    void OnSocketReadyToRead();
    void OnSocketError(QAbstractSocket::SocketError i_error);
    void OnSocketClosed();
    void OnConnected();
    void OnChildSocketReadyToRead();
    void OnChildSocketError(QAbstractSocket::SocketError i_error);
    void OnChildSocketClosed();

private:
    void OnUploadSpeed(ItemPtr);

    static QString SocketKey(const QTcpSocket* socket);
    QTcpSocket* SocketOf(ItemPtr item) const;

    void Track(QTcpSocket* socket);
    // Disconnects the socket from every slot, aborts it and deletes it later.
    void Dispose(QTcpSocket* socket);
    void ReadFrames(QTcpSocket* socket, bool fromChild);

    void HandleMessage(QTcpSocket* socket, MemStream& message);
    void HandleChildMessage(QTcpSocket* socket, MemStream& message);
    void ParentOrCandidateClosed(QTcpSocket* socket);
    void ChildClosed(QTcpSocket* socket);
    void Adopt(ItemPtr candidate, QTcpSocket* socket);
    // True for our own name: a branch led by us.
    static bool IsOwnBranch(const QString& leader);

    void SendMessageToChildren(const MemStream& message);
    static void SendTo(QTcpSocket* socket, const MemStream& message);
    // Without a parent we are the root of our own branch: our children hear
    // level 0 and our name as their group leader.
    void SendRootStateTo(QTcpSocket* child);
    void SendRootStateToChildren();
    void SetLevel(std::optional<qint32> level);

    qint32 m_parentMinSpeed = -1;
    qint32 m_parentSpeedRatio = -1;
    bool m_canParent = false;
    // Every socket we hold, by its key, with its frame reader.
    std::map<QString, QTcpSocket*> m_sockets;
    std::map<QTcpSocket*, std::unique_ptr<FrameReader>> m_readers;
};

extern DNetManager* dnetManager;
