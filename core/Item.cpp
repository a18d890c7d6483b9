#include "core/Item.h"

#include <QString>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "core/Data.h"

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // the sanitizer must see every item's lifetime
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// Freed slots are reused; blocks stay for the life of the program. A slot
// costs the item's size, without the allocator's header per allocation.
// Blocks are 2 MiB, aligned and marked for huge pages: a graph of millions
// of items then costs a few hundred page faults instead of one per 4 KiB,
// which is most of what a large load spends in the kernel.
//
// A huge page may first have to be made by moving other memory aside, which
// the kernel does in the fault, on the thread that touches the block first:
// 30-60 ms at once on the window's thread during a large walk. So the next
// block is mapped and touched ahead of time on a thread of the pool's own.
class ItemPool {
public:
    void* Take(std::size_t size)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (Slot* slot = m_free) {
            m_free = slot->next;
            return slot;
        }
        const bool newBlock = m_next + size > m_end;
        if (newBlock) {
            char* block = m_spare;
            m_spare = nullptr;
            if (!block)
                block = NewBlock();  // none ready: the first, or the helper fell behind
            if (!block)
                throw std::bad_alloc();
            m_next = block;
            m_end = m_next + kBlockBytes;
        }
        void* slot = m_next;
        m_next += size;
        if (newBlock)
            AskForSpare(lock);
        return slot;
    }
    void Give(void* p)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_free = new (p) Slot{m_free};
    }

private:
    struct Slot {
        Slot* next;
    };
    static constexpr std::size_t kBlockBytes = std::size_t(2) << 20;

    // Null when the system has no memory to map.
    static char* NewBlock()
    {
        // Twice the size, then the unaligned ends go back.
        void* p = ::mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        auto* start = static_cast<char*>(p);
        auto* block =
            reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kBlockBytes - 1) & ~(kBlockBytes - 1));
        if (block > start)
            ::munmap(start, std::size_t(block - start));
        if (char* tail = block + kBlockBytes; tail < start + 2 * kBlockBytes)
            ::munmap(tail, std::size_t(start + 2 * kBlockBytes - tail));
        ::madvise(block, kBlockBytes, MADV_HUGEPAGE);
        return block;
    }

    // With the lock held: has the helper prepare the next block, starting
    // it the first time. Without a helper every block is mapped in Take.
    void AskForSpare(std::unique_lock<std::mutex>& lock)
    {
        m_wantSpare = true;
        if (!m_helperStarted) {
            m_helperStarted = true;
            try {
                std::thread([this] { PrepareSpares(); }).detach();
            } catch (const std::system_error&) {
                m_wantSpare = false;
            }
        }
        lock.unlock();
        m_wanted.notify_one();
    }

    void PrepareSpares()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wanted.wait(lock, [this] { return m_wantSpare && !m_spare; });
            m_wantSpare = false;
            lock.unlock();
            char* block = NewBlock();
            if (block) {
                // Every page touched here, huge or not, is one the taker
                // does not fault in.
                for (std::size_t offset = 0; offset < kBlockBytes; offset += 4096)
                    static_cast<volatile char*>(block)[offset] = 0;
            }
            lock.lock();
            if (!block)
                return;  // Take maps its own from now on
            m_spare = block;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wanted;
    Slot* m_free = nullptr;
    char* m_next = nullptr;
    char* m_end = nullptr;
    char* m_spare = nullptr;  // a touched block for the next Take that needs one
    bool m_wantSpare = false;
    bool m_helperStarted = false;
};

ItemPool& Pool()
{
    static auto* pool = new ItemPool;  // never destroyed: items may outlive static destruction
    return *pool;
}
}  // namespace

void* Item::operator new(std::size_t size)
{
    static_assert(sizeof(Item) >= sizeof(void*) && alignof(Item) <= alignof(void*));
    return kPooled ? Pool().Take(sizeof(Item)) : ::operator new(size);
}

void Item::operator delete(void* p)
{
    if (kPooled)
        Pool().Give(p);
    else
        ::operator delete(p);
}

Item::Item(Type* type, Value value, std::uint64_t serial) : m_type(type), m_value(std::move(value)), m_serial(serial) {}

LinkSet::Key Item::KeyAsPartner() const
{
    return LinkSet::MakeKey(m_type->Index(), m_serial);
}

