#pragma once

#include <QtGlobal>

#include "net/Persistent.h"

// A user's statistics as the server reports them. Wire form, 20 bytes:
// speed (int32), uploads (int64), files (int32), folders (int32).
class UserStats : public Persistent {
public:
    qint32 speed = 0;    // average upload speed, bytes per second
    qint64 uploads = 0;  // number of uploads
    qint32 files = 0;    // shared files
    qint32 folders = 0;  // shared folders

    bool Read(InputStream& stream) override;
    bool Write(OutputStream& stream) const override;

    friend bool operator==(const UserStats& a, const UserStats& b)
    {
        return a.speed == b.speed && a.uploads == b.uploads && a.files == b.files && a.folders == b.folders;
    }
};
