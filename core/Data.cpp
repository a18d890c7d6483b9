/*
 * Keeps the store's types, each registered under its name and its index, and answers queries over
 * the links between items. A sweep takes items from the touched list and removes each one that is
 * no longer held; what holds it depends on the primacy of its type. Primary items stay while
 * owned. Secondary items stay while an owned Primary partner can be reached through owned
 * Secondary partners. Tertiary items stay while an item that stays points to them. Path handlers
 * share one Data handler per type pair and direction, DeliverPathEvent finds the roots of each
 * path an event completes, and watch sets and deferred deletion let handlers remove items or
 * handlers during delivery.
 */
#include "core/Data.h"

#include <algorithm>
#include <chrono>
#include <limits>

// The store that DataHandler::RemovePathHandler reaches by name.
Data d;

namespace {
// Room the sweep's work list keeps at hand: about 4 items per shared file of
// a 2,000,000-file walk. Only address space until used, and it spares a
// large walk the copy of the whole list each time it would double.
constexpr std::size_t kTouchedRoom = std::size_t(1) << 23;
}  // namespace

Data::Data()
{
    m_touched.reserve(kTouchedRoom);
}

Data::~Data()
{
    // A registered record owns its handler, and its path tree goes with it through the root's
    // smart pointer.
    for (PathNodeHandlerInfo* info : m_pathRecords) {
        delete info->handler;
        delete info;
    }
    for (PathNodeHandlerInfo* info : m_deadRecords)
        delete info;
    // The sweep lists are emptied before any item is destroyed, so neither list is left holding
    // items that are gone.
    m_touched.clear();
    m_kept.clear();
    // Items first (quietly), so no type is gone while another's items point to it.
    for (Type* t : m_typesByIndex)
        if (t)
            t->DestroyItemsQuietly();
    for (Type* t : m_typesByIndex)
        delete t;
}

// A duplicate name throws. The index is the type's position in m_typesByIndex, so the first type
// gets 0 and the next 1. Adding a type invalidates the owner and partner cache, which is rebuilt
// on the next IsOwned or HasOwnedPrimaryPartner; typeAddedEvent listeners see the type already
// registered.
Type* Data::NewType(const std::string& name, Primacy primacy, bool nullType, bool createOnLookup)
{
    if (m_types.count(name))
        throw TypeAlreadyExistsException();
    auto index = std::uint32_t(m_typesByIndex.size());
    Type* t = new Type(this, name, primacy, nullType, createOnLookup, index);
    m_types.emplace(name, t);
    m_typesByIndex.push_back(t);
    m_schemaCacheValid = false;
    typeAddedEvent.Notify(t);
    return t;
}

Type* Data::GetType(std::string_view name) const
{
    Type* t = HasType(name);
    if (!t)
        throw TypeNotFoundException();
    return t;
}

// The map must accept a string_view here, so a lookup builds no std::string.
Type* Data::HasType(std::string_view name) const
{
    auto it = m_types.find(name);
    return it == m_types.end() ? nullptr : it->second;
}

// out is cleared first, so it ends up holding exactly the registered types.
void Data::GetTypes(std::map<std::string, Type*>& out) const
{
    out.clear();
    out.insert(m_types.begin(), m_types.end());
}

void Data::RemoveAllItems()
{
    // The types are copied out first, so the loop does not walk m_types itself while removals run
    // their handlers.
    const std::vector<Type*> types = [this] {
        std::vector<Type*> v;
        for (auto& [name, t] : m_types)
            v.push_back(t);
        return v;
    }();
    for (Type* t : types)
        t->RemoveAllItems();
}

Data::WatchSet::WatchSet(Data* data) : m_data(data)
{
    // A set registers itself with the store, so Unwatch can reach it for as long as it lives.
    m_data->m_watchSets.push_back(this);
}

Data::WatchSet::~WatchSet()
{
    // Items still held are released, so each item's watch count keeps matching the number of sets
    // that hold it.
    for (auto& [identity, item] : m_items)
        --item->m_watchCount;
    m_data->m_watchSets.erase(std::find(m_data->m_watchSets.begin(), m_data->m_watchSets.end(), this));
}

