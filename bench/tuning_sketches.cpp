// Measured sketches of tunings for the engine and the index class, run beside the
// engine's own functions on the same tree and checked to give the same hits in the same
// order (and the same result maps). They are experiments for the engine's owner, not a
// second engine: nothing here is used by the benchmarks.
//   kvtuning [entries] [queries]
#include "datasets.h"

#include <spatial_tree.h>

#include <QMap>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace KvEngine;

namespace {

// --- Region search with the overlap test inlined and the children prefetched -----------

inline bool overlapsInline(const Rect &q, const Rect &r)
{
    return !(q.min[0] > r.max[0] || r.min[0] > q.max[0] || q.min[1] > r.max[1]
             || r.min[1] > q.max[1]);
}

void searchIntersectedInline(const TreeNode *node, const Rect &query, HitList &hits)
{
    if (node->level != 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (overlapsInline(query, node->rects[i]))
                searchIntersectedInline(node->children[i], query, hits);
        }
        return;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (overlapsInline(query, node->rects[i]))
            hits.push_back(node->items[i]);
    }
}

// The lines of a node that a search reads first: the header and the rectangles.
inline void prefetchNode(const TreeNode *node)
{
    const char *p = reinterpret_cast<const char *>(node);
    __builtin_prefetch(p);
    __builtin_prefetch(reinterpret_cast<const char *>(&node->rects[0]));
    __builtin_prefetch(reinterpret_cast<const char *>(&node->rects[2]));
    __builtin_prefetch(reinterpret_cast<const char *>(&node->children[0]));
}

void searchIntersectedPrefetch(const TreeNode *node, const Rect &query, HitList &hits)
{
    if (node->level != 0) {
        // Test every slot first and start the loads of all the children to visit, so
        // that their cache misses overlap instead of following one another.
        std::uint32_t visit[MaxSlots];
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (overlapsInline(query, node->rects[i])) {
                prefetchNode(node->children[i]);
                visit[n++] = i;
            }
        }
        for (std::uint32_t j = 0; j < n; ++j)
            searchIntersectedPrefetch(node->children[visit[j]], query, hits);
        return;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (overlapsInline(query, node->rects[i]))
            hits.push_back(node->items[i]);
    }
}

// --- Nearest: same order as the engine's, with an inlined comparator and pruning -------

struct Candidate
{
    double distance;
    const TreeNode *node;
    const IndexItem *item;
};

std::uint64_t totalOrderKey(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t(1) << 63);
}

bool rectLess(const Rect &a, const Rect &b)
{
    const double fa[4] = {a.min[0], a.min[1], a.max[0], a.max[1]};
    const double fb[4] = {b.min[0], b.min[1], b.max[0], b.max[1]};
    for (int f = 0; f < 4; ++f) {
        const std::uint64_t ka = totalOrderKey(fa[f]);
        const std::uint64_t kb = totalOrderKey(fb[f]);
        if (ka != kb)
            return ka < kb;
    }
    return false;
}

// The engine's order: distance, nodes before entries, then id, pos and box.
inline bool candidateLess(const Candidate &a, const Candidate &b)
{
    if (a.distance != b.distance)
        return a.distance < b.distance;
    if (!a.item || !b.item)
        return !a.item && b.item;
    if (a.item->id != b.item->id)
        return a.item->id < b.item->id;
    if (a.item->pos != b.item->pos)
        return a.item->pos < b.item->pos;
    return rectLess(a.item->rect, b.item->rect);
}

struct After
{
    bool operator()(const Candidate &a, const Candidate &b) const { return candidateLess(b, a); }
};

inline double gap(double low, double high, double p)
{
    return p < low ? low - p : (p > high ? p - high : 0.0);
}

inline double distanceSquared(const Rect &r, double px, double py)
{
    const double dx = gap(r.min[0], r.max[0], px);
    const double dy = gap(r.min[1], r.max[1], py);
    return dx * dx + dy * dy;
}

