#pragma once

#include <QObject>
#include <QTimer>

#include <map>
#include <string>

#include "core/Item.h"
#include "net/FileInfoMap.h"
#include "presentation/ShareFolderTree.h"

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
    // The finished share's folders as a tree, made while building (once).
    ShareFolderTree TakeFolders();
    std::size_t FoldersBuilt() const { return m_foldersBuilt; }

signals:
    void Finished(ItemPtr share);

private:
    void BuildSlice();
    // Builds the next folder with its files; false when none is left.
    bool BuildNextFolder();
    void ReleaseIndex();

    // What is left to build: a folder leaves it once built, so that the
    // listing is freed a slice at a time rather than in one go at the end.
    FileInfoMap m_listing;
    std::map<std::string, int> m_byPath;  // node numbers in m_folders
    ShareFolderTree m_folders;
    ItemPtr m_share;
    QTimer m_timer;
    qint64 m_sliceNs = 0;
    std::size_t m_foldersBuilt = 0;
    bool m_finished = false;
};