void Data::WatchSet::Insert(Item* item)
{
    // Keyed by identity: inserting the same item twice holds it once and raises its count once.
    if (m_items.emplace(item->Identity(), item).second)
        ++item->m_watchCount;
}

Item* Data::WatchSet::TakeFirst()
{
    // Precondition: the set is not empty.
    Item* item = m_items.begin()->second;
    m_items.erase(m_items.begin());
    --item->m_watchCount;
    return item;
}

void Data::Unwatch(Item* item)
{
    // Drops the item from every live set and lowers its watch count once for each set that held
    // it.
    for (WatchSet* w : m_watchSets)
        if (w->m_items.erase(item->Identity()))
            --item->m_watchCount;
}

std::size_t Data::RemoveItems(const std::vector<Item*>& items)
{
    // The items are held in a watch set rather than walked directly. Duplicates then count once,
    // and an item that leaves through Unwatch while an earlier one is removed is not removed
    // again.
    WatchSet pending(this);
    for (Item* item : items)
        pending.Insert(item);
    std::size_t count = 0;
    while (!pending.IsEmpty()) {
        pending.TakeFirst()->Remove();
        ++count;
    }
    return count;
}

void Data::GetTypeOwningTypes(Type* type, std::set<Type*, TypeLess>& out) const
{
    // A slot's position is the other type's index. out is not cleared, so callers can gather the
    // owners of several types into one set.
    for (std::uint32_t index = 0; index < type->m_slots.size(); ++index) {
        const Type::Slot& slot = type->m_slots[index];
        if (slot.related && slot.info.owned)
            out.insert(m_typesByIndex[index]);
    }
}

void Data::Forget(Item* item)
{
    // Nulls the item's entry in the touched list through its stored slot, without a search; the
    // sweep skips null entries.
    if (item->m_touchSlot != Item::kNotTouched) {
        m_touched[item->m_touchSlot] = nullptr;
        item->m_touchSlot = Item::kNotTouched;
    }
    // Forgetting what was found to stay is always safe, and rare enough.
    if (item->m_mark == Item::Mark::Kept)
        ClearKept();
}

void Data::RebuildSchemaCache()
{
    // For each type, m_owners lists the indexes of the related types marked owned, and
    // m_primaryPartners lists the related types that are Primary.
    m_owners.assign(m_typesByIndex.size(), {});
    m_primaryPartners.assign(m_typesByIndex.size(), {});
    for (Type* t : m_typesByIndex) {
        if (!t)
            continue;
        for (std::uint32_t index = 0; index < t->m_slots.size(); ++index) {
            const Type::Slot& slot = t->m_slots[index];
            if (!slot.related || !m_typesByIndex[index])
                continue;
            if (slot.info.owned)
                m_owners[t->Index()].push_back(index);
            if (m_typesByIndex[index]->GetPrimacy() == Primary)
                m_primaryPartners[t->Index()].push_back(index);
        }
    }
    m_schemaCacheValid = true;
}

bool Data::IsOwned(const Item* item)
{
    if (!m_schemaCacheValid)
        RebuildSchemaCache();
    // An item is owned only if it has a link of every owning type. If A and B own its type, an
    // item linked only to an A is not owned. A type with no owners makes every item of it owned.
    for (const std::uint32_t owner : m_owners[item->m_type->Index()])
        if (!item->m_links.HasType(owner))
            return false;
    return true;
}

bool Data::HasOwnedPrimaryPartner(const Item* item)
{
    if (!m_schemaCacheValid)
        RebuildSchemaCache();
    // Stops at the first partner of a Primary type that is not being removed and is itself owned.
    for (const std::uint32_t type : m_primaryPartners[item->m_type->Index()]) {
        bool found = false;
        item->m_links.ForEachOfTypeUntil(type, [&](const LinkSet::Entry& e) {
            found = !e.item->m_removing && IsOwned(e.item);
            return found;
        });
        if (found)
            return true;
    }
    return false;
}

void Data::Keep(Item* item)
{
    item->m_mark = Item::Mark::Kept;
    m_kept.push_back(item);
}

