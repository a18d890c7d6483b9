#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/Event.h"
#include "core/Exceptions.h"
#include "core/Item.h"
#include "core/ItemSet.h"
#include "core/PathNode.h"
#include "core/Type.h"
#include "core/Value.h"

class Data;

// Told of every change that can alter the data file: an item of a watched
// type created or about to be removed (still connected), a connection
// between two items of watched types made or broken.
class ChangeWatcher {
public:
    virtual ~ChangeWatcher() = default;
    virtual void ItemCreated(Item* item) = 0;
    virtual void ItemRemoving(Item* item) = 0;
    virtual void LinkChanged(Item* a, Item* b) = 0;
};

// One registered path: its root step, its handler, and every step as a
// (parent, child) pair of nodes with the type pair it watches.
struct PathNodeHandlerInfo {
    struct Step {
        Type* parentType;
        Type* childType;
        PathNode* parent;
        PathNode* child;
    };
    std::unique_ptr<PathNode> root;
    EventHandlerBase<ItemPtr>* handler = nullptr;
    std::vector<Step> steps;
    bool registered = true;
};

// The graph of typed items that holds all program state. Main thread only.
class Data {
public:
    Data();
    ~Data();
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    Event<Type*> typeAddedEvent;
    Event<ItemPtr> itemAddedEvent;
    Event<ItemPtr> itemRemovedEvent;
    Event<ConnectionInfo> connectedEvent;
    Event<ConnectionInfo> disconnectedEvent;

    Type* NewType(const std::string& name, Primacy primacy, bool nullType, bool createOnLookup);
    Type* GetType(std::string_view name) const;
    Type* HasType(std::string_view name) const;
    void GetTypes(std::map<std::string, Type*>& out) const;
    std::size_t TypeCount() const { return m_types.size(); }

    void RemoveAllItems();
    // Removes the given items one by one (identity order); an item that a
    // handler removes in the meantime is skipped. Returns how many went.
    std::size_t RemoveItems(const std::vector<Item*>& items);
    // Removes items that lack an owner or cannot be reached from a Primary
    // item, and returns how many went. Only what was created or lost a
    // partner since the last sweep is looked at (with what it leads to):
    // an item kept then that has lost nothing since is still kept, so the
    // cost follows the changes, not the size of the graph.
    std::int32_t RemoveDisconnectedItems();
    // The same for about budgetNs (each step is finished); true once nothing
    // is left to look at, false when it should be called again. Adds the
    // items removed to *removed when given.
    bool RemoveDisconnectedItemsFor(std::int64_t budgetNs, std::int32_t* removed = nullptr);
    // Items the next sweep will look at.
    std::size_t SweepBacklog() const { return m_touched.size(); }
    void GetTypeOwningTypes(Type* type, std::set<Type*, TypeLess>& out) const;

    // One watcher of the changes to items of watched types (Type::SetWatched).
    void SetChangeWatcher(ChangeWatcher* watcher) { m_watcher = watcher; }

    void GetItems(const ItemSet& s, const char* typeName, ItemSet& out) const;
    ItemSet GetItems(const ItemSet& s, const char* typeName) const;
    // Items of that type that are partners of every member of s.
    ItemSet GetItemSubset(const ItemSet& s, const char* typeName) const;
    ItemSet GetItems(ItemPtr a, ItemPtr b, const char* typeName) const;
    ItemPtr GetItem(const ItemSet& s, const char* typeName) const;
    // The item of that type joining a and b (lowest identity), or null.
    ItemPtr GetItem(ItemPtr a, ItemPtr b, const char* typeName) const;

    void AddConnectionEventHandler(Type* a, Type* b, EventHandlerBase<ConnectionInfo&>* h);
    void AddDisconnectionEventHandler(Type* a, Type* b, EventHandlerBase<ConnectionInfo&>* h);
    void NotifyConnectionEventHandlers(Item* x, Item* y);
    void NotifyDisconnectionEventHandlers(Item* x, Item* y);

    // Takes ownership of the path tree; h receives the root item.
    PathNodeHandlerInfo* AddPathEventHandler(PathNode* root, EventHandlerBase<ItemPtr>* h);
    void RemovePathEventHandler(PathNodeHandlerInfo* info);

private:
    friend class Type;
    friend class Item;
    using TypePair = std::pair<std::uint32_t, std::uint32_t>;

    std::uint64_t NextSerial() { return ++m_lastSerial; }
    void Touch(Item* item)
    {
        if (item->m_touchSlot == Item::kNotTouched && !item->m_removing) {
            item->m_touchSlot = std::uint32_t(m_touched.size());
            m_touched.push_back(item);
        }
    }
    // Before an item is destroyed.
    void Forget(Item* item);
    void RebuildSchemaCache();
    bool IsOwned(const Item* item);
    bool HasOwnedPrimaryPartner(const Item* item);
    // Whether item (Secondary, owned) is reached from a Primary item; if not,
    // every item of its unreachable group is put in gone.
    bool IsReached(Item* item, std::vector<Item*>& gone);
    void Keep(Item* item);
    void SweepOne(Item* item, std::int32_t& removed);
    void ClearKept();
    void OnPathNodeEventConnection(ConnectionInfo& ci);
    void OnPathNodeEventDisconnection(ConnectionInfo& ci);
    void DeliverPathEvent(ConnectionInfo& ci, bool connection);
    void EnsurePairHandler(Type* a, Type* b, bool connection);
    void DropPairHandlerIfUnused(const TypePair& pair, bool connection);
    void CollectGarbageRecords();