// Once k entries are queued, nothing farther than the k-th of them can be a hit (the
// k-th distance overall is at most that), so such candidates are not queued at all;
// candidates at exactly that distance still are, for the ties. The queue is the
// caller's, kept between queries, so a query allocates nothing once it has grown.
void searchNearestPruned(const TreeNode *root, double px, double py, std::uint32_t k,
                         HitList &hits, std::vector<Candidate> &queue,
                         std::vector<double> &bestK)
{
    queue.clear();
    bestK.clear(); // max-heap of the k smallest entry distances queued so far
    if (!root || k == 0 || px != px || py != py)
        return;
    queue.push_back({0.0, root, nullptr});
    std::uint32_t found = 0;
    double lastDistance = 0.0;
    while (!queue.empty()) {
        const Candidate next = queue.front();
        if (found >= k && !(next.distance == lastDistance))
            break;
        std::pop_heap(queue.begin(), queue.end(), After());
        queue.pop_back();
        if (next.item) {
            hits.push_back(*next.item);
            lastDistance = next.distance;
            ++found;
            continue;
        }
        const TreeNode *current = next.node;
        for (std::uint32_t i = 0; i < current->count; ++i) {
            const double distance = distanceSquared(current->rects[i], px, py);
            if (bestK.size() == k && distance > bestK.front())
                continue;
            if (current->level > 0) {
                // Its lines start loading now; the queue may hand it out a few steps later.
                prefetchNode(current->children[i]);
                queue.push_back({distance, current->children[i], nullptr});
            } else {
                queue.push_back({distance, nullptr, &current->items[i]});
                if (bestK.size() < k) {
                    bestK.push_back(distance);
                    std::push_heap(bestK.begin(), bestK.end());
                } else if (distance < bestK.front()) {
                    std::pop_heap(bestK.begin(), bestK.end());
                    bestK.back() = distance;
                    std::push_heap(bestK.begin(), bestK.end());
                }
            }
            std::push_heap(queue.begin(), queue.end(), After());
        }
    }
}

// Not a tuning: the same search without the ties (exactly k hits; at equal distances
// entries first, then deeper nodes; pruning on >=), to show what reporting the ties costs.
std::size_t searchNearestNoTies(const TreeNode *root, double px, double py, std::uint32_t k,
                                HitList &hits, std::vector<Candidate> &queue,
                                std::vector<double> &bestK)
{
    const auto after = [](const Candidate &a, const Candidate &b) {
        if (a.distance != b.distance)
            return a.distance > b.distance;
        if (!a.item != !b.item)
            return !a.item;
        return a.node && b.node && a.node->level > b.node->level;
    };
    queue.clear();
    bestK.clear();
    std::size_t opened = 0;
    queue.push_back({0.0, root, nullptr});
    std::uint32_t found = 0;
    while (!queue.empty() && found < k) {
        const Candidate next = queue.front();
        std::pop_heap(queue.begin(), queue.end(), after);
        queue.pop_back();
        if (next.item) {
            hits.push_back(*next.item);
            ++found;
            continue;
        }
        ++opened;
        const TreeNode *current = next.node;
        for (std::uint32_t i = 0; i < current->count; ++i) {
            const double distance = distanceSquared(current->rects[i], px, py);
            if (bestK.size() == k && distance >= bestK.front())
                continue;
            if (current->level > 0) {
                queue.push_back({distance, current->children[i], nullptr});
            } else {
                queue.push_back({distance, nullptr, &current->items[i]});
                if (bestK.size() < k) {
                    bestK.push_back(distance);
                    std::push_heap(bestK.begin(), bestK.end());
                } else {
                    std::pop_heap(bestK.begin(), bestK.end());
                    bestK.back() = distance;
                    std::push_heap(bestK.begin(), bestK.end());
                }
            }
            std::push_heap(queue.begin(), queue.end(), after);
        }
    }
    return opened;
}

// --- Result maps ---------------------------------------------------------------------

QMap<int, QSet<int>> mapAsNow(const HitList &hits)
{
    QMap<int, QSet<int>> result;
    for (const IndexItem &hit : hits)
        result[hit.id].insert(hit.pos);
    return result;
}

