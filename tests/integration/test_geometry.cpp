/*
 * Starts a virtual X server on a free display, launches the client there with a temporary home and
 * runtime folder, then resizes and moves its window with xdotool as a window manager would. After
 * the client logs that it has taken in the new geometry, it is ended with SIGTERM and started
 * again, and the X server must report the same position and size. The display found at start-up is
 * shared by the client's environment and every xdotool call, and the home folder is the same for
 * both runs.
 */
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

// The real program on a real X server (Xvfb): moved and resized from outside
// as a window manager would, ended with SIGTERM, started again.
class TestGeometry : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowReopensWhereItWasLeft();

private:
    bool StartClient();
    int StopClient();
    QString Xdotool(const QStringList& args) const;
    QString WindowId() const;
    // "x y width height" of the client's window as the X server sees it.
    QString Geometry(const QString& id) const;

    QProcess m_xvfb;
    QString m_display;
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<QProcess> m_client;
    QByteArray m_output;
};

void TestGeometry::initTestCase()
{
    // The whole test is skipped, not failed, when either tool is missing from the path.
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("Xvfb and xdotool are needed (scripts/common.sh installs them)");
    QVERIFY(m_home.isValid() && m_runtime.isValid());
    // The server picks a free display and says which on standard output.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(m_xvfb.waitForStarted(30000));
    QByteArray out;
    // With -displayfd 1, Xvfb writes its display number and a newline to standard output, so
    // output is gathered until a newline arrives; "99\n" becomes ":99".
    QTRY_VERIFY_WITH_TIMEOUT((out += m_xvfb.readAllStandardOutput()).contains('\n'), 60000);
    m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
}

void TestGeometry::cleanupTestCase()
{
    // Returns -1 at once when no client is running, so this is harmless after the test has already
    // stopped it.
    StopClient();
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        m_xvfb.waitForFinished(30000);
    }
}

bool TestGeometry::StartClient()
{
    m_client = std::make_unique<QProcess>();
    // Cleared on each start so that lines from the first run cannot satisfy the waits of the
    // second.
    m_output.clear();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Turns on the debug logging that prints the lines the test waits for; merged channels put
    // them in what readAll returns.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fernwave.log.debug=true"));
    m_client->setProcessEnvironment(env);
    m_client->setProcessChannelMode(QProcess::MergedChannels);
    m_client->start(QStringLiteral(FERNWAVE_EXECUTABLE), QStringList());
    return m_client->waitForStarted(30000);
}

int TestGeometry::StopClient()
{
    if (!m_client)
        return -1;
    ::kill(pid_t(m_client->processId()), SIGTERM);
    if (m_client->state() != QProcess::NotRunning && !m_client->waitForFinished(60000))
        return -1;
    // A crash or death by signal gives -1, so the checks that expect 0 fail.
    const int code = m_client->exitStatus() == QProcess::NormalExit ? m_client->exitCode() : -1;
    m_client.reset();
    return code;
}

QString TestGeometry::Xdotool(const QStringList& args) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    // On a timeout the result is empty, which callers read as no window or no geometry, so the
    // retrying checks just try again.
    if (!p.waitForFinished(30000))
        return QString();
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

QString TestGeometry::WindowId() const
{
    const QStringList ids = Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), QStringLiteral("^FernwaveQt build")})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Only the first visible window whose title starts with the build name is used.
    return ids.isEmpty() ? QString() : ids.first();
}

QString TestGeometry::Geometry(const QString& id) const
{
    // "Window N\n  Position: X,Y (screen: 0)\n  Geometry: WxH"
    const QString text = Xdotool({QStringLiteral("getwindowgeometry"), id});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Position: (\\d+),(\\d+).*Geometry: (\\d+)x(\\d+)"),
                           QRegularExpression::DotMatchesEverythingOption)
            .match(text);
    // "Position: 100,50 ... Geometry: 900x640" becomes "100 50 900 640"; without a match the
    // result is empty.
    return m.hasMatch() ? QStringLiteral("%1 %2 %3 %4").arg(m.captured(1), m.captured(2), m.captured(3), m.captured(4))
                        : QString();
}

void TestGeometry::windowReopensWhereItWasLeft()
{
    QVERIFY(StartClient());
    QString id;
    QTRY_VERIFY_WITH_TIMEOUT(!(id = WindowId()).isEmpty(), 120000);
    // The window follows its record once the data file is loaded.
    QTRY_VERIFY_WITH_TIMEOUT((m_output += m_client->readAll()).contains("Data loaded successfully."), 120000);
    // The result of both calls is ignored: only the client's own log line below shows that the
    // change took effect.
    Xdotool({QStringLiteral("windowsize"), id, QStringLiteral("900"), QStringLiteral("640")});
    Xdotool({QStringLiteral("windowmove"), id, QStringLiteral("100"), QStringLiteral("50")});
    // The client has taken in the new geometry once it says so.
    QTRY_VERIFY_WITH_TIMEOUT((m_output += m_client->readAll()).contains("Window main_window at (100, 50), 900 x 640."),
                             120000);
    QCOMPARE(StopClient(), 0);

    QVERIFY(StartClient());
    QTRY_VERIFY_WITH_TIMEOUT(!(id = WindowId()).isEmpty(), 120000);
    // Retried, because the window can appear before its record is applied.
    QTRY_COMPARE_WITH_TIMEOUT(Geometry(id), QStringLiteral("100 50 900 640"), 120000);
    QCOMPARE(StopClient(), 0);
}

QTEST_GUILESS_MAIN(TestGeometry)
#include "test_geometry.moc"
