// Builds a large graph and prints the cost of the operations everything else
// leans on: creating and connecting, the join lookup, and the sweep.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/Data.h"

namespace {
using Clock = std::chrono::steady_clock;

// Returns the steady-clock time since from in seconds; a later call against the same start point
// also counts everything timed before it.
double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// On Linux ru_maxrss is the peak resident set in KiB, so dividing by 1024 gives whole MiB, rounded
// down.
long PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}
}  // namespace

int main(int argc, char** argv)
{
    // Defaults are one million items and three million connections; std::stoi throws on a
    // non-numeric argument.
    const int itemCount = argc > 1 ? std::stoi(argv[1]) : 1000000;
    const int connectionCount = argc > 2 ? std::stoi(argv[2]) : 3000000;
    constexpr int typeCount = 5;
    const char* names[typeCount] = {"node_a", "node_b", "node_c", "node_d", "node_e"};
    const Primacy primacy[typeCount] = {Primary, Secondary, Secondary, Secondary, Tertiary};

    std::vector<Type*> types;
    for (int t = 0; t < typeCount; ++t)
        types.push_back(d.NewType(names[t], primacy[t], false, true));
    // Relates each of the 5 types to every other one, 10 relations in all, so any two items of
    // different types may be connected.
    for (int a = 0; a < typeCount; ++a)
        for (int b = a + 1; b < typeCount; ++b)
            types[a]->RelateToType(types[b], Many, Many);

    std::mt19937 rng(12345);
    const auto start = Clock::now();
    std::vector<ItemPtr> items;
    items.reserve(itemCount);
    // Types are handed out round robin: item n gets type n % 5, so item7 is a node_c and each type
    // gets 200,000 items at the default count.
    for (int n = 0; n < itemCount; ++n)
        items.push_back(types[n % typeCount]->NewItem(std::string("item") + std::to_string(n)));
    const double createSeconds = Seconds(start);
    int made = 0;
    // Draws of two items of the same type are skipped and not counted, so about one draw in five
    // is wasted; a pair drawn twice still counts towards connectionCount.
    while (made < connectionCount) {
        ItemPtr x = items[rng() % itemCount];
        ItemPtr y = items[rng() % itemCount];
        if (x.GetType() == y.GetType())
            continue;
        x += y;
        ++made;
    }
    // Measured from the same start as createSeconds, so this includes item creation, which the 3 s
    // target covers too.
    const double buildSeconds = Seconds(start);

    // Join lookups: half are pairs known to share a partner of the asked type.
    std::vector<std::pair<ItemPtr, ItemPtr>> pairs;
    std::vector<const char*> joinTypes;
    // The 200,000 pairs are prepared before the clock starts, so the random draws and partner
    // scans stay out of the lookup figure.
    for (int n = 0; n < 200000; ++n) {
        ItemPtr c = items[rng() % itemCount];
        ItemSet partners;
        ItemPtr a, b;
        // a is the first partner of c, and b is the first later partner of a different type, so c
        // is a shared partner of a and b, of the asked type.
        c->ForEachPartner([&](Item* p) {
            if (!a)
                a = p;
            else if (!b && p->GetType() != a.GetType())
                b = p;
        });
        // Odd n, or a c without two partners of different types, gets a random pair instead, which
        // may share no partner; at most half the lookups are known hits.
        if (!a || !b || n % 2)
            a = items[rng() % itemCount], b = items[rng() % itemCount];
        pairs.emplace_back(a, b);
        joinTypes.push_back(c.GetType()->GetName().c_str());
    }
    int found = 0;
    const auto lookupStart = Clock::now();
    for (std::size_t n = 0; n < pairs.size(); ++n) {
        const auto& [a, b] = pairs[n];
        // Skipped pairs still count in the divisor pairs.size() of the per-lookup figure.
        if (a.GetType() == b.GetType() || !a.GetType()->IsRelated(d.GetType(joinTypes[n])) ||
            !b.GetType()->IsRelated(d.GetType(joinTypes[n])))
            continue;
        if (d.GetItem(a, b, joinTypes[n]))
            ++found;
    }
    const double lookupSeconds = Seconds(lookupStart);

    const auto sweepStart = Clock::now();
    const int removed = d.RemoveDisconnectedItems();
    const double sweepSeconds = Seconds(sweepStart);

    std::printf("items: %d in %d types, connections: %d\n", itemCount, typeCount, connectionCount);
    std::printf("create items:            %.3f s\n", createSeconds);
    std::printf("create and connect:      %.3f s  (target < 3 s)\n", buildSeconds);
    // Seconds times 1e6 divided by 200,000 pairs: 0.3 s gives 1.5 us per lookup.
    std::printf("join lookup:             %.3f us per Data::GetItem(a, b, type)  (%d of %zu found; target < 2 us)\n",
                lookupSeconds * 1e6 / pairs.size(), found, pairs.size());
    std::printf("sweep:                   %.3f s, %d items removed  (target < 1.5 s)\n", sweepSeconds, removed);
    std::printf("peak resident memory:    %ld MiB  (target < 600 MB)\n", PeakRssMiB());
    return 0;
}