// Keys sorted first: each id's set is built whole and appended at the map's end, where
// the hinted insert needs no search; a run of one id needs no lookup at all.
QMap<int, QSet<int>> mapSorted(const HitList &hits, std::vector<std::pair<int, int>> &keys)
{
    keys.clear();
    for (const IndexItem &hit : hits)
        keys.emplace_back(hit.id, hit.pos);
    std::sort(keys.begin(), keys.end());
    QMap<int, QSet<int>> result;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        QSet<int> positions;
        for (; j < keys.size() && keys[j].first == keys[i].first; ++j)
            positions.insert(keys[j].second);
        result.insert(result.cend(), keys[i].first, positions);
        i = j;
    }
    return result;
}

// Nine ids in ten are hit at one position, mostly 0: their sets are copies of one shared
// singleton (Qt's implicit sharing), so such an id costs one map node and no hash of its
// own; an id hit again detaches its copy on insert. Keys sorted, as above, so each id is
// appended at the end. The result compares equal to the map built as now.
QMap<int, QSet<int>> mapShared(const HitList &hits, std::vector<std::pair<int, int>> &keys)
{
    keys.clear();
    for (const IndexItem &hit : hits)
        keys.emplace_back(hit.id, hit.pos);
    std::sort(keys.begin(), keys.end());
    QSet<int> singletons[8];
    QMap<int, QSet<int>> result;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j].first == keys[i].first)
            ++j;
        const int pos = keys[i].second;
        if (j - i == 1 && pos >= 0 && pos < 8) {
            if (singletons[pos].isEmpty())
                singletons[pos].insert(pos);
            result.insert(result.cend(), keys[i].first, singletons[pos]);
        } else {
            QSet<int> positions;
            for (std::size_t m = i; m < j; ++m)
                positions.insert(keys[m].second);
            result.insert(result.cend(), keys[i].first, positions);
        }
        i = j;
    }
    return result;
}

// --- Harness -------------------------------------------------------------------------

Rect toRect(const KvBench::Box &b)
{
    return Rect{{b.minX, b.minY}, {b.maxX, b.maxY}};
}

bool sameHits(const HitList &a, const HitList &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].pos != b[i].pos)
            return false;
    }
    return true;
}

