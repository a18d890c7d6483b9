#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

// The real fernwave program, offscreen, with a home and runtime folder of its
// own, so that several can run side by side as different users would.
class ClientProcess {
public:
    ClientProcess() { m_ok = m_home.isValid() && m_runtime.isValid(); }

    QString Home() const { return m_home.path(); }
    QString DataFile() const { return m_home.filePath(QStringLiteral(".Fernwave")); }

    // An environment variable for the next Start.
    void SetEnv(const QString& name, const QString& value) { m_env.insert(name, value); }

    bool Start()
    {
        if (!m_ok)
            return false;
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The diagnostics log mirrored on standard error tells what the client does.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fernwave.log.debug=true"));
        for (const QString& name : m_env.keys())
            env.insert(name, m_env.value(name));
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral(FERNWAVE_EXECUTABLE), QStringList());
        return m_process->waitForStarted(30000);
    }

    // Writes to the client's standard input.
    void Write(const QByteArray& bytes)
    {
        if (m_process)
            m_process->write(bytes);
    }

    // Everything the client logged so far.
    const QByteArray& Output()
    {
        if (m_process)
            m_output += m_process->readAll();
        return m_output;
    }

    bool WaitForOutput(const QByteArray& marker, int timeoutMs = 60000)
    {
        return QTest::qWaitFor([&] { return Output().contains(marker); }, timeoutMs);
    }

    // The plain peer port the client reports listening on (0 when it never
    // does): it lets the system pick with "listening_port_any".
    quint16 ListeningPort(int timeoutMs = 60000)
    {
        static const QRegularExpression line(QStringLiteral("Listening on port (\\d+)$"),
                                             QRegularExpression::MultilineOption);
        QRegularExpressionMatch match;
        if (!QTest::qWaitFor([&] { return (match = line.match(QString::fromUtf8(Output()))).hasMatch(); }, timeoutMs))
            return 0;
        return quint16(match.captured(1).toUInt());
    }

    // Sends the signal and waits; the exit code, or -1 for a crash or a hang.
    int Stop(int signalNumber = SIGTERM)
    {
        if (!m_process)
            return -1;
        const qint64 pid = m_process->processId();
        if (pid > 0)
            ::kill(pid_t(pid), signalNumber);
        if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(60000))
            return -1;
        Output();
        const int code = m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
        m_process.reset();
        return code;
    }

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    bool m_ok = false;
    QProcessEnvironment m_env;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};
