// The nearest search without the ties at the k-th distance, run beside the engine's on
// the same tree: what reporting the ties costs in time and in nodes opened, which bounds
// how close the engine's k = 1 can come to a peer that returns exactly k entries. Each
// answer's k-th distance is checked against the engine's.
//   kvtuning [entries] [queries]
#include "datasets.h"
#include "engine_rect.h"

#include <spatial_tree_p.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace KvEngine;
using KvBench::toRect;

namespace {

// Either a node still to open or an entry to report: one of node and item is set and the other is
// null, and the search tells them apart by item.
struct Candidate
{
    double distance;
    const TreeNode *node;
    const IndexItem *item;
};

// Distance along one axis: with low 2 and high 5, p = 7 gives 2, p = 1 gives 1 and p = 3 gives 0.
inline double gap(double low, double high, double p)
{
    return p < low ? low - p : (p > high ? p - high : 0.0);
}

// Stays squared, since only the order matters. For a cover it is no more than the distance to a
// box inside it, which is what lets the search drop whole subtrees.
inline double distanceSquared(const Rect &r, double px, double py)
{
    const double dx = gap(r.min[0], r.max[0], px);
    const double dy = gap(r.min[1], r.max[1], py);
    return dx * dx + dy * dy;
}

// Best first, exactly k hits: at equal distances entries first, then deeper nodes, and
// nothing queued that is not nearer than the k-th entry queued so far.
std::size_t searchNearestNoTies(const TreeNode *root, double px, double py, std::uint32_t k,
                                HitList &hits, std::vector<Candidate> &queue,
                                std::vector<double> &bestK)
{
    // The standard heap functions keep the greatest element in front, so this says which candidate
    // comes out later, and the nearest one ends up in front.
    const auto after = [](const Candidate &a, const Candidate &b) {
        if (a.distance != b.distance)
            return a.distance > b.distance;
        // An entry wins a tie, so one at the k-th distance can end the search before a node
        // equally far away is opened.
        if (!a.item != !b.item)
            return !a.item;
        return a.node && b.node && a.node->level > b.node->level;
    };
    queue.clear();
    bestK.clear();
    std::size_t opened = 0;
    // The root is alone in the queue, so its distance is compared with nothing and 0 will do.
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
            // bestK is a max-heap of the smallest entry distances queued so far, its front the
            // k-th once it is full. With k = 1 and 4 in it, a slot at 4 is dropped and one at 3
            // goes on. k = 0 does not get here, as the loop condition fails first.
            if (bestK.size() == k && distance >= bestK.front())
                continue;
            if (current->level > 0) {
                // A child's distance stays out of bestK: it is only a lower bound, and no entry
                // need lie that near.
                queue.push_back({distance, current->children[i], nullptr});
            } else {
                queue.push_back({distance, nullptr, &current->items[i]});
                if (bestK.size() < k) {
                    bestK.push_back(distance);
                    std::push_heap(bestK.begin(), bestK.end());
                } else {
                    // The new distance is below the front, or the slot would have been skipped, so
                    // it takes the place of the largest.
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

template<class F>
double nsPerCall(std::size_t calls, F &&f)
{
    // Best of three: the machine is shared.
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t q = 0; q < calls; ++q)
            f(q);
        const double ns
                = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                          .count()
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
    const std::size_t nq = data.points.size();
    bool same = true;
    for (std::uint32_t k : {1u, 10u}) {
        std::size_t opened = 0;
        std::size_t hits = 0;
        NearestStats stats;
        for (std::size_t q = 0; q < nq; ++q) {
            const KvBench::Point &p = data.points[q];
            a.clear();
            // One stats object serves all the queries of this k, and its sum is divided by nq
            // below. The timed runs leave it out.
            searchNearest(tree, p.x, p.y, k, a, &stats);
            hits += a.size();
            b.clear();
            opened += searchNearestNoTies(tree->root, p.x, p.y, k, b, queue, bestK);
            // The same k-th distance: the engine's k-th hit, and the farthest of these.
            if (a.size() >= k && b.size() == k)
                same = same
                        && rectDistanceSquared(a[k - 1].rect, p.x, p.y)
                                == distanceSquared(b[k - 1].rect, p.x, p.y);
            else
                same = same && a.size() == b.size();
        }
        const double engine = nsPerCall(queries, [&](std::size_t q) {
            const KvBench::Point &p = data.points[q % nq];
            a.clear();
            searchNearest(tree, p.x, p.y, k, a);
        });
        const double noTies = nsPerCall(queries, [&](std::size_t q) {
            const KvBench::Point &p = data.points[q % nq];
            b.clear();
            searchNearestNoTies(tree->root, p.x, p.y, k, b, queue, bestK);
        });
        // The figure in brackets is the time without ties over the engine's: 0.80 means a fifth
        // less time.
        std::printf("nearest k=%-2u engine %8.0f ns, %.1f hits, %.1f nodes opened; "
                    "without ties %8.0f ns (%.2f), %.1f nodes opened\n",
                    k, engine, double(hits) / double(nq), double(stats.nodesVisited) / double(nq),
                    noTies, noTies / engine, double(opened) / double(nq));
    }
    std::printf("%zu entries, %zu queries per figure; same k-th distances: %s\n", count, queries,
                same ? "yes" : "NO");
    destroyTree(tree);
    return same ? 0 : 1;
}