Item* Item::Connect(Item* other)
{
    Type* a = m_type;
    Type* b = other->m_type;
    const RelationInfo* r = a->FindRelation(b);
    if (!r)
        throw NotRelatedException();
    const OneOrMany thisEnd = r->thisEnd, otherEnd = r->otherEnd;
    if (thisEnd == Many && otherEnd == Many) {
        // Nothing to replace: one insertion tells whether we were connected,
        // and the smaller side answers that faster.
        Item* small = m_links.Size() <= other->m_links.Size() ? this : other;
        Item* large = small == this ? other : this;
        if (!small->m_links.Insert({large->KeyAsPartner(), large}))
            return other;
        large->m_links.Insert({small->KeyAsPartner(), small});
        TellWatcher(other);
        RaiseConnected(other);
        return other;
    }
    // The smaller side answers faster (a size or a flag may have a million
    // partners, a file has a few).
    const auto connected = [&] {
        return m_links.Size() <= other->m_links.Size() ? m_links.Contains(other->KeyAsPartner())
                                                       : other->m_links.Contains(KeyAsPartner());
    };
    if (connected())
        return other;
    // A One end replaces the previous partner, with all its events first.
    bool replaced = false;
    if (otherEnd == One) {
        if (Item* old = m_links.First(b->Index()); old && old != other) {
            Disconnect(old);
            replaced = true;
        }
    }
    if (thisEnd == One) {
        if (Item* old = other->m_links.First(a->Index()); old && old != this) {
            other->Disconnect(old);
            replaced = true;
        }
    }
    // A handler of the replaced connection may have connected us meanwhile.
    if (replaced && connected())
        return other;
    m_links.Insert({other->KeyAsPartner(), other});
    other->m_links.Insert({KeyAsPartner(), this});
    TellWatcher(other);
    RaiseConnected(other);
    return other;
}

void Item::TellWatcher(Item* other)
{
    if (m_type->m_watched && other->m_type->m_watched)
        if (ChangeWatcher* watcher = m_type->GetOwner()->m_watcher)
            watcher->LinkChanged(this, other);
}

void Item::RaiseConnected(Item* other)
{
    Type* a = m_type;
    Type* b = other->m_type;
    Data* data = a->GetOwner();
    ConnectionInfo ab{this, other};
    ConnectionInfo ba{other, this};
    a->connectedEvent.Notify(ab);
    data->connectedEvent.Notify(ab);
    b->connectedEvent.Notify(ba);
    data->NotifyConnectionEventHandlers(this, other);
}

void Item::Disconnect(Item* other)
{
    if (!other)
        return;
    const bool linked = m_links.Erase(other->KeyAsPartner());
    other->m_links.Erase(KeyAsPartner());
    Type* a = m_type;
    Type* b = other->m_type;
    Data* data = a->GetOwner();
    if (linked) {
        // Either may have lost its last reason to exist.
        data->Touch(this);
        data->Touch(other);
        TellWatcher(other);
    }
    ConnectionInfo ab{this, other};
    ConnectionInfo ba{other, this};
    a->disconnectedEvent.Notify(ab);
    data->disconnectedEvent.Notify(ab);
    b->disconnectedEvent.Notify(ba);
    data->NotifyDisconnectionEventHandlers(this, other);
}

void Item::Disconnect(Type* type)
{
    std::vector<LinkSet::Entry> copy;
    m_links.ForEachOfType(type->Index(), [&](const LinkSet::Entry& e) { copy.push_back(e); });
    for (const LinkSet::Entry& e : copy) {
        // A handler may have disconnected (or removed) a later partner already.
        if (m_links.Contains(e.key))
            Disconnect(e.item);
    }
}

void Item::Disconnect(const char* typeName)
{
    Disconnect(m_type->GetOwner()->GetType(typeName));
}

bool Item::IsConnected(const Item* other) const
{
    return other && m_links.Contains(other->KeyAsPartner());
}

bool Item::IsConnected(const Type* type) const
{
    return m_links.HasType(type->Index());
}

bool Item::IsConnected(const char* typeName) const
{
    return IsConnected(m_type->GetOwner()->GetType(typeName));
}

Item* Item::HasItem(const char* typeName) const
{
    return GetItem(m_type->GetOwner()->GetType(typeName));
}

Item* Item::GetItem(const Type* type) const
{
    return m_links.First(type->Index());
}

Item* Item::NewItem(const char* typeName)
{
    Type* t = m_type->GetOwner()->GetType(typeName);
    const RelationInfo r = m_type->GetRelation(t);
    if (!t->IsNullType())
        throw NullTypeException();
    if (r.otherEnd == Many)
        return Connect(t->NewItem().get());
    if (Item* existing = GetItem(t))
        return existing;
    if (r.thisEnd == Many)
        return Connect(t->GetGlobalNullItem().get());
    return Connect(t->NewItem().get());
}

void Item::GetItems(const char* typeName, ItemSet& out) const
{
    GetItems(m_type->GetOwner()->GetType(typeName), out);
}

void Item::GetItems(const Type* type, ItemSet& out) const
{
    if (!m_type->IsRelated(type))
        throw NotRelatedException();
    m_links.ForEachOfType(type->Index(), [&](const LinkSet::Entry& e) { out.insert(out.end(), ItemPtr(e.item)); });
}