void Data::ClearKept()
{
    for (Item* item : m_kept)
        item->m_mark = Item::Mark::None;
    m_kept.clear();
    // A list that grew past kTouchedRoom gives its memory back instead of keeping it.
    if (m_kept.capacity() > kTouchedRoom)
        std::vector<Item*>().swap(m_kept);
}

bool Data::IsReached(Item* item, std::vector<Item*>& gone)
{
    // A Primary item marks its non-Primary partners, and a marked Secondary
    // item marks its own: the owned Secondary items joined to this one are
    // reached together, or not at all.
    if (item->m_mark == Item::Mark::Kept)
        return true;
    // Marking each visited item Visiting makes it pushed at most once. At the end, every visited
    // item shares the one verdict.
    item->m_mark = Item::Mark::Visiting;
    m_visiting.push_back(item);
    m_searchStack.push_back(item);
    bool found = false;
    // A depth-first walk. Say S1 links to an owned Secondary S2, and S2 links to an owned Primary
    // P. S1 has no primary partner, so S2 is pushed; S2 has one, so S1 and S2 are both kept.
    while (!found && !m_searchStack.empty()) {
        Item* next = m_searchStack.back();
        m_searchStack.pop_back();
        if (HasOwnedPrimaryPartner(next)) {
            found = true;
            break;
        }
        found = next->m_links.ForEachItemUntil([&](std::uint32_t type, Item* partner) {
            if (m_typesByIndex[type]->GetPrimacy() != Secondary || partner->m_removing)
                return false;
            if (partner->m_mark == Item::Mark::Kept)
                return true;
            // Unowned Secondary partners are not walked through, and partners already being
            // visited are not pushed again.
            if (partner->m_mark == Item::Mark::None && IsOwned(partner)) {
                partner->m_mark = Item::Mark::Visiting;
                m_visiting.push_back(partner);
                m_searchStack.push_back(partner);
            }
            return false;
        });
    }
    m_searchStack.clear();
    for (Item* visited : m_visiting) {
        if (found) {
            Keep(visited);
        } else {
            visited->m_mark = Item::Mark::None;
            gone.push_back(visited);
        }
    }
    m_visiting.clear();
    return found;
}

void Data::SweepOne(Item* item, std::int32_t& removed)
{
    if (item->m_mark == Item::Mark::Kept)
        return;
    // Collects the items to remove: this one, and for a Tertiary item also the groups of any
    // partners that were not reached.
    std::vector<Item*> gone;
    // An unowned item is removed whatever the primacy of its type.
    bool keep = IsOwned(item);
    if (keep) {
        switch (item->m_type->GetPrimacy()) {
        case Primary:
            return;
        case Secondary:
            keep = IsReached(item, gone);
            break;
        case Tertiary:
            // Kept while something that stays points to it; it keeps nothing.
            keep =
                HasOwnedPrimaryPartner(item) || item->m_links.ForEachItemUntil([&](std::uint32_t type, Item* partner) {
                    return m_typesByIndex[type]->GetPrimacy() == Secondary && !partner->m_removing &&
                        partner->m_mark != Item::Mark::Visiting && IsOwned(partner) && IsReached(partner, gone);
                });
            break;
        }
    }
    // An unreached Secondary item is among its group in gone already.
    if (!keep && (item->m_type->GetPrimacy() != Secondary || gone.empty()))
        gone.push_back(item);
    if (gone.empty())
        return;
    // Every removal is counted into removed, including the items of a partner's group.
    removed += std::int32_t(RemoveItems(gone));
    // Removals disconnect: what was found to stay may no longer.
    ClearKept();
}

