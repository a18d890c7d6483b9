#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// A newer build offered by the version file.
struct OfferedVersion {
    qint64 build = 0;
    QString downloadAddress;
    QStringList notes;
};

// Reads a version file: line 1 the newest build (YYYYMMDD), line 2 the base
// of the download address, line 3 the file name stem, then release notes,
// each line trimmed. Nothing unless the build is newer than both the current
// and the skipped one and lines 2 and 3 are there.
std::optional<OfferedVersion> EvaluateVersionFile(const QByteArray& file, qint64 currentBuild, qint64 skippedBuild);

// A build number YYYYMMDD taken apart, as the update dialog shows it.
struct BuildDate {
    qint64 year;
    qint64 month;
    qint64 day;
};
BuildDate SplitBuildNumber(qint64 build);

// Once per run, after the first login, fetches the version file named by the
// setting "update_check_url" (empty: never) and announces a newer build.
// Every failure ends the check silently. Main thread only; asynchronous.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    // Larger answers are not version files: the check is abandoned.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;
    // A silent server does not hold its connection for ever.
    static constexpr int kTransferTimeoutMs = 60000;

    explicit UpdateChecker(QObject* parent = nullptr);
    ~UpdateChecker() override;

    // Follows the server session's Connected().
    void Init();

public slots:
    void OnConnectedToServer();
    void CheckForNewVersion();

signals:
    void NewVersion(qint64 version, const QString& downloadAddress, const QStringList& notes);

private slots:
    void OnRequestFinished();

private:
    void OnRedirected(const QUrl& target);
    void OnReadyRead();

    QNetworkAccessManager* mp_http;
    QByteArray m_buffer;
    QNetworkReply* mp_reply = nullptr;
    QString m_scheme;
    bool m_requested = false;
};
