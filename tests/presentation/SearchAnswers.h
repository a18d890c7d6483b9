/*
 * Builds search requests and users' answers in the graph held by `d`, so tests and the benchmark
 * can fill the same items the peer layer would. StoreSearch makes the request item, keyed by its
 * token. StoreAnswer then hangs one "search_results" item off that request. That item holds one
 * "search_result" per FoundFile, with its name, folder, size and the optional audio attributes,
 * plus the user's slot, speed and queue. Call StoreSearch first and pass its item to StoreAnswer.
 */
#pragma once

#include <QList>
#include <QString>

#include <utility>

#include "core/Data.h"

// Searches and users' answers stored in the graph as the peer layer stores
// them, for the model, the forms and the benchmark.

struct FoundFile {
    // Only path and size are required; a zero or empty default tells StoreAnswer to leave that
    // attribute off.
    FoundFile(QString p, qint64 s, int b = 0, QString m = QString(), int l = 0)
        : path(std::move(p)), size(s), bitrate(b), mode(std::move(m)), length(l)
    {
    }
    QString path;  // "folder\name"
    qint64 size;
    int bitrate;   // 0: none
    QString mode;  // "vbr", "cbr" or empty
    int length;    // seconds; 0: none
};

inline ItemPtr StoreSearch(quint32 token, const QString& text, bool wishList = false)
{
    ItemPtr request = d.GetType("search_request")->NewItem(Value(token));
    request += d.GetType("search_request_text")->GetItem(Value(text));
    // A wish-list search is marked by linking the one global null item of "wishlist_search", not
    // by a value.
    if (wishList)
        request += d.GetType("wishlist_search")->GetGlobalNullItem();
    return request;
}

// One user's answer: a "search_results" item owned by the request.
inline ItemPtr StoreAnswer(ItemPtr request, const QString& user, bool freeSlot, quint32 queue, quint32 speed,
                           const QList<FoundFile>& files)
{
    ItemPtr results = d.GetType("search_results")->NewItem();
    for (const FoundFile& file : files) {
        // `cut` is the last backslash, or -1 when there is none. For "a\b\c.mp3", cut is 3, the
        // name is "c.mp3" and the folder is "a\b". Without a backslash, mid(0) keeps the whole
        // path and the folder is empty.
        const qsizetype cut = file.path.lastIndexOf(QLatin1Char('\\'));
        ItemPtr result = d.GetType("search_result")->NewItem();
        results += result;
        result += d.GetType("search_result_file_name")->GetItem(Value(file.path.mid(cut + 1)));
        result += d.GetType("search_result_file_folder")->GetItem(Value(cut < 0 ? QString() : file.path.left(cut)));
        // The size is cast to unsigned long long, so it is stored through that Value overload.
        result += d.GetType("file_size")->GetItem(Value(static_cast<unsigned long long>(file.size)));
        if (file.bitrate)
            result += d.GetType("bitrate")->GetItem(Value(file.bitrate));
        if (!file.mode.isEmpty())
            result += d.GetType("bitrate_mode")->GetItem(Value(file.mode));
        if (file.length)
            result += d.GetType("length_seconds")->GetItem(Value(file.length));
    }
    request += results;
    results += d.GetType("user")->GetItem(Value(user));
    results += d.GetType("search_results_user_available")->GetItem(Value(freeSlot ? "yes" : "no"));
    results += d.GetType("search_results_user_speed")->GetItem(Value(speed));
    results += d.GetType("search_results_uploads_in_queue")->GetItem(Value(queue));
    return results;
}