// The budget is in nanoseconds. At least one item is handled even with a budget of 0, and the
// clock is checked before each later one. The result is true once the list is empty, and removed
// is added to rather than set. With 2 ms and 100000 touched items, the call returns false and
// leaves the rest for the next call.
bool Data::RemoveDisconnectedItemsFor(std::int64_t budgetNs, std::int32_t* removed)
{
    const auto start = std::chrono::steady_clock::now();
    std::int32_t count = 0;
    bool first = true;
    bool done = true;
    std::size_t looked = 0;
    while (!m_touched.empty()) {
        if (!first && std::chrono::steady_clock::now() - start >= std::chrono::nanoseconds(budgetNs)) {
            done = false;
            break;
        }
        first = false;
        ++looked;
        // Taken from the back, so the most recently touched items are swept first.
        Item* item = m_touched.back();
        m_touched.pop_back();
        if (!item)
            continue;
        item->m_touchSlot = Item::kNotTouched;
        SweepOne(item, count);
    }
    // Kept marks hold only within one call, since links may change between calls.
    ClearKept();
    // After a complete sweep, a list that grew past its room, or one whose contents passed 65536
    // looked-at entries, is replaced by a fresh reservation.
    if (done && (m_touched.capacity() > kTouchedRoom || looked > 65536)) {
        // The pages a large list used go back; the room kept is only
        // address space again.
        std::vector<Item*>().swap(m_touched);
        m_touched.reserve(kTouchedRoom);
    }
    if (removed)
        *removed += count;
    return done;
}

std::int32_t Data::RemoveDisconnectedItems()
{
    std::int32_t removed = 0;
    // With the largest budget the time check never stops the loop, so the whole list is swept.
    RemoveDisconnectedItemsFor(std::numeric_limits<std::int64_t>::max(), &removed);
    return removed;
}

void Data::GetItems(const ItemSet& s, const char* typeName, ItemSet& out) const
{
    // Throws TypeNotFoundException for an unknown name. out is appended to, not cleared.
    const Type* t = GetType(typeName);
    for (const ItemPtr& m : s)
        m->GetItems(t, out);
}

ItemSet Data::GetItems(const ItemSet& s, const char* typeName) const
{
    ItemSet out;
    GetItems(s, typeName, out);
    return out;
}

ItemSet Data::GetItemSubset(const ItemSet& s, const char* typeName) const
{
    ItemSet out;
    // An empty set gives an empty result, and so does any member with no partner of the type.
    if (s.empty())
        return out;
    const Type* t = GetType(typeName);
    std::vector<std::pair<std::size_t, Item*>> members;
    for (const ItemPtr& m : s) {
        const std::size_t n = m->CountItems(t);
        if (n == 0)
            return out;
        members.emplace_back(n, m.get());
    }
    // Sorted by partner count, so only the smallest list is walked and the others are only asked
    // IsConnected. With counts 3, 50 and 1000, three candidates are each tested against the other
    // two members. The stable sort keeps the set's order when counts are equal.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    members.front().second->ForEachPartner(t, [&](Item* candidate) {
        for (std::size_t k = 1; k < members.size(); ++k)
            if (!members[k].second->IsConnected(candidate))
                return;
        out.insert(out.end(), ItemPtr(candidate));
    });
    return out;
}

ItemSet Data::GetItems(ItemPtr a, ItemPtr b, const char* typeName) const
{
    return GetItemSubset(ItemSet{a, b}, typeName);
}

ItemPtr Data::GetItem(const ItemSet& s, const char* typeName) const
{
    return GetItemSubset(s, typeName);
}

ItemPtr Data::GetItem(ItemPtr a, ItemPtr b, const char* typeName) const
{
    // The common case of the join lookup, without building sets: walk the
    // partners of whichever has fewer and return the first the other shares.
    const Type* t = GetType(typeName);
    Item* x = a.get();
    Item* y = b.get();
    // When both are the same item, any partner of the type is shared.
    if (x == y)
        return x->GetItem(t);
    const std::size_t nx = x->CountItems(t), ny = y->CountItems(t);
    if (nx == 0 || ny == 0)
        return ItemPtr();
    // When the counts are equal, the smaller ItemPtr is walked, so GetItem(a, b) and GetItem(b, a)
    // walk the same list and return the same first match.
    if (ny < nx || (ny == nx && b < a))
        std::swap(x, y);
    Item* found = nullptr;
    x->ForEachPartner(t, [&](Item* candidate) {
        if (!found && y->IsConnected(candidate))
            found = candidate;
    });
    return found;
}

