#pragma once

#include <QString>
#include <QWidget>

#include <vector>

#include "core/Item.h"

class QLineEdit;
class QPlainTextEdit;
class QToolButton;

// A chat log file in a read-only pane with a find bar. The file is read in
// one piece (a busy room's log runs to many megabytes); lines logged while
// the form is open are appended to it. The form is named in the graph by a
// "chat_log_form" item joined to its room or user.
class ChatLogForm : public QWidget {
    Q_OBJECT
public:
    // owner: the "room" or "user" item whose log this is (may be null).
    explicit ChatLogForm(const QString& path, ItemPtr owner = ItemPtr(), QWidget* parent = nullptr);
    ~ChatLogForm() override;

    QString Path() const { return m_path; }
    void AppendLine(const QString& line);
    // The open log form of a room or user item, or null.
    static ChatLogForm* Of(ItemPtr owner);

    QPlainTextEdit* Pane() const { return m_pane; }
    QLineEdit* FindInput() const { return m_find; }
    QToolButton* BackButton() const { return m_back; }
    QToolButton* ForwardButton() const { return m_forward; }
    // Where the current match starts, or -1.
    int CurrentMatch() const;
    int MatchCount() const { return int(m_matches.size()); }

public slots:
    void FindNext();
    void FindPrevious();
    void OnActionTriggered(QWidget* widget, const QString& id);

private slots:
    void OnFindTextChanged(const QString& text);
    void Highlight();

private:
    void Load();
    void ScanMatches();
    void SelectMatch(std::size_t index);
    void UpdateButtons();
    void AskToClear();

    QString m_path;
    ItemPtr m_item;
    QPlainTextEdit* m_pane;
    QLineEdit* m_find;
    QToolButton* m_back;
    QToolButton* m_forward;
    // The text in lower case, so that a find is one plain scan.
    QString m_folded;
    bool m_foldedValid = false;
    QString m_needle;
    std::vector<qsizetype> m_matches;  // start of each match, ascending
    qsizetype m_current = -1;          // index into m_matches
};
