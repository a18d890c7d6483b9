#pragma once

#include <QDialog>

#include "core/Item.h"

class QPlainTextEdit;

// The note about one user: "Save" stores the text as the user's "user_note",
// "Clear" removes it. One dialog per user, named in the graph by a
// "user_note_dialog" item; opening it again raises the open one.
class UserNoteDialog : public QDialog {
    Q_OBJECT
public:
    // Declares "user_note_dialog"; once, at start-up.
    static void Init();
    // Shows the user's dialog, creating it when none is open.
    static UserNoteDialog* Open(const QString& user, QWidget* parent = nullptr);

    QPlainTextEdit* Editor() const { return m_text; }

public slots:
    void Save();
    void Clear();

private:
    UserNoteDialog(ItemPtr user, QWidget* parent);
    ~UserNoteDialog() override;

    ItemPtr m_user;
    ItemPtr m_item;
    QPlainTextEdit* m_text;
};
