/*
 * Builds the dialog that announces a newer build, which does not block the window behind it: two
 * read-only fields set the date of the build in use beside the offered one, a read-only box lists
 * the release notes, and two buttons act on the offer. The download address is checked twice, once
 * to enable Download and again on each click, so only an http or https address with a host reaches
 * QDesktopServices. Skipping stores the offered build under skip_version and closes the dialog,
 * which deletes itself because of WA_DeleteOnClose.
 */
#include "ui/NewVersionDialog.h"

#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "core/Globals.h"
#include "core/Settings.h"
#include "net/UpdateChecker.h"

namespace {
QString BuildText(qint64 build)
{
    const BuildDate date = SplitBuildNumber(build);
    // SplitBuildNumber turns the build number into its date parts, which the text shows month
    // first.
    return QObject::tr("Build %1/%2/%3").arg(date.month).arg(date.day).arg(date.year);
}

QLineEdit* ReadOnlyField(const QString& text, const QString& name)
{
    // Created without a parent: adding it to the form layout that ends up on the dialog reparents
    // it.
    auto* field = new QLineEdit(text);
    field->setReadOnly(true);
    field->setObjectName(name);
    return field;
}

// The address comes from the version file: only a web address goes to the
// desktop's handler, never a local file or anything it might run.
bool IsWebAddress(const QUrl& url)
{
    // The scheme is lower-cased, so HTTPS passes as well as https; an invalid URL, an empty host
    // or any other scheme gives false.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
        (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}
}  // namespace

NewVersionDialog::NewVersionDialog(long long version, const QString& downloadAddress, const QStringList& notes,
                                   QWidget* parent)
    : QDialog(parent), m_version(version), m_downloadAddress(downloadAddress)
{
    setWindowTitle(tr("FernwaveQt Update"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    m_currentField = ReadOnlyField(BuildText(g_currentVersion), QStringLiteral("currentVersionField"));
    m_newestField = ReadOnlyField(BuildText(version), QStringLiteral("newestVersionField"));
    auto* fields = new QFormLayout;
    fields->addRow(tr("Currently Using"), m_currentField);
    fields->addRow(tr("Newest Available"), m_newestField);
    m_currentField->setAccessibleName(tr("Currently Using"));
    m_newestField->setAccessibleName(tr("Newest Available"));

    m_description = new QTextEdit;
    m_description->setObjectName(QStringLiteral("descriptionBox"));
    m_description->setReadOnly(true);
    m_description->setAcceptRichText(false);
    m_description->setAccessibleName(tr("Release notes"));
    // Each note becomes its own paragraph; an empty list leaves the box empty.
    for (const QString& note : notes)
        m_description->append(note);

    m_downloadButton = new QPushButton(tr("Download"));
    m_downloadButton->setObjectName(QStringLiteral("downloadButton"));
    // StrictMode makes a malformed address invalid rather than repaired, so it leaves Download
    // disabled.
    m_downloadButton->setEnabled(IsWebAddress(QUrl(downloadAddress, QUrl::StrictMode)));
    m_skipButton = new QPushButton(tr("Skip this version"));
    m_skipButton->setObjectName(QStringLiteral("skipButton"));
    connect(m_downloadButton, &QPushButton::clicked, this, &NewVersionDialog::OnDownloadButtonClicked);
    connect(m_skipButton, &QPushButton::clicked, this, &NewVersionDialog::OnSkipButtonClicked);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_downloadButton);
    buttons->addWidget(m_skipButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(m_description);
    layout->addLayout(buttons);
    resize(420, 320);
}

void NewVersionDialog::OnDownloadButtonClicked()
{
    // Parsed again with the same rule on every click, so a click can open only an address that
    // passes IsWebAddress.
    const QUrl url(m_downloadAddress, QUrl::StrictMode);
    if (IsWebAddress(url))
        QDesktopServices::openUrl(url);
}

void NewVersionDialog::OnSkipButtonClicked()
{
    // The stored number is the offered build's, not the running one's.
    SetSetting("skip_version", Value(m_version));
    close();
}