template<class F>
double nsPerCall(std::size_t calls, F &&f)
{
    // Best of three: the machine is shared.
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t q = 0; q < calls; ++q)
            f(q);
        const double ns = std::chrono::duration<double, std::nano>(
                                  std::chrono::steady_clock::now() - start).count()
                / double(calls);
        best = std::min(best, ns);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const std::size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000;
    const KvBench::Dataset data = KvBench::makeDrawing(count);
    SpatialTree *tree = createTree();
    for (const KvBench::Entry &e : data.entries)
        insertItem(tree, IndexItem{toRect(e.box), e.id, e.pos});

    HitList a;
    HitList b;
    std::vector<Candidate> queue;
    std::vector<double> bestK;
    std::vector<std::pair<int, int>> keys;
    bool same = true;
    const std::size_t nq = data.windows.size();

    // Identical answers first, on every query.
    for (std::size_t q = 0; q < nq; ++q) {
        for (const std::vector<KvBench::Box> *boxes : {&data.windows, &data.views}) {
            const Rect r = toRect((*boxes)[q]);
            a.clear();
            searchIntersected(tree->root, r, a);
            b.clear();
            searchIntersectedInline(tree->root, r, b);
            same = same && sameHits(a, b);
            b.clear();
            searchIntersectedPrefetch(tree->root, r, b);
            same = same && sameHits(a, b);
            std::vector<std::pair<int, int>> scratch;
            same = same && mapAsNow(a) == mapSorted(a, scratch);
            same = same && mapAsNow(a) == mapShared(a, scratch);
        }
        for (std::uint32_t k : {1u, 10u}) {
            const KvBench::Point &p = data.points[q];
            a.clear();
            searchNearest(tree->root, p.x, p.y, k, a);
            b.clear();
            searchNearestPruned(tree->root, p.x, p.y, k, b, queue, bestK);
            same = same && sameHits(a, b);
        }
    }
    std::printf("%zu entries, %zu queries per figure; sketches give the same answers: %s\n",
                count, queries, same ? "yes" : "NO");

    const auto window = [&](const std::vector<KvBench::Box> &boxes, auto search) {
        return nsPerCall(queries, [&](std::size_t q) {
            a.clear();
            search(tree->root, toRect(boxes[q % nq]), a);
        });
    };
    for (const auto &set : {std::make_pair("window", &data.windows),
                            std::make_pair("view", &data.views)}) {
        const double now = window(*set.second, searchIntersected);
        const double inl = window(*set.second, searchIntersectedInline);
        const double pre = window(*set.second, searchIntersectedPrefetch);
        std::printf("intersects %-6s engine %8.0f ns, overlap inlined %8.0f ns (%.2f), "
                    "and children prefetched %8.0f ns (%.2f)\n",
                    set.first, now, inl, inl / now, pre, pre / now);
    }
    for (std::uint32_t k : {1u, 10u}) {
        const double now = nsPerCall(queries, [&](std::size_t q) {
            const KvBench::Point &p = data.points[q % nq];
            a.clear();
            searchNearest(tree->root, p.x, p.y, k, a);
        });
        const double pruned = nsPerCall(queries, [&](std::size_t q) {
            const KvBench::Point &p = data.points[q % nq];
            a.clear();
            searchNearestPruned(tree->root, p.x, p.y, k, a, queue, bestK);
        });
        std::size_t opened = 0;
        NearestStats stats;
        for (std::size_t q = 0; q < nq; ++q) {
            const KvBench::Point &p = data.points[q];
            a.clear();
            searchNearest(tree->root, p.x, p.y, k, a, &stats);
            a.clear();
            opened += searchNearestNoTies(tree->root, p.x, p.y, k, a, queue, bestK);
        }
        const double noTies = nsPerCall(queries, [&](std::size_t q) {
            const KvBench::Point &p = data.points[q % nq];
            a.clear();
            searchNearestNoTies(tree->root, p.x, p.y, k, a, queue, bestK);
        });
        std::printf("nearest k=%-2u      engine %8.0f ns, pruned queue, inlined order, "
                    "kept queue, children prefetched %8.0f ns (%.2f); nodes opened %.1f; without ties %8.0f ns, "
                    "%.1f nodes opened\n",
                    k, now, pruned, pruned / now, double(stats.nodesVisited) / double(nq), noTies,
                    double(opened) / double(nq));
    }
    for (const auto &set : {std::make_pair("window", &data.windows),
                            std::make_pair("view", &data.views)}) {
        std::vector<HitList> lists(nq);
        for (std::size_t q = 0; q < nq; ++q)
            searchIntersected(tree->root, toRect((*set.second)[q]), lists[q]);
        const double now = nsPerCall(queries, [&](std::size_t q) {
            const QMap<int, QSet<int>> m = mapAsNow(lists[q % nq]);
            (void)m;
        });
        const double sorted = nsPerCall(queries, [&](std::size_t q) {
            const QMap<int, QSet<int>> m = mapSorted(lists[q % nq], keys);
            (void)m;
        });
        const double shared = nsPerCall(queries, [&](std::size_t q) {
            const QMap<int, QSet<int>> m = mapShared(lists[q % nq], keys);
            (void)m;
        });
        // What the index pays for a hit list that starts empty and grows.
        const double growth = nsPerCall(queries, [&](std::size_t q) {
            HitList fresh;
            searchIntersected(tree->root, toRect((*set.second)[q % nq]), fresh);
        });
        const double reserved = nsPerCall(queries, [&](std::size_t q) {
            HitList fresh;
            fresh.reserve(64);
            searchIntersected(tree->root, toRect((*set.second)[q % nq]), fresh);
        });
        const double reused = window(*set.second, searchIntersected);
        std::printf("map of a %-6s    as now %8.0f ns, sorted and appended %8.0f ns (%.2f), "
                    "shared singletons %8.0f ns (%.2f); search into a fresh list %8.0f ns, "
                    "reserved 64 %8.0f ns, reused %8.0f ns\n",
                    set.first, now, sorted, sorted / now, shared, shared / now, growth, reserved,
                    reused);
    }
    destroyTree(tree);
    return same ? 0 : 1;
}
