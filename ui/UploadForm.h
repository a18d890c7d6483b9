#pragma once

#include <memory>

#include "ui/ShareTreePage.h"

class UserShareBuilder;

// One "Upload to" page: the own shares as the user may see them; the
// selected files, or every file of the selected folders, are offered to the
// user through the upload queue.
class UploadForm : public ShareTreePage {
    Q_OBJECT

public:
    explicit UploadForm(const QString& user, QWidget* parent = nullptr);
    ~UploadForm() override;

    void OnActionTriggered(QWidget* widget, const QString& id) override;
    bool IsBuilding() const { return bool(m_builder); }

    void UploadSelectedFiles();
    void UploadSelectedFolders();

private:
    void Upload(ItemPtr file);

    std::unique_ptr<UserShareBuilder> m_builder;
    ItemPtr m_tab;  // "upload_share_tab"
};
