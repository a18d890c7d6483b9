#pragma once

#include <algorithm>
#include <iterator>
#include <set>
#include <type_traits>
#include <vector>

// Handlers are never unregistered: their owner sets `removed`, and the event
// drops and destroys them lazily at its next delivery.
class EventHandlerRoot {
public:
    virtual ~EventHandlerRoot() = default;
    bool removed = false;
};

template <class T>
class EventHandlerBase : public EventHandlerRoot {
public:
    virtual void Handle(T arg) = 0;
};

template <class Owner, class T>
class EventHandler : public EventHandlerBase<T> {
public:
    using Method = void (Owner::*)(T);
    EventHandler(Owner* owner, Method method) : m_owner(owner), m_method(method) {}
    void Handle(T arg) override { (m_owner->*m_method)(arg); }

private:
    Owner* m_owner;
    Method m_method;
};

// An ordered set of handlers keyed by identity. Delivery iterates over a copy,
// so handlers added during delivery run from the next event on, and handlers
// retired during delivery are skipped from the moment they are retired.
template <class T>
class Event {
public:
    using Handler = EventHandlerBase<T>;
    using Arg = std::add_lvalue_reference_t<T>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event()
    {
        for (Handler* h : m_handlers)
            delete h;
        for (Handler* h : m_retired)
            delete h;
    }

    void Add(Handler* h) { m_handlers.insert(h); }
    bool IsEmpty() const { return m_handlers.empty(); }
    std::size_t Size() const { return m_handlers.size(); }

    void Notify(Arg arg)
    {
        if (m_handlers.empty())
            return;
        // Most events have a few handlers: their copy stays on the stack.
        Handler* few[8];
        std::vector<Handler*> many;
        Handler** copy = few;
        const std::size_t count = m_handlers.size();
        if (count > std::size(few)) {
            many.assign(m_handlers.begin(), m_handlers.end());
            copy = many.data();
        } else {
            std::copy(m_handlers.begin(), m_handlers.end(), few);
        }
        ++m_depth;
        for (std::size_t n = 0; n < count; ++n) {
            Handler* h = copy[n];
            if (h->removed) {
                // A nested delivery may already have dropped it: only the
                // delivery that takes it out of the live set disposes of it.
                if (m_handlers.erase(h))
                    m_retired.push_back(h);
                continue;
            }
            h->Handle(arg);
        }
        // Destroy only once no delivery of this event still holds a copy.
        if (--m_depth == 0 && !m_retired.empty()) {
            std::vector<Handler*> retired;
            retired.swap(m_retired);
            for (Handler* h : retired)
                delete h;
        }
    }

private:
    std::set<Handler*> m_handlers;
    std::vector<Handler*> m_retired;
    int m_depth = 0;
};