void Data::AddConnectionEventHandler(Type* a, Type* b, EventHandlerBase<ConnectionInfo&>* h)
{
    if (!a->IsRelated(b))
        throw NotRelatedException();
    Type::Slot& slot = a->SlotFor(b);
    // The slot's event is created with its first handler. The handler listens only on a's slot for
    // b.
    if (!slot.connectionHandlers)
        slot.connectionHandlers = new Event<ConnectionInfo&>();
    slot.connectionHandlers->Add(h);
}

void Data::AddDisconnectionEventHandler(Type* a, Type* b, EventHandlerBase<ConnectionInfo&>* h)
{
    if (!a->IsRelated(b))
        throw NotRelatedException();
    Type::Slot& slot = a->SlotFor(b);
    if (!slot.disconnectionHandlers)
        slot.disconnectionHandlers = new Event<ConnectionInfo&>();
    slot.disconnectionHandlers->Add(h);
}

void Data::NotifyConnectionEventHandlers(Item* x, Item* y)
{
    Type* a = x->GetType();
    Type* b = y->GetType();
    // Both sides are told, each with its own item as from. Say x has type index 2 and y has 5:
    // handlers in a's slot 5 get {x, y}, and those in b's slot 2 get {y, x}. A side whose slot
    // table does not reach the other index is skipped.
    if (b->Index() < a->m_slots.size())
        if (auto* handlers = a->m_slots[b->Index()].connectionHandlers) {
            ConnectionInfo ci{x, y};
            handlers->Notify(ci);
        }
    if (a->Index() < b->m_slots.size())
        if (auto* handlers = b->m_slots[a->Index()].connectionHandlers) {
            ConnectionInfo ci{y, x};
            handlers->Notify(ci);
        }
}

void Data::NotifyDisconnectionEventHandlers(Item* x, Item* y)
{
    Type* a = x->GetType();
    Type* b = y->GetType();
    if (b->Index() < a->m_slots.size())
        if (auto* handlers = a->m_slots[b->Index()].disconnectionHandlers) {
            ConnectionInfo ci{x, y};
            handlers->Notify(ci);
        }
    if (a->Index() < b->m_slots.size())
        if (auto* handlers = b->m_slots[a->Index()].disconnectionHandlers) {
            ConnectionInfo ci{y, x};
            handlers->Notify(ci);
        }
}

// Path handlers

namespace {
bool Triggers(PathNodeRelation r, bool connection)
{
    // Has and Gets steps fire on a connection, HasNo and Loses steps on a disconnection. Condition
    // steps never fire and are only checked.
    return connection ? (r == PathNodeRelation::HasPartner || r == PathNodeRelation::GetsPartner)
                      : (r == PathNodeRelation::HasNoPartner || r == PathNodeRelation::LosesPartner);
}

// Declared ahead because it and HasMatchingPartner call each other.
bool SatisfiesBelow(const Item* item, const PathNode* node, const PathNode* skip);

// Whether item has a partner that matches node together with node's own steps.
bool HasMatchingPartner(const Item* item, const PathNode* node)
{
    bool found = false;
    item->ForEachPartner(node->GetType(), [&](Item* partner) {
        if (!found && node->Matches(partner) && SatisfiesBelow(partner, node, nullptr))
            found = true;
    });
    return found;
}

// Whether item meets every child step of node (except skip) in the current state.
// Steps met only by the event being processed are never met here.
bool SatisfiesBelow(const Item* item, const PathNode* node, const PathNode* skip)
{
    for (const auto& [child, relation] : node->Children()) {
        if (child == skip)
            continue;
        switch (relation) {
        case PathNodeRelation::HasPartner:
        case PathNodeRelation::HasPartnerCondition:
            if (!HasMatchingPartner(item, child))
                return false;
            break;
        case PathNodeRelation::HasNoPartner:
        case PathNodeRelation::HasNoPartnerCondition:
            if (HasMatchingPartner(item, child))
                return false;
            break;
        case PathNodeRelation::GetsPartner:
        case PathNodeRelation::LosesPartner:
            return false;
        }
    }
    return true;
}

// Walks from item (matching node) up to the root; collects every root reached.
void CollectRoots(Item* item, const PathNode* node, std::vector<Item*>& roots)
{
    const PathNode* parent = node->Parent();
    if (!parent) {
        // A root reached by more than one path is listed once.
        if (std::find(roots.begin(), roots.end(), item) == roots.end())
            roots.push_back(item);
        return;
    }
    const PathNodeRelation r = node->Relation();
    // Only a step that says "has a partner" can be walked upwards.
    if (r != PathNodeRelation::HasPartner && r != PathNodeRelation::HasPartnerCondition)
        return;
    item->ForEachPartner(parent->GetType(), [&](Item* up) {
        // An item above must match its node and meet that node's other steps. node is skipped,
        // since the current item already meets it.
        if (parent->Matches(up) && SatisfiesBelow(up, parent, node))
            CollectRoots(up, parent, roots);
    });
}
}  // namespace

