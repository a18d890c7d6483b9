/*
 * Hosts the Browse tab, with one page per browsed user's share and one per user that files are
 * uploaded to. A page is found through the user item's tab attribute rather than by scanning the
 * tabs. Init subscribes to the peer messenger: listings go to that user's page, and "P" connection
 * failures go to a page still waiting for its listing. Toolbar actions are passed to whichever
 * page owns the widget. The global sharesForm lets the UserMenu handlers reach the form, and they
 * check it before each call.
 */
#include "ui/SharesForm.h"

#include <QMenu>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "peer/PeerMessenger.h"
#include "presentation/UserShareData.h"
#include "presentation/ViewSchema.h"
#include "ui/ActionSetToolBar.h"
#include "ui/FocusWidget.h"
#include "ui/ShareForm.h"
#include "ui/UploadForm.h"
#include "ui/UserMenu.h"

// Set by the constructor and cleared by the destructor of the same instance.
SharesForm* sharesForm = nullptr;

SharesForm::SharesForm(QWidget* parent) : QWidget(parent), m_pages(new QTabWidget)
{
    setObjectName(QStringLiteral("sharesForm"));
    m_pages->setObjectName(QStringLiteral("browsePages"));
    m_pages->setAccessibleName(tr("Browsed shares"));
    m_pages->setTabsClosable(true);
    m_pages->setDocumentMode(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pages);
    connect(m_pages, &QTabWidget::tabCloseRequested, this, &SharesForm::ClosePage);
    m_pages->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pages->tabBar(), &QWidget::customContextMenuRequested, this, &SharesForm::OnTabContextMenu);
    sharesForm = this;
}

SharesForm::~SharesForm()
{
    // Only the registered instance clears the global and the handlers, so destroying another form
    // leaves that registration alone.
    if (sharesForm == this) {
        sharesForm = nullptr;
        UserMenu::SetBrowseHandler({});
        UserMenu::SetUploadHandler({});
    }
}

// The handlers capture nothing and read sharesForm at call time, so a call made after the form is
// gone does nothing.
void SharesForm::Init()
{
    ViewSchema::CreateShares();
    connect(peerMessenger, &PeerMessenger::UserShare, this, &SharesForm::OnUserShare);
    connect(peerMessenger, &PeerMessenger::ConnectionToUserFailed, this, &SharesForm::OnConnectionToUserFailed);
    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &SharesForm::OnActionTriggered);
    UserMenu::SetBrowseHandler([](const QString& user) {
        if (sharesForm)
            sharesForm->OpenShareBrowse(user);
    });
    UserMenu::SetUploadHandler([](const QString& user) {
        if (sharesForm)
            sharesForm->OpenUploadBrowse(user);
    });
}

ItemPtr SharesForm::CreateUserShareData(const FileInfoMap& folders, const AttributeTranslationTable& table)
{
    return UserShareData::CreateUserShareData(folders, table);
}

ShareForm* SharesForm::GetShareForm(const QString& user) const
{
    // HasItem gives null when the user has no item yet, and the result is then a null page.
    const ItemPtr userItem = d.GetType("user")->HasItem(Value(user));
    const ItemPtr tab = userItem ? userItem["user_share_tab"] : ItemPtr();
    return tab ? tab.AsPointer<ShareForm>() : nullptr;
}

UploadForm* SharesForm::GetUploadForm(const QString& user) const
{
    const ItemPtr userItem = d.GetType("user")->HasItem(Value(user));
    const ItemPtr tab = userItem ? userItem["upload_share_tab"] : ItemPtr();
    return tab ? tab.AsPointer<UploadForm>() : nullptr;
}

// An existing page that has not failed is only focused and sends no new request; a new page or a
// failed one shows the waiting message, clears the failed flag and asks for the listing.
void SharesForm::OpenShareBrowse(const QString& user)
{
    ShareForm* page = GetShareForm(user);
    if (page) {
        FocusWidget(page);
        // After a failure, browsing again is asking again.
        if (!page->HasFailed())
            return;
    } else {
        page = new ShareForm(user);
        m_pages->addTab(page, user);
        FocusWidget(page);
    }
    page->ShowMessage(tr("Requesting file list..."));
    page->SetFailed(false);
    peerMessenger->GetUserSharedFiles(user);
}

void SharesForm::BrowseToFolder(const QString& user, const QString& folder)
{
    OpenShareBrowse(user);
    // The page is looked up again because OpenShareBrowse may have just created it.
    if (ShareForm* page = GetShareForm(user))
        page->BrowseToFolder(folder);
}

void SharesForm::OpenUploadBrowse(const QString& user)
{
    // One upload page per user; opening one sends no request.
    if (UploadForm* page = GetUploadForm(user)) {
        FocusWidget(page);
        return;
    }
    auto* page = new UploadForm(user);
    m_pages->addTab(page, tr("Upload to ") + user);
    FocusWidget(page);
}

void SharesForm::OnUserShare(QString user, FileInfoMap& folders, AttributeTranslationTable&)
{
    // Taken, not copied (a listing may hold a million files): the transfer
    // queue, connected before the form, has already looked at it.
    if (ShareForm* page = GetShareForm(user))
        page->SetShare(std::move(folders));
}

void SharesForm::OnConnectionToUserFailed(QString user, QString connectionType)
{
    // Only connections of type "P" concern browse pages; every other type is ignored.
    if (connectionType != u"P")
        return;
    // Only a page still waiting for its listing: a failed download request
    // to the same user leaves a shown listing alone.
    ShareForm* page = GetShareForm(user);
    if (page && !page->Share() && !page->IsBuilding())
        page->ShowConnectionFailed();
}

void SharesForm::OnActionTriggered(QWidget* widget, QString id)
{
    // Each page is asked, and any page whose Owns matches the widget handles the action.
    for (int n = 0; n < m_pages->count(); ++n)
        if (auto* page = qobject_cast<ShareTreePage*>(m_pages->widget(n)); page && page->Owns(widget))
            page->OnActionTriggered(widget, id);
}

void SharesForm::OnTabContextMenu(const QPoint& at)
{
    auto* page = qobject_cast<ShareTreePage*>(m_pages->widget(m_pages->tabBar()->tabAt(at)));
    // tabAt gives -1 outside a tab, widget(-1) gives null, and the menu is then skipped.
    if (!page)
        return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("pageUserMenu"));
    // Because popup returns at once, the menu deletes itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    UserMenuOptions(menu, page->User(), page);
    // popup, never exec: nothing may wait on a menu.
    menu->popup(m_pages->tabBar()->mapToGlobal(at));
}

void SharesForm::ClosePage(int index)
{
    // The page removes its share items as it goes.
    delete m_pages->widget(index);
}
