/*
 * Edits the note about one user and keeps at most one such dialog per user. Each dialog is joined
 * to its user through a user_note_dialog item that the constructor makes and the destructor
 * removes. Open finds the open dialog through that item while it lives and builds a new one after
 * it closes. Saving and clearing write the user's user_note partner directly.
 */
#include "ui/UserNoteDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Data.h"
#include "core/Schema.h"

namespace {
using namespace SchemaWords;
const TypeDecl kTypes[] = {
    {"user_note_dialog", Primary, value, yes, no},
};
const RelationDecl kRelations[] = {
    {"user_note_dialog", "user", One, One, no},
};
}  // namespace

// Must run before any dialog is built, because the constructor gets an item of this type.
void UserNoteDialog::Init()
{
    DeclareTypes(kTypes);
    DeclareRelations(kRelations);
}

UserNoteDialog* UserNoteDialog::Open(const QString& user, QWidget* parent)
{
    const ItemPtr u = d.GetType("user")->GetItem(Value(user));
    UserNoteDialog* dialog = nullptr;
    if (const ItemPtr open = u["user_note_dialog"])
        dialog = open.AsPointer<UserNoteDialog>();
    else
        dialog = new UserNoteDialog(u, parent);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

UserNoteDialog::UserNoteDialog(ItemPtr user, QWidget* parent) : QDialog(parent), m_user(user)
{
    setObjectName(QStringLiteral("userNoteDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("User Note for [%1]").arg(user.AsString()));
    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("userNoteText"));
    m_text->setAccessibleName(tr("Note"));
    if (const ItemPtr note = user["user_note"])
        m_text->setPlainText(note.AsString());
    auto* buttons = new QDialogButtonBox;
    QPushButton* save = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    save->setObjectName(QStringLiteral("saveNoteButton"));
    QPushButton* clear = buttons->addButton(tr("Clear"), QDialogButtonBox::ResetRole);
    clear->setObjectName(QStringLiteral("clearNoteButton"));
    connect(save, &QPushButton::clicked, this, &UserNoteDialog::Save);
    connect(clear, &QPushButton::clicked, this, &UserNoteDialog::Clear);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(tr("Note about %1:").arg(user.AsString()));
    label->setBuddy(m_text);
    layout->addWidget(label);
    layout->addWidget(m_text);
    layout->addWidget(buttons);
    resize(360, 240);

    // The item is keyed by this dialog's address, so it belongs to this dialog alone.
    m_item = d.GetType("user_note_dialog")->GetItem(Value(QString::number(quintptr(this))));
    m_item += user;
}

// WA_DeleteOnClose makes every close run this, which leaves the user free for a new dialog.
UserNoteDialog::~UserNoteDialog()
{
    m_item.Remove();
}

// Surrounding whitespace is trimmed, and text that is empty after trimming removes the note; for
// example, "  \n" clears the note while " hi " saves "hi". Users whose notes have the same text
// share one note item.
void UserNoteDialog::Save()
{
    const QString text = m_text->toPlainText().trimmed();
    if (text.isEmpty())
        m_user.Disconnect("user_note");
    else
        m_user += d.GetType("user_note")->GetItem(Value(text));
    close();
}

// The note is removed at once, and the dialog stays open for new text.
void UserNoteDialog::Clear()
{
    m_text->clear();
    m_user.Disconnect("user_note");
}
