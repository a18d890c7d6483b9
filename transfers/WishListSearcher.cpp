/*
 * Drives the wish-list search rotation. The server's wait signal sets the timer period and starts
 * the timer. Each tick sends the text of one enabled item as a search. The place in the
 * alphabetical list is kept in the wish_list_search_index setting, so turns advance from tick to
 * tick. The constructor resets that setting to 0.
 */
#include "transfers/WishListSearcher.h"

#include <QTimer>

#include <algorithm>
#include <limits>

#include "core/Data.h"
#include "core/ItemSet.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/Server.h"

WishListSearcher* wishListSearcher = nullptr;

namespace {
const QString kCategory = QStringLiteral("Wish List");
}

WishListSearcher::WishListSearcher(QObject* parent) : QObject(parent), m_timer(new QTimer(this))
{
    if (gp_server)
        connect(gp_server, &Server::WishListWait, this, &WishListSearcher::OnWishListWait);
    SetVSetting("wish_list_search_index", Value("0"));
    connect(m_timer, &QTimer::timeout, this, &WishListSearcher::OnSearchTimerTimeout);
}

int WishListSearcher::Interval() const
{
    return m_timer->isActive() ? m_timer->interval() : 0;
}

void WishListSearcher::OnWishListWait(uint seconds)
{
    SetVSetting("wish_list_wait", Value(seconds));
    m_timer->stop();
    // The figure comes from the server: a zero period would send searches as
    // fast as the loop turns, and a huge one does not fit the timer.
    const qint64 interval = std::clamp<qint64>(qint64(seconds) * 1000, 1000, std::numeric_limits<int>::max());
    Log(kCategory, 1, tr("Wish list wait period set to %1 milliseconds").arg(interval));
    m_timer->setInterval(int(interval));
    m_timer->start();
}

void WishListSearcher::OnSearchTimerTimeout()
{
    const long long index = GetVSettingInt("wish_list_search_index");
    ItemPtr enabled = d.GetType("wish_list_item_enabled")->GetGlobalNullItem();
    const std::list<ItemPtr> items = g("wish_list_item").Connected(enabled).SortAlphabetic(true);
    if (items.empty())
        return;
    const long long count = static_cast<long long>(items.size());
    auto it = items.begin();
    // The stored index can be larger than the count if items were disabled since the last tick,
    // and a negative index is treated as 0. Example: with 3 items and index 5, the item at
    // position 2 is sent, and the next index, 6, is not below 3, so 0 is stored.
    std::advance(it, std::max(0LL, index) % count);
    const QString text = it->AsString();
    if (gp_server)
        gp_server->FileSearch(text, true);
    Log(kCategory, 1, tr("Sent wish list search: %1").arg(text));
    const long long next = std::max(0LL, index) + 1;
    SetVSetting("wish_list_search_index", Value(next < count ? next : 0LL));
}