std::size_t Item::CountItems(const Type* type) const
{
    return m_links.CountOfType(type->Index());
}

void Item::GetConnectedItems(std::map<Type*, ItemSet, TypeLess>& out) const
{
    out.clear();
    Data* data = m_type->GetOwner();
    m_links.ForEach(
        [&](const LinkSet::Entry& e) { out[data->m_typesByIndex[LinkSet::TypeOf(e.key)]].insert(ItemPtr(e.item)); });
}

void Item::Remove()
{
    if (m_removing)
        return;
    m_removing = true;
    Data* data = m_type->GetOwner();
    if (m_watchCount)
        data->Unwatch(this);
    if (m_type->m_watched && data->m_watcher)
        data->m_watcher->ItemRemoving(this);
    m_type->Unindex(this);
    ItemPtr self(this);
    m_type->itemRemovedEvent.Notify(self);
    data->itemRemovedEvent.Notify(self);
    // Handlers may connect us again while we disconnect: repeat until alone.
    while (!m_links.IsEmpty()) {
        std::vector<LinkSet::Entry> copy;
        copy.reserve(m_links.Size());
        m_links.ForEach([&](const LinkSet::Entry& e) { copy.push_back(e); });
        for (const LinkSet::Entry& e : copy) {
            if (m_links.Contains(e.key))
                Disconnect(e.item);
        }
    }
    data->Forget(this);
    delete this;
}

// ItemPtr

ItemPtr ItemPtr::operator+=(ItemPtr other) const
{
    m_item->Connect(other.m_item);
    return other;
}

ItemPtr ItemPtr::operator-=(ItemPtr other) const
{
    m_item->Disconnect(other.m_item);
    return other;
}

void ItemPtr::Disconnect(ItemPtr other) const
{
    m_item->Disconnect(other.m_item);
}

void ItemPtr::Disconnect(const char* typeName) const
{
    m_item->Disconnect(typeName);
}

bool ItemPtr::IsConnected(ItemPtr other) const
{
    return m_item && m_item->IsConnected(other.m_item);
}

bool ItemPtr::IsConnected(const Type* type) const
{
    return m_item && m_item->IsConnected(type);
}

bool ItemPtr::IsConnected(const char* typeName) const
{
    return m_item && m_item->IsConnected(typeName);
}

bool ItemPtr::IsDisconnectedFromAll() const
{
    return !m_item || m_item->IsDisconnectedFromAll();
}

ItemPtr ItemPtr::operator[](const char* typeName) const
{
    return m_item ? ItemPtr(m_item->HasItem(typeName)) : ItemPtr();
}

ItemPtr ItemPtr::NewItem(const char* typeName) const
{
    return m_item->NewItem(typeName);
}

ItemSet ItemPtr::GetItems(const char* typeName) const
{
    ItemSet out;
    GetItems(typeName, out);
    return out;
}

void ItemPtr::GetItems(const char* typeName, ItemSet& out) const
{
    if (m_item)
        m_item->GetItems(typeName, out);
}

void ItemPtr::Remove() const
{
    m_item->Remove();
}

Type* ItemPtr::GetType() const
{
    return m_item->GetType();
}

const Value& ItemPtr::GetValue() const
{
    return m_item->GetValue();
}

std::string ItemPtr::AsStdString() const
{
    return m_item ? m_item->GetValue().bytes() : std::string();
}

QString ItemPtr::AsString() const
{
    if (!m_item)
        return QString();
    const std::string& bytes = m_item->GetValue().bytes();
    const std::size_t nul = bytes.find('\0');
    const QByteArray raw(bytes.data(), qsizetype(nul == std::string::npos ? bytes.size() : nul));
    const QString text = QString::fromUtf8(raw);
    // Bytes that are not valid UTF-8 still show, read as Latin-1.
    if (text.toUtf8() == raw)
        return text;
    return QString::fromLatin1(raw);
}

namespace {
template <class N>
N ParseNumber(const Item* item)
{
    if (!item)
        return 0;
    const std::string& s = item->GetValue().bytes();
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // from_chars rejects a leading '+', which the toolkit's parsers accept.
    if (first != last && *first == '+')
        ++first;
    N n{};
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || ptr != last || first == last)
        return 0;
    return n;
}
}  // namespace

int ItemPtr::AsInt() const
{
    return ParseNumber<int>(m_item);
}

unsigned int ItemPtr::AsUInt() const
{
    return ParseNumber<unsigned int>(m_item);
}

long long ItemPtr::AsInt64() const
{
    return ParseNumber<long long>(m_item);
}

unsigned long long ItemPtr::AsUInt64() const
{
    return ParseNumber<unsigned long long>(m_item);
}
