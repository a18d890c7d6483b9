#pragma once

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "core/Settings.h"
#include "net/Server.h"
#include "tests/net/ScriptedServer.h"
#include "ui/MainWindow.h"

// The whole program in the test process, logged in to a scripted server on
// 127.0.0.1 as "me". The graph and its schema live once per process, so one
// window serves every test of an executable.
class LoggedInWindow {
public:
    bool Start()
    {
        QStandardPaths::setTestModeEnabled(true);
        if (!m_home.isValid() || !m_runtime.isValid() || !script.IsListening())
            return false;
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        window = std::make_unique<MainWindow>();
        window->show();
        window->Init();
        SetSetting("username", Value("me"));
        SetSetting("password", Value("pw"));
        SetSetting("server_host", Value("127.0.0.1"));
        SetSetting("server_port", Value(int(script.Port())));
        return LogIn();
    }

    // Connects (again) and answers the login.
    bool LogIn()
    {
        const int before = script.Connections();
        if (!gp_server->IsConnected() && gp_server->GetState() == Server::StateDisconnected)
            gp_server->Connect();
        if (!QTest::qWaitFor([&] { return script.Connections() > before && script.CountCode(1) > 0; }, 30000))
            return false;
        script.ClearFrames();
        script.Send(Msg(1).u8(1).str("Welcome").u32(0x0100007F).str("hash"));
        return QTest::qWaitFor([] { return gp_server->IsConnected(); }, 30000);
    }

    QString Home() const { return m_home.path(); }

    // The frames with that code the client sent since the last ClearFrames.
    QList<QByteArray> Sent(quint32 code) const
    {
        QList<QByteArray> out;
        for (const ScriptedServer::Frame& f : script.Frames())
            if (f.code == code)
                out << f.whole;
        return out;
    }

    ScriptedServer script;
    std::unique_ptr<MainWindow> window;

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
};
