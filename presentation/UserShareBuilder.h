#pragma once

#include <QObject>
#include <QTimer>

#include <map>
#include <string>

#include "core/Item.h"
#include "net/FileInfoMap.h"

// Turns a received listing into share items a slice of time at a time, so
// that a listing of a million files never holds up the window: a
// "user_share" with its folders and files as UserShareData describes them.
class UserShareBuilder : public QObject {
    Q_OBJECT

public:
    // Takes the listing; nothing is built before Start or BuildNow.
    explicit UserShareBuilder(FileInfoMap folders, QObject* parent = nullptr);
    // An unfinished share is removed with the builder.
    ~UserShareBuilder() override;

    // Builds for at most sliceNs per event-loop turn; Finished follows.
    void Start(qint64 sliceNs = 10'000'000);
    // Builds what is left at once and returns the share.
    ItemPtr BuildNow();
    bool IsFinished() const { return m_finished; }
    // Hands the finished share over: the builder no longer removes it.
    ItemPtr TakeShare();
    std::size_t FoldersBuilt() const { return m_foldersBuilt; }

signals:
    void Finished(ItemPtr share);

private:
    void BuildSlice();
    // Builds the next folder with its files; false when none is left.
    bool BuildNextFolder();

    FileInfoMap m_listing;
    std::map<std::string, std::set<FileInfo>>::const_iterator m_next;
    std::map<std::string, Item*> m_byPath;
    ItemPtr m_share;
    QTimer m_timer;
    qint64 m_sliceNs = 0;
    std::size_t m_foldersBuilt = 0;
    bool m_finished = false;
};
