#pragma once

#include <QString>
#include <QWidget>

#include "core/Data.h"

class LogPane;
class QTabWidget;
class QTreeWidget;

// The Diagnostics tab: one read-only pane per log category, and the users
// whose status the client is tracking. Installs itself as the log's sink.
class DiagnosticsForm : public QWidget, public DataHandler {
    Q_OBJECT
public:
    // Most lines a pane keeps; the oldest go first.
    static constexpr int kMaxLinesPerPane = 20000;

    explicit DiagnosticsForm(QWidget* parent = nullptr);
    ~DiagnosticsForm() override;

    // Installs the tracked-user handlers; needs the users' part of the schema.
    void Init();
    void Log(const QString& category, int level, const QString& message, ItemPtr item);
    void RegisterLoggableItemType(QString typeName);

private:
    LogPane* PaneFor(const QString& category);
    void SetRowStatus(ItemPtr user);
    void OnUserTracked(ItemPtr user);
    void OnUserUntracked(ItemPtr user);
    void OnUserOnline(ItemPtr user);
    void OnUserOffline(ItemPtr user);
    void OnUserRemoved(ItemPtr user);
    void OnTrackUserNodeRemoved(ItemPtr node);
    void RemoveOwnItems();

    QTabWidget* m_logTabs;
    QTreeWidget* m_trackedUsers;
};
