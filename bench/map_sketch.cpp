// The result map three ways, on the hits of the drawing's windows and views in the order
// the search finds them: from their keys already sorted (the floor), as the call builds it
// (keys packed and sorted first), and inserted one hit at a time, as a map built during the
// search would be. What the last costs beyond the floor is what such a search would have to
// hide under its cache misses to gain anything. Every way's map is checked against the floor's.
//   kvmapsketch [entries]
#include "datasets.h"
#include "engine_rect.h"

#include <kvresultmap_p.h>
#include <spatial_tree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace KvEngine;
using KvBench::toRect;

namespace {

using Keys = std::vector<std::uint64_t>;

std::size_t pairsIn(const QMap<int, QSet<int>> &result)
{
    std::size_t n = 0;
    for (auto it = result.cbegin(); it != result.cend(); ++it)
        n += std::size_t(it.value().size());
    return n;
}

// One insert per hit, ids at a single position sharing a set as the call's map does.
QMap<int, QSet<int>> mapHitByHit(const HitList &hits)
{
    QMap<int, QSet<int>> result;
    constexpr int SingleSlots = 8;
    QSet<int> singles[SingleSlots];
    for (const IndexItem &hit : hits) {
        const auto it = result.find(hit.id);
        if (it != result.end()) {
            it.value().insert(hit.pos);
            continue;
        }
        QSet<int> &single = singles[hit.pos & (SingleSlots - 1)];
        if (single.isEmpty() || *single.cbegin() != hit.pos)
            single = QSet<int>{hit.pos};
        result.insert(hit.id, single);
    }
    return result;
}

// ns per query of way over all queries, the best of three passes: the machine is shared.
template<class Way>
double nsPerQuery(std::size_t queries, Way way)
{
    double best = 1e300;
    for (int pass = 0; pass < 3; ++pass) {
        std::size_t pairs = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t q = 0; q < queries; ++q)
            pairs += way(q);
        const double ns
                = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                          .count();
        __asm__ volatile("" : : "r"(pairs) : "memory");
        best = std::min(best, ns / double(queries));
    }
    return best;
}

// False when a way's map differs from the floor's for some query.
bool compare(const char *what, const SpatialTree *tree, const std::vector<KvBench::Box> &boxes)
{
    const std::size_t n = boxes.size();
    std::vector<HitList> found(n);
    std::vector<Keys> sorted(n);
    std::size_t hits = 0;
    HitList list;
    for (std::size_t q = 0; q < n; ++q) {
        // Each query's hits in one allocation of their size, not grown in place: at ten
        // million the views' lists hold 280 MB, and the holes of their growth made the
        // floor a fifth dearer.
        list.clear();
        searchIntersected(tree, toRect(boxes[q]), list);
        found[q] = list;
        sorted[q].reserve(list.size());
        for (const IndexItem &item : list)
            sorted[q].push_back(packedKey(item.id, item.pos));
        std::sort(sorted[q].begin(), sorted[q].end());
        hits += found[q].size();
    }
    const auto floorMap = [&](std::size_t q) {
        return resultMapFromSortedKeys(sorted[q].data(), sorted[q].size());
    };
    // The call's own way from its hits: keys packed into a buffer kept between calls, sorted.
    Keys buffer;
    const auto sortFirst = [&](std::size_t q) { return resultMap(found[q], buffer); };
    bool same = true;
    for (std::size_t q = 0; q < n; ++q) {
        const QMap<int, QSet<int>> expected = floorMap(q);
        same = same && sortFirst(q) == expected && mapHitByHit(found[q]) == expected;
    }
    const double floor = nsPerQuery(n, [&](std::size_t q) { return pairsIn(floorMap(q)); });
    const double sortedHere = nsPerQuery(n, [&](std::size_t q) { return pairsIn(sortFirst(q)); });
    const double hitByHit
            = nsPerQuery(n, [&](std::size_t q) { return pairsIn(mapHitByHit(found[q])); });
    std::printf("%-6s %7.1f hits  floor %9.0f ns  sorted first %9.0f ns (%.2f)  "
                "hit by hit %9.0f ns (%.2f)\n",
                what, double(hits) / double(n), floor, sortedHere, sortedHere / floor, hitByHit,
                hitByHit / floor);
    if (!same)
        std::printf("%s: the maps DIFFER from the floor's\n", what);
    return same;
}

} // namespace

int main(int argc, char **argv)
{
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const KvBench::Dataset data = KvBench::makeDrawing(count);
    SpatialTree *tree = createTree();
    for (const KvBench::Entry &e : data.entries)
        insertItem(tree, IndexItem{toRect(e.box), e.id, e.pos});
    std::printf("%zu entries, intersected queries, ns per query and the ratio to the floor\n",
                count);
    const bool same = compare("window", tree, data.windows) && compare("view", tree, data.views);
    destroyTree(tree);
    return same ? 0 : 1;
}
