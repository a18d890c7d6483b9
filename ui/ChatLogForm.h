#pragma once

#include <QString>
#include <QWidget>

#include <optional>

#include "core/Item.h"
#include "presentation/ChatLogModel.h"

class QLineEdit;
class QTableView;
class QToolButton;
class ChatLogLineDelegate;

// A chat log file in a read-only table of its lines with a find bar. The
// file is read in one piece by the model's worker (a busy room's log runs to
// many megabytes) and only the lines on screen are drawn; lines logged while
// the form is open are appended. (A table rather than a list: a list view
// lays out every row again whenever one is added.) The form is named in the graph by a
// "chat_log_form" item joined to its room or user.
class ChatLogForm : public QWidget {
    Q_OBJECT
public:
    using Position = ChatLogModel::Position;

    // owner: the "room" or "user" item whose log this is (may be null).
    explicit ChatLogForm(const QString& path, ItemPtr owner = ItemPtr(), QWidget* parent = nullptr);
    ~ChatLogForm() override;

    QString Path() const { return m_path; }
    void AppendLine(const QString& line);
    // The open log form of a room or user item, or null.
    static ChatLogForm* Of(ItemPtr owner);

    QTableView* View() const { return m_view; }
    ChatLogModel* Model() const { return m_model; }
    QLineEdit* FindInput() const { return m_find; }
    QToolButton* BackButton() const { return m_back; }
    QToolButton* ForwardButton() const { return m_forward; }
    // Where the current match starts ({-1, 0} when there is none) and its text as shown.
    Position CurrentMatch() const { return m_current.value_or(Position{-1, 0}); }
    QString SelectedText() const;

public slots:
    void FindNext();
    void FindPrevious();
    void OnActionTriggered(QWidget* widget, const QString& id);

private slots:
    void OnLoaded();
    void OnMatchesReady();
    void OnLinesAppended();
    void OnCurrentRowChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Widens the one column to fit the longest line, the view and `needed`.
    void FitColumn(int needed = 0);
    void SelectMatch(Position match);
    void UpdateButtons();
    void CopySelectedLines();
    void AskToClear();

    QString m_path;
    ItemPtr m_item;
    ChatLogModel* m_model;
    QTableView* m_view;
    ChatLogLineDelegate* m_delegate;
    QLineEdit* m_find;
    QToolButton* m_back;
    QToolButton* m_forward;
    // Where finds start from when no match is current: like a text cursor,
    // at the end of the log once it is shown, at a line's start when the
    // user picks that line.
    Position m_cursor;
    std::optional<Position> m_current;
    bool m_findPending = false;  // a find was started: select its first match
    bool m_selecting = false;    // the current row moves to a match, not by the user
    bool m_atEnd = true;         // the view follows appended lines
    int m_neededWidth = 0;       // the widest line drawn so far
};