    std::map<std::string, Type*, std::less<>> m_types;
    std::vector<Type*> m_typesByIndex;
    std::uint64_t m_lastSerial = 0;
    ChangeWatcher* m_watcher = nullptr;

    // The sweep's work list: items created or disconnected since it last
    // looked at them (slots of removed items are null).
    std::vector<Item*> m_touched;
    // Items known to stay during one sweep call (marked Kept; a plain list, as
    // a group reached at once can hold a million items), and the search stack.
    std::vector<Item*> m_kept;
    std::vector<Item*> m_visiting;
    std::vector<Item*> m_searchStack;
    // By type index: the owning types, and the related Primary types;
    // rebuilt when the schema grows.
    std::vector<std::vector<std::uint32_t>> m_owners;
    std::vector<std::vector<std::uint32_t>> m_primaryPartners;
    bool m_schemaCacheValid = false;

    std::map<TypePair, std::set<PathNodeHandlerInfo*>> m_pathConnection;
    std::map<TypePair, std::set<PathNodeHandlerInfo*>> m_pathDisconnection;
    std::map<TypePair, EventHandlerBase<ConnectionInfo&>*> m_pathConnectionHandlers;
    std::map<TypePair, EventHandlerBase<ConnectionInfo&>*> m_pathDisconnectionHandlers;
    std::set<PathNodeHandlerInfo*> m_pathRecords;
    std::vector<PathNodeHandlerInfo*> m_deadRecords;
    int m_pathDepth = 0;

    // A set of items that removes each item from itself when it is removed,
    // so that a loop over it never meets a destroyed item.
    class WatchSet {
    public:
        explicit WatchSet(Data* data);
        ~WatchSet();
        WatchSet(const WatchSet&) = delete;
        WatchSet& operator=(const WatchSet&) = delete;
        void Insert(Item* item);
        bool IsEmpty() const { return m_items.empty(); }
        bool Contains(std::uint64_t identity) const { return m_items.count(identity) != 0; }
        Item* TakeFirst();
        // Keyed by identity, so that a removed item is never dereferenced.
        std::map<std::uint64_t, Item*> m_items;

    private:
        Data* m_data;
    };
    void Unwatch(Item* item);
    std::vector<WatchSet*> m_watchSets;
};

extern Data d;

// Base of every object that owns graph handlers. Its handlers are retired
// (never called again) when it is destroyed or calls RemoveDataHandlers.
class DataHandler {
public:
    DataHandler() = default;
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;
    virtual ~DataHandler() { RemoveDataHandlers(); }

    void RemoveDataHandlers();
    // Unregisters one path handler now (and destroys it).
    void RemovePathHandler(PathNodeHandlerInfo* info);

protected:
    // Registration helpers: each creates one handler, registers it and keeps it.
    template <class Owner>
    void AddItemAddedHandler(const char* typeName, void (Owner::*f)(ItemPtr))
    {
        d.GetType(typeName)->itemAddedEvent.Add(Keep(new EventHandler<Owner, ItemPtr>(Self<Owner>(), f)));
    }
    template <class Owner>
    void AddItemRemovedHandler(const char* typeName, void (Owner::*f)(ItemPtr))
    {
        d.GetType(typeName)->itemRemovedEvent.Add(Keep(new EventHandler<Owner, ItemPtr>(Self<Owner>(), f)));
    }
    template <class Owner>
    void AddConnectedHandler(const char* typeName, void (Owner::*f)(ConnectionInfo))
    {
        d.GetType(typeName)->connectedEvent.Add(Keep(new EventHandler<Owner, ConnectionInfo>(Self<Owner>(), f)));
    }
    template <class Owner>
    void AddDisconnectedHandler(const char* typeName, void (Owner::*f)(ConnectionInfo))
    {
        d.GetType(typeName)->disconnectedEvent.Add(Keep(new EventHandler<Owner, ConnectionInfo>(Self<Owner>(), f)));
    }
    // f receives from = the item of typeA.
    template <class Owner>
    void AddConnectionHandler(const char* typeA, const char* typeB, void (Owner::*f)(ConnectionInfo&))
    {
        auto h = std::make_unique<EventHandler<Owner, ConnectionInfo&>>(Self<Owner>(), f);
        d.AddConnectionEventHandler(d.GetType(typeA), d.GetType(typeB), h.get());  // may raise
        Keep(h.release());
    }
    template <class Owner>
    void AddDisconnectionHandler(const char* typeA, const char* typeB, void (Owner::*f)(ConnectionInfo&))
    {
        auto h = std::make_unique<EventHandler<Owner, ConnectionInfo&>>(Self<Owner>(), f);
        d.AddDisconnectionEventHandler(d.GetType(typeA), d.GetType(typeB), h.get());
        Keep(h.release());
    }
    // Takes ownership of the path tree rooted at root.
    template <class Owner>
    PathNodeHandlerInfo* AddPathHandler(PathNode* root, void (Owner::*f)(ItemPtr))
    {
        return d.AddPathEventHandler(root, Keep(new EventHandler<Owner, ItemPtr>(Self<Owner>(), f)));
    }

private:
    template <class H>
    H* Keep(H* h)
    {
        m_handlers.insert(h);
        return h;
    }
    template <class Owner>
    Owner* Self()
    {
        return static_cast<Owner*>(this);
    }

    std::set<EventHandlerRoot*> m_handlers;
};