PathNodeHandlerInfo* Data::AddPathEventHandler(PathNode* root, EventHandlerBase<ItemPtr>* h)
{
    auto* info = new PathNodeHandlerInfo;
    // The record takes both the path tree and the handler.
    info->root.reset(root);
    info->handler = h;
    // Flattens the tree depth-first into parent and child steps.
    std::vector<PathNode*> walk{root};
    while (!walk.empty()) {
        PathNode* node = walk.back();
        walk.pop_back();
        for (const auto& [child, relation] : node->Children()) {
            info->steps.push_back({node->GetType(), child->GetType(), node, child});
            walk.push_back(child);
        }
    }
    // Each firing step files the record under its pair of parent and child type indexes and makes
    // sure one Data handler listens on that pair. Condition steps file nothing.
    for (const auto& step : info->steps) {
        const PathNodeRelation r = step.child->Relation();
        const TypePair pair{step.parentType->Index(), step.childType->Index()};
        if (Triggers(r, true)) {
            EnsurePairHandler(step.parentType, step.childType, true);
            m_pathConnection[pair].insert(info);
        } else if (Triggers(r, false)) {
            EnsurePairHandler(step.parentType, step.childType, false);
            m_pathDisconnection[pair].insert(info);
        }
    }
    m_pathRecords.insert(info);
    return info;
}

void Data::EnsurePairHandler(Type* a, Type* b, bool connection)
{
    const TypePair pair{a->Index(), b->Index()};
    auto& handlers = connection ? m_pathConnectionHandlers : m_pathDisconnectionHandlers;
    // There is at most one handler per pair and direction, shared by every record filed under that
    // pair.
    if (handlers.count(pair))
        return;
    auto* h = new EventHandler<Data, ConnectionInfo&>(
        this, connection ? &Data::OnPathNodeEventConnection : &Data::OnPathNodeEventDisconnection);
    if (connection)
        AddConnectionEventHandler(a, b, h);
    else
        AddDisconnectionEventHandler(a, b, h);
    handlers[pair] = h;
}

void Data::DropPairHandlerIfUnused(const TypePair& pair, bool connection)
{
    auto& records = connection ? m_pathConnection : m_pathDisconnection;
    auto it = records.find(pair);
    // Some record still uses the pair, so its handler stays.
    if (it != records.end() && !it->second.empty())
        return;
    if (it != records.end())
        records.erase(it);
    auto& handlers = connection ? m_pathConnectionHandlers : m_pathDisconnectionHandlers;
    auto h = handlers.find(pair);
    if (h != handlers.end()) {
        h->second->removed = true;  // the pair's event disposes of it
        handlers.erase(h);
    }
}

void Data::RemovePathEventHandler(PathNodeHandlerInfo* info)
{
    if (!info || !info->registered)
        return;
    // Unregistering first makes a second call, or a delivery still holding a copy, skip this
    // record.
    info->registered = false;
    m_pathRecords.erase(info);
    for (const auto& step : info->steps) {
        const TypePair pair{step.parentType->Index(), step.childType->Index()};
        for (bool connection : {true, false}) {
            auto& records = connection ? m_pathConnection : m_pathDisconnection;
            auto it = records.find(pair);
            if (it != records.end() && it->second.erase(info))
                DropPairHandlerIfUnused(pair, connection);
        }
    }
    m_deadRecords.push_back(info);
    // While a delivery is on the stack (m_pathDepth above 0), it may still hold this record in its
    // copy, so deletion waits until the outermost delivery ends.
    if (m_pathDepth == 0)
        CollectGarbageRecords();
}

