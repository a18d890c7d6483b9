#pragma once

#include <memory>

#include "net/FileInfoMap.h"
#include "ui/ShareTreePage.h"

class UserShareBuilder;

// One browse page: another user's share as it arrived, with downloads of
// files and of whole folders.
class ShareForm : public ShareTreePage {
    Q_OBJECT

public:
    explicit ShareForm(const QString& user, QWidget* parent = nullptr);
    ~ShareForm() override;

    // Builds the listing's items in slices, then shows them.
    void SetShare(FileInfoMap folders);
    void ShowConnectionFailed();
    // Selects the folder once the listing shows it (now, when it does already).
    void BrowseToFolder(const QString& folder);
    bool IsBuilding() const { return bool(m_builder); }
    // Whether the last request ended in a connection failure.
    bool HasFailed() const { return m_failed; }
    void SetFailed(bool failed) { m_failed = failed; }

    void DownloadSelectedFiles();
    void DownloadFolder(ItemPtr folder, bool recursive);

private:
    void OnShareBuilt();
    void Announce();

    std::unique_ptr<UserShareBuilder> m_builder;
    QString m_browseTo;
    bool m_failed = false;
    ItemPtr m_tab;  // "user_share_tab"
};
