/*
 * Checks a version file over HTTP or HTTPS and announces a newer build. Init ties every
 * Server::Connected to CheckForNewVersion, which sends at most one request per run; OnRedirected
 * allows only same-scheme hops, OnReadyRead collects the body into m_buffer and aborts past
 * kMaxFileBytes, and OnRequestFinished hands a complete, error-free body to EvaluateVersionFile
 * with the current build and the skip_version setting.
 */
#include "net/UpdateChecker.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "core/Globals.h"
#include "core/Settings.h"
#include "net/Server.h"

namespace {
const int kMaxRedirects = 10;
}  // namespace

std::optional<OfferedVersion> EvaluateVersionFile(const QByteArray& file, qint64 currentBuild, qint64 skippedBuild)
{
    QList<QByteArray> lines = file.split('\n');
    // A final line feed ends the last line; it does not start another one.
    if (file.endsWith('\n'))
        lines.removeLast();
    const auto line = [&lines](qsizetype i) {
        return i < lines.size() ? QString::fromUtf8(lines.at(i)).trimmed() : QString();
    };

    bool parsed = false;
    qint64 offered = line(0).toLongLong(&parsed, 10);
    // An unreadable first line counts as build 0, which is never newer than a non-negative current
    // build.
    if (!parsed)
        offered = 0;
    if (offered <= skippedBuild || offered <= currentBuild)
        return std::nullopt;
    const QString base = line(1);
    if (base.isEmpty())
        return std::nullopt;
    const QString stem = line(2);
    if (stem.isEmpty())
        return std::nullopt;

    OfferedVersion version;
    version.build = offered;
    // For example, base B and stem S give B/Linux/S-64bit.tgz.
    version.downloadAddress = base + QLatin1String("/Linux/") + stem + QLatin1String("-64bit.tgz");
    // Every line after the third becomes a note, blank ones included as empty strings.
    for (qsizetype i = 3; i < lines.size(); ++i)
        version.notes << line(i);
    return version;
}

BuildDate SplitBuildNumber(qint64 build)
{
    // Plain digit arithmetic with no range check: 12345678 gives year 1234, month 56, day 78.
    return {build / 10000, build / 100 % 100, build % 100};
}

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent), mp_http(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::Init()
{
    if (gp_server)
        connect(gp_server, &Server::Connected, this, &UpdateChecker::OnConnectedToServer);
}

void UpdateChecker::OnConnectedToServer()
{
    CheckForNewVersion();
}

void UpdateChecker::CheckForNewVersion()
{
    // m_requested is set only after a request goes out, so a rejected address lets a later login
    // try again.
    if (m_requested)
        return;
    // Empty: the check is off. Anything but a web address is never fetched.
    const QUrl url(GetSetting("update_check_url"), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return;

    QNetworkRequest request(url);
    // Redirects wait for OnRedirected to allow them.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setTransferTimeout(kTransferTimeoutMs);
    m_buffer.clear();
    m_scheme = scheme;
    mp_reply = mp_http->get(request);
    connect(mp_reply, &QNetworkReply::redirected, this, &UpdateChecker::OnRedirected);
    connect(mp_reply, &QNetworkReply::readyRead, this, &UpdateChecker::OnReadyRead);
    connect(mp_reply, &QNetworkReply::finished, this, &UpdateChecker::OnRequestFinished);
    m_requested = true;
}

void UpdateChecker::OnRedirected(const QUrl& target)
{
    // Signals from any reply other than the current one are ignored.
    if (!mp_reply || sender() != mp_reply)
        return;
    // Within the same scheme only: never from https down to http, nor to
    // anything else.
    if (target.scheme().toLower() == m_scheme)
        emit mp_reply->redirectAllowed();
    else
        mp_reply->abort();
}

void UpdateChecker::OnReadyRead()
{
    if (!mp_reply || sender() != mp_reply)
        return;
    m_buffer += mp_reply->readAll();
    // Aborting ends the reply with an error, so OnRequestFinished drops it without parsing.
    if (m_buffer.size() > kMaxFileBytes)
        mp_reply->abort();
}

void UpdateChecker::OnRequestFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    // Every finished reply is scheduled for deletion, stale ones included, before the
    // current-reply check.
    reply->deleteLater();
    if (reply != mp_reply)
        return;
    mp_reply = nullptr;
    if (reply->error() != QNetworkReply::NoError)
        return;
    m_buffer += reply->readAll();
    // The final read can still push the body over the cap.
    if (m_buffer.size() > kMaxFileBytes)
        return;
    const std::optional<OfferedVersion> offered =
        EvaluateVersionFile(m_buffer, g_currentVersion, GetSettingInt("skip_version"));
    m_buffer.clear();
    if (offered)
        emit NewVersion(offered->build, offered->downloadAddress, offered->notes);
}
