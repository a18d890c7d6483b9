/*
 * Removes closed searches a slice at a time on the event loop. Sweep cuts each search off its
 * text, queues its token and arms a single-shot timer at zero delay. Slice then works on the
 * queued tokens until about 15 ms have passed and re-arms the timer while any are left. When the
 * queue is empty, it removes the disconnected items and emits Swept.
 */
#include "presentation/SearchSweeper.h"

#include <QElapsedTimer>
#include <QTimer>

#include "core/Data.h"

namespace {
// The longest one slice may keep the loop.
constexpr qint64 kSliceNs = 15 * 1000 * 1000;
}  // namespace

SearchSweeper::SearchSweeper(QObject* parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SearchSweeper::Slice);
}

void SearchSweeper::Sweep(const ItemSet& requests)
{
    for (ItemPtr request : requests) {
        request.Disconnect("search_request_text");
        m_requests.push_back(request.GetValue());
    }
    // A slice already waiting picks up the new tokens too.
    if (!m_timer->isActive())
        m_timer->start(0);
}

void SearchSweeper::Slice()
{
    QElapsedTimer clock;
    clock.start();
    Type* requestType = d.GetType("search_request");
    // The last token is taken first. A pass over a search that still has answers removes the
    // answers and their results but keeps the token. The next pass finds no answers, removes the
    // search itself and drops the token.
    while (!m_requests.empty() && clock.nsecsElapsed() < kSliceNs) {
        ItemPtr request = requestType->HasItem(m_requests.back());
        if (!request) {
            m_requests.pop_back();
            continue;
        }
        ItemPtr answer = request["search_results"];
        if (!answer) {
            request.Remove();
            m_requests.pop_back();
            continue;
        }
        std::vector<Item*> doomed;
        for (ItemPtr result : answer.GetItems("search_result"))
            doomed.push_back(result.get());
        doomed.push_back(answer.get());
        d.RemoveItems(doomed);
    }
    if (!m_requests.empty()) {
        m_timer->start(0);
        return;
    }
    d.RemoveDisconnectedItems();
    emit Swept();
}