void Data::CollectGarbageRecords()
{
    std::vector<PathNodeHandlerInfo*> dead;
    dead.swap(m_deadRecords);
    for (PathNodeHandlerInfo* info : dead) {
        // The owner retired the handler (or never will call it again): ours to delete.
        delete info->handler;
        delete info;
    }
}

void Data::OnPathNodeEventConnection(ConnectionInfo& ci)
{
    DeliverPathEvent(ci, true);
}

void Data::OnPathNodeEventDisconnection(ConnectionInfo& ci)
{
    DeliverPathEvent(ci, false);
}

void Data::DeliverPathEvent(ConnectionInfo& ci, bool connection)
{
    Item* x = ci.from.get();
    Item* y = ci.to.get();
    const TypePair pair{x->GetType()->Index(), y->GetType()->Index()};
    auto& records = connection ? m_pathConnection : m_pathDisconnection;
    auto it = records.find(pair);
    if (it == records.end())
        return;
    // A copy, because handlers may add or remove records and change the set during delivery.
    const std::vector<PathNodeHandlerInfo*> copy(it->second.begin(), it->second.end());
    ++m_pathDepth;
    for (PathNodeHandlerInfo* info : copy) {
        if (!info->registered)
            continue;
        // Its owner marked the handler removed, for example through
        // DataHandler::RemoveDataHandlers, so the record is retired here at its next event.
        if (info->handler->removed) {
            RemovePathEventHandler(info);
            continue;
        }
        std::vector<Item*> roots;
        for (const auto& step : info->steps) {
            // The event's from item is the step's parent side and its to item is the child side.
            if (step.parentType != x->GetType() || step.childType != y->GetType())
                continue;
            const PathNodeRelation r = step.child->Relation();
            if (!Triggers(r, connection))
                continue;
            // y must match the child node and meet that node's own steps.
            if (!step.child->Matches(y) || !SatisfiesBelow(y, step.child, nullptr))
                continue;
            // "Has no partner" holds only when no other matching partner is left.
            if (r == PathNodeRelation::HasNoPartner && HasMatchingPartner(x, step.child))
                continue;
            // x must meet the parent node's other steps, leaving out the step this event fired.
            if (!step.parent->Matches(x) || !SatisfiesBelow(x, step.parent, step.child))
                continue;
            CollectRoots(x, step.parent, roots);
        }
        if (roots.empty())
            continue;
        // A handler may remove a later root: watch them.
        WatchSet alive(this);
        std::vector<std::uint64_t> identities;
        for (Item* root : roots) {
            alive.Insert(root);
            identities.push_back(root->Identity());
        }
        for (std::size_t k = 0; k < roots.size(); ++k) {
            // A handler may retire its own record, and the remaining roots are then dropped.
            if (!info->registered || info->handler->removed)
                break;
            if (alive.Contains(identities[k]))
                info->handler->Handle(ItemPtr(roots[k]));
        }
    }
    // Only the outermost delivery frees the retired records.
    if (--m_pathDepth == 0 && !m_deadRecords.empty())
        CollectGarbageRecords();
}

void DataHandler::RemoveDataHandlers()
{
    // Handlers are only marked. A path record whose handler is marked is unregistered at its next
    // delivery.
    for (EventHandlerRoot* h : m_handlers)
        h->removed = true;
    m_handlers.clear();
}

void DataHandler::RemovePathHandler(PathNodeHandlerInfo* info)
{
    if (!info || !info->registered)
        return;
    // Forgotten first, because RemovePathEventHandler can delete the handler at once, and a later
    // RemoveDataHandlers would then touch it.
    m_handlers.erase(info->handler);
    d.RemovePathEventHandler(info);
}
