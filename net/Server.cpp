#include "net/Server.h"

#include <QTcpSocket>

Server* gp_server = nullptr;

Server::Server(QObject* parent) : QObject(parent), mp_socket(new QTcpSocket(this)) {}

Server::~Server() = default;

void Server::CreateData()
{
}

void Server::DataLoaded()
{
}

void Server::Connect()
{
}

void Server::Disconnect()
{
}

void Server::SendMessage(MemStream&, bool)
{
}

void Server::SetAvailabilityStatus(bool)
{
}

void Server::TrackUser(const QString&)
{
}

void Server::UntrackUser(const QString&)
{
}

void Server::GetUserAddress(const QString&)
{
}

void Server::AddUser(const QString&)
{
}

void Server::GetUserStatus(const QString&)
{
}

void Server::GetUserStats(const QString&)
{
}

uint Server::SendIndirectConnectionRequest(const QString&, const QString&)
{
    return 0;
}

void Server::SendCantConnectToPeer(uint, const QString&)
{
}

void Server::GetOwnPrivilegesStatus()
{
}

void Server::SendFilesFolders(int, int)
{
}

void Server::SendUploadSpeed(int)
{
}

void Server::SetWaitPort(int, int)
{
}

void Server::EnterRoom(const QString&, bool)
{
}

void Server::LeaveRoom(const QString&)
{
}

void Server::GetRoomList()
{
}

void Server::SendRoomChat(const QString&, const QString&)
{
}

void Server::SendPrivateChat(const QString&, const QString&)
{
}

void Server::AddPrivateRoomMember(const QString&, const QString&)
{
}

void Server::RemovePrivateRoomMember(const QString&, const QString&)
{
}

void Server::AddPrivateRoomOperator(const QString&, const QString&)
{
}

void Server::RemovePrivateRoomOperator(const QString&, const QString&)
{
}

void Server::GiveUpPrivateRoom(const QString&)
{
}

void Server::GiveUpPrivateRoomMembership(const QString&)
{
}

void Server::EnablePrivateRoomAdd(bool)
{
}

uint Server::FileSearch(const QString&, bool)
{
    return 0;
}

void Server::GetSearchCorrelations(const QString&)
{
}

void Server::SendDNetHasParent(bool)
{
}

void Server::SendDNetCanParent(bool)
{
}

void Server::SendDNetLevel(int)
{
}

void Server::SendDNetGroupLeader(const QString&)
{
}

void Server::SendChildDepth(bool)
{
}

void Server::OnConnected()
{
}

void Server::OnSocketError(QAbstractSocket::SocketError)
{
}

void Server::OnSocketReadyToRead()
{
}

void Server::OnSocketClosed()
{
}

void Server::AttemptReconnect()
{
}

void Server::RenewPortMapping()
{
}

void Server::EveryFiveMinutes()
{
}

void Server::HandleMessage(quint32, MemStream&)
{
}

void Server::OnConnectedToServer()
{
}

void Server::OnDisconnected()
{
}
