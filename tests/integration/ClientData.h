#pragma once

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <functional>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Settings.h"
#include "net/Server.h"
#include "peer/PeerSchema.h"
#include "shares/SharesSchema.h"

// Files compared after a transfer, and the data files of the real clients a
// test starts. One process holds one schema, so a test writes those data
// files from a child run of its own executable (RunDataFileMode), whose main
// hands the arguments to a function that calls SaveClientData.

// The file's SHA-256 in hex, or "<unreadable>".
inline QByteArray Sha256(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray("<unreadable>");
    return hash.result().toHex();
}

inline qint64 SizeOf(const QString& path)
{
    return QFileInfo(path).size();
}

// The client's whole schema, filled in by fill(), saved to path; the exit
// code of the child run.
inline int SaveClientData(const QString& path, const std::function<void()>& fill)
{
    DataSaver saver;
    CreateSettingsSchema();
    Server::CreateData();
    PeerSchema::Create();
    SharesSchema::Create();
    fill();
    return saver.Save(path) ? 0 : 1;
}

// A client of the fernwave-server on 127.0.0.1 at that port, listening on
// ports the system picks, without UPnP.
inline void SetClientNetwork(int serverPort)
{
    SetSetting("server_host", Value("127.0.0.1"));
    SetSetting("server_port", Value(serverPort));
    SetSetting("listening_port_any", Value("yes"));
    SetSetting("use_upnp", Value("no"));
}

// Shares the folder with everybody, as the client's first shared folder.
inline void SharePublicly(const QString& folder)
{
    ItemPtr shared = d.GetType("shared_folder")->GetItem(Value(folder));
    shared += d.GetType("shared_public")->GetGlobalNullItem();
    shared += d.GetType("shared_folder_id")->GetItem(Value("[1]share"));
}

// Runs this executable again with these arguments; true if it ran to the end
// and exited with 0.
inline bool RunDataFileMode(const QStringList& arguments)
{
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QCoreApplication::applicationFilePath(), arguments);
    return writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0;
}
