#pragma once

#include <QString>
#include <QWidget>

#include "core/Data.h"
#include "net/AttributeTranslationTable.h"
#include "net/FileInfoMap.h"

class QPoint;
class QTabWidget;
class ShareForm;
class UploadForm;

// The "Browse" tab: one ShareForm page per browsed user and one UploadForm
// page ("Upload to " + user) per user files are pushed to.
class SharesForm : public QWidget, public DataHandler {
    Q_OBJECT

public:
    explicit SharesForm(QWidget* parent = nullptr);
    ~SharesForm() override;

    // After the peer layer and the toolbar exist.
    void Init();

    // Focuses the user's browse page, or opens one and asks for the listing.
    void OpenShareBrowse(const QString& user);
    // Focuses or opens the user's "Upload to" page.
    void OpenUploadBrowse(const QString& user);
    // Opens the user's browse page and selects that folder (backslash form)
    // as soon as the listing shows it.
    void BrowseToFolder(const QString& user, const QString& folder);

    ShareForm* GetShareForm(const QString& user) const;
    UploadForm* GetUploadForm(const QString& user) const;
    QTabWidget* Pages() const { return m_pages; }

    // A received listing as share items (see UserShareData).
    static ItemPtr CreateUserShareData(const FileInfoMap& folders, const AttributeTranslationTable& table);

public slots:
    void OnUserShare(QString user, FileInfoMap& folders, AttributeTranslationTable& table);
    void OnConnectionToUserFailed(QString user, QString connectionType);
    void OnActionTriggered(QWidget* widget, QString id);

private:
    // The user menu of the page's user.
    void OnTabContextMenu(const QPoint& at);
    void ClosePage(int index);

    QTabWidget* m_pages;
};

extern SharesForm* sharesForm;
