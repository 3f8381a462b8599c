// The result map three ways, on the keys of the drawing's windows and views in the order the
// search finds them: from keys already sorted (the floor), sorted first as the call sorts
// them, and inserted one hit at a time in the search's order, as a map built during the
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
QMap<int, QSet<int>> mapHitByHit(const Keys &keys)
{
    QMap<int, QSet<int>> result;
    constexpr int SingleSlots = 8;
    QSet<int> singles[SingleSlots];
    for (std::uint64_t key : keys) {
        const int id = idOfKey(key);
        const int pos = posOfKey(key);
        const auto it = result.find(id);
        if (it != result.end()) {
            it.value().insert(pos);
            continue;
        }
        QSet<int> &single = singles[pos & (SingleSlots - 1)];
        if (single.isEmpty() || *single.cbegin() != pos)
            single = QSet<int>{pos};
        result.insert(id, single);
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
    std::vector<Keys> found(boxes.size());
    std::vector<Keys> sorted(boxes.size());
    std::size_t hits = 0;
    HitList list;
    for (std::size_t q = 0; q < boxes.size(); ++q) {
        list.clear();
        searchIntersected(tree, toRect(boxes[q]), list);
        for (const IndexItem &item : list)
            found[q].push_back(packedKey(item.id, item.pos));
        sorted[q] = found[q];
        std::sort(sorted[q].begin(), sorted[q].end());
        hits += list.size();
    }
    Keys buffer;
    const std::size_t n = boxes.size();
    const auto sortFirst = [&](std::size_t q) {
        const std::size_t count = found[q].size();
        buffer.resize(std::max(buffer.size(), 2 * count));
        std::copy(found[q].begin(), found[q].end(), buffer.begin());
        sortKeys(buffer.data(), buffer.data() + count, count);
        return resultMapFromSortedKeys(buffer.data(), count);
    };
    bool same = true;
    for (std::size_t q = 0; q < n; ++q) {
        const QMap<int, QSet<int>> floorMap
                = resultMapFromSortedKeys(sorted[q].data(), sorted[q].size());
        same = same && sortFirst(q) == floorMap && mapHitByHit(found[q]) == floorMap;
    }
    const double floor = nsPerQuery(n, [&](std::size_t q) {
        return pairsIn(resultMapFromSortedKeys(sorted[q].data(), sorted[q].size()));
    });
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
