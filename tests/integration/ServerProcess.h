#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QtTest>

#include <csignal>
#include <memory>

// A real fernwave-server on a free port of 127.0.0.1 (or of the address
// given with --listen), with the database the caller names, for tests that
// need the central server. A launcher (e.g. one that runs it on another test
// host) may stand before the program.
class ServerProcess {
public:
    bool Start(const QString& dbPath, const QStringList& extra = {}, const QStringList& launcher = {})
    {
        m_process = std::make_unique<QProcess>();
        m_log.clear();
        QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"), dbPath,
                         QStringLiteral("--country"), QStringLiteral("NZ"),
                         // Fewer rounds keep the sanitizer build quick; the hash is the same kind.
                         QStringLiteral("--hash-iterations"), QStringLiteral("1000")};
        if (launcher.isEmpty())
            m_process->start(QStringLiteral(FERNWAVE_SERVER_EXECUTABLE), args + extra);
        else
            m_process->start(launcher.first(),
                             launcher.mid(1) + QStringList{QStringLiteral(FERNWAVE_SERVER_EXECUTABLE)} + args + extra);
        if (!m_process->waitForStarted(10000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on [0-9.]+:(\\d+)"));
        QRegularExpressionMatch match;
        const bool up = QTest::qWaitFor(
            [&] {
                m_log += m_process->readAllStandardError();
                match = listening.match(QString::fromUtf8(m_log));
                return match.hasMatch() || m_process->state() != QProcess::Running;
            },
            30000);
        if (!up || !match.hasMatch())
            return false;
        m_port = quint16(match.captured(1).toUInt());
        return true;
    }

    // Sends the signal and waits; the exit code, or -1 for a crash or a hang.
    int Stop(int signalNumber = SIGTERM)
    {
        if (!m_process)
            return -1;
        // processId() is 0 once the process has gone: never signal that.
        const qint64 pid = m_process->processId();
        if (pid > 0)
            ::kill(pid_t(pid), signalNumber);
        if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(30000))
            return -1;
        m_log += m_process->readAllStandardError();
        const int code = m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
        m_process.reset();
        return code;
    }

    bool IsRunning() const { return m_process != nullptr; }
    quint16 Port() const { return m_port; }
    // Everything the server wrote to standard error so far.
    const QByteArray& Log()
    {
        if (m_process)
            m_log += m_process->readAllStandardError();
        return m_log;
    }

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_log;
    quint16 m_port = 0;
};
