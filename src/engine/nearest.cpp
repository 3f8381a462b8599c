// Best-first k-nearest search on the squared distance from a point to a rectangle.
#include "spatial_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KvEngine {

namespace {

// One queue element: a node to open, or an entry to report.
struct Candidate
{
    double distance;
    const TreeNode *node; // null for an entry
    const IndexItem *item; // null for a node
};

// Maps a double to an integer whose order is IEEE total order (-0 before +0).
std::uint64_t totalOrderKey(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t(1) << 63);
}

bool rectLess(const Rect &a, const Rect &b)
{
    const double boundsA[4] = {a.min[0], a.min[1], a.max[0], a.max[1]};
    const double boundsB[4] = {b.min[0], b.min[1], b.max[0], b.max[1]};
    for (int f = 0; f < 4; ++f) {
        const std::uint64_t ka = totalOrderKey(boundsA[f]);
        const std::uint64_t kb = totalOrderKey(boundsB[f]);
        if (ka != kb)
            return ka < kb;
    }
    return false;
}

// Equal distances go by id, then pos, then the bounds min x, min y, max x, max y, ascending.
bool candidateLess(const Candidate &a, const Candidate &b)
{
    if (a.distance != b.distance)
        return a.distance < b.distance;
    // Nodes first at one distance, so every tied entry is queued before the first is reported.
    if (!a.item || !b.item)
        return !a.item && b.item;
    if (a.item->id != b.item->id)
        return a.item->id < b.item->id;
    if (a.item->pos != b.item->pos)
        return a.item->pos < b.item->pos;
    return rectLess(a.item->rect, b.item->rect);
}

// std heaps keep the greatest on top; this puts the nearest there.
bool candidateAfter(const Candidate &a, const Candidate &b)
{
    return candidateLess(b, a);
}

double axisGap(double low, double high, double p)
{
    // Differences are taken only across a strict order, so infinities never give inf - inf.
    if (p < low)
        return low - p;
    if (p > high)
        return p - high;
    return 0.0;
}

} // namespace

double rectDistanceSquared(const Rect &r, double px, double py)
{
    const double dx = axisGap(r.min[0], r.max[0], px);
    const double dy = axisGap(r.min[1], r.max[1], py);
    return dx * dx + dy * dy;
}

void searchNearest(const TreeNode *node, double px, double py, std::uint32_t k, HitList &hits,
                   NearestStats *stats)
{
    if (!node || k == 0 || std::isnan(px) || std::isnan(py))
        return;

    // Local queue: concurrent readers of one tree share no scratch.
    std::vector<Candidate> queue;
    queue.reserve(64);
    queue.push_back({0.0, node, nullptr});

    std::uint32_t found = 0;
    double lastDistance = 0.0;
    while (!queue.empty()) {
        const Candidate next = queue.front();
        // After the k-th hit only candidates at exactly its distance still count.
        if (found >= k && !(next.distance == lastDistance))
            break;
        std::pop_heap(queue.begin(), queue.end(), candidateAfter);
        queue.pop_back();

        if (next.item) {
            hits.push_back(*next.item);
            lastDistance = next.distance;
            ++found;
            continue;
        }

        const TreeNode *current = next.node;
        if (stats)
            ++stats->nodesVisited;
        for (std::uint32_t i = 0; i < current->count; ++i) {
            const double distance = rectDistanceSquared(current->rects[i], px, py);
            if (current->level > 0)
                queue.push_back({distance, current->children[i], nullptr});
            else
                queue.push_back({distance, nullptr, &current->items[i]});
            std::push_heap(queue.begin(), queue.end(), candidateAfter);
        }
    }
}

} // namespace KvEngine
