// Best-first k-nearest search on the distance from a point to a rectangle.
#include "spatial_tree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace KvEngine {

namespace {

std::uint64_t bitsOf(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One queue element: a node to open, or an entry to report. `slot` tells them apart.
struct Candidate
{
    std::uint64_t rank;
    const TreeNode *node;
    std::uint32_t slot; // NodeSlot for a node, the entry's slot in the leaf `node` otherwise
};
constexpr std::uint32_t NodeSlot = MaxSlots;

// Nearest first; at one rank entries before nodes, so that the k-th hit is known as soon
// as possible. The order among tied entries does not matter here: the hits are sorted last.
struct CandidateAfter
{
    bool operator()(const Candidate &a, const Candidate &b) const
    {
        if (a.rank != b.rank)
            return a.rank > b.rank;
        return a.slot > b.slot;
    }
};

struct RankedHit
{
    std::uint64_t rank;
    const IndexItem *item;
};

// Maps a double to an integer whose order is IEEE total order (-0 before +0).
std::uint64_t totalOrderKey(double value)
{
    const std::uint64_t bits = bitsOf(value);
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
inline bool hitLess(const RankedHit &a, const RankedHit &b)
{
    if (a.rank != b.rank)
        return a.rank < b.rank;
    if (a.item->id != b.item->id)
        return a.item->id < b.item->id;
    if (a.item->pos != b.item->pos)
        return a.item->pos < b.item->pos;
    return rectLess(a.item->rect, b.item->rect);
}

// A vector that starts in a fixed array on the stack and moves to the heap only when
// that is full, so that a common query allocates nothing for its queue.
template<class T, std::size_t LocalSize>
class ScratchVector
{
public:
    ScratchVector() = default;
    ScratchVector(const ScratchVector &) = delete;
    ScratchVector &operator=(const ScratchVector &) = delete;

    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    T &front() { return m_data[0]; }
    T &back() { return m_data[m_size - 1]; }
    void pop_back() { --m_size; }
    void push_back(const T &value)
    {
        if (m_size == m_capacity)
            grow();
        m_data[m_size++] = value;
    }

private:
    void grow()
    {
        // The elements are copied before the switch: a failed allocation changes nothing.
        std::vector<T> bigger;
        bigger.reserve(2 * m_capacity);
        bigger.assign(m_data, m_data + m_size);
        bigger.resize(bigger.capacity());
        m_heap.swap(bigger);
        m_data = m_heap.data();
        m_capacity = m_heap.size();
    }

    T m_local[LocalSize];
    std::vector<T> m_heap;
    T *m_data = m_local;
    std::size_t m_size = 0;
    std::size_t m_capacity = LocalSize;
};

inline double axisGap(double low, double high, double p)
{
    // Differences are taken only across a strict order, so infinities never give inf - inf.
    if (p < low)
        return low - p;
    if (p > high)
        return p - high;
    return 0.0;
}

// Where the squared distance overflows: the same sum on every value scaled by 2^-520,
// exact powers of two, so no finite gap overflows (gaps stay below 2^505) and the parts
// that scaling pushes into the subnormals are too small to change the rounded sum.
[[gnu::noinline, gnu::cold]] std::uint64_t overflowRank(const Rect &r, double px, double py)
{
    const double scale = 0x1p-520;
    const double dx = axisGap(r.min[0] * scale, r.max[0] * scale, px * scale);
    const double dy = axisGap(r.min[1] * scale, r.max[1] * scale, py * scale);
    // Above every unscaled rank; an infinite gap gives the greatest rank, shared by all such.
    return (std::uint64_t(1) << 63) + bitsOf(dx * dx + dy * dy);
}

inline std::uint64_t distanceRankOf(const Rect &r, double px, double py)
{
    const double d2 = rectDistanceSquared(r, px, py);
    // A non-negative double's bits order as its value does.
    if (d2 <= DBL_MAX)
        return bitsOf(d2);
    return overflowRank(r, px, py);
}

// Every entry below node at exactly rank, a region search on the distance: a slot nearer
// than rank cannot lie in a cover at rank, so equality is the whole test.
void gatherTies(const TreeNode *node, double px, double py, std::uint64_t rank,
                ScratchVector<RankedHit, 64> &result, NearestStats *stats)
{
    if (stats)
        ++stats->nodesVisited;
    if (node->level > 0) {
        std::uint32_t open[MaxSlots];
        std::uint32_t opened = 0;
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (distanceRankOf(node->rects[i], px, py) == rank) {
                prefetchSlots(node->children[i]);
                open[opened++] = i;
            }
        }
        for (std::uint32_t j = 0; j < opened; ++j)
            gatherTies(node->children[open[j]], px, py, rank, result, stats);
        return;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (distanceRankOf(node->rects[i], px, py) == rank)
            result.push_back({rank, &node->items[i]});
    }
}

} // namespace

double rectDistanceSquared(const Rect &r, double px, double py)
{
    const double dx = axisGap(r.min[0], r.max[0], px);
    const double dy = axisGap(r.min[1], r.max[1], py);
    return dx * dx + dy * dy;
}

std::uint64_t distanceRank(const Rect &r, double px, double py)
{
    return distanceRankOf(r, px, py);
}

void searchNearest(const TreeNode *node, double px, double py, std::uint32_t k, HitList &hits,
                   NearestStats *stats)
{
    if (!node || k == 0 || std::isnan(px) || std::isnan(py))
        return;

    // On the stack: concurrent readers of one tree share no scratch.
    ScratchVector<Candidate, 256> queue;
    // The k smallest entry ranks queued so far, greatest on top. The k-th hit is no
    // farther than the top, so candidates beyond it can never be reported.
    ScratchVector<std::uint64_t, 32> nearestQueued;
    ScratchVector<RankedHit, 64> result;
    queue.push_back({0, node, NodeSlot});

    // Step 1: best first until the k-th hit, whose rank is then the last one reported.
    while (!queue.empty() && result.size() < k) {
        const Candidate next = queue.front();
        std::pop_heap(queue.begin(), queue.end(), CandidateAfter());
        queue.pop_back();

        if (next.slot != NodeSlot) {
            result.push_back({next.rank, &next.node->items[next.slot]});
            continue;
        }

        const TreeNode *current = next.node;
        if (stats)
            ++stats->nodesVisited;
        for (std::uint32_t i = 0; i < current->count; ++i) {
            const std::uint64_t rank = distanceRankOf(current->rects[i], px, py);
            // Ties with the top stay queued: they are reported with the k-th.
            if (nearestQueued.size() == k && rank > nearestQueued.front())
                continue;
            if (current->level > 0) {
                // Its lines load while the queue hands out nearer candidates.
                prefetchSlots(current->children[i]);
                queue.push_back({rank, current->children[i], NodeSlot});
            } else {
                queue.push_back({rank, current, i});
                if (nearestQueued.size() < k) {
                    nearestQueued.push_back(rank);
                    std::push_heap(nearestQueued.begin(), nearestQueued.end());
                } else if (rank < nearestQueued.front()) {
                    std::pop_heap(nearestQueued.begin(), nearestQueued.end());
                    nearestQueued.back() = rank;
                    std::push_heap(nearestQueued.begin(), nearestQueued.end());
                }
            }
            std::push_heap(queue.begin(), queue.end(), CandidateAfter());
        }
    }

    // Step 2: every entry tied with the k-th. Whatever the queue still holds is no nearer,
    // and a subtree whose cover is farther holds no tie.
    if (result.size() == k) {
        const std::uint64_t last = result.back().rank;
        for (const Candidate &c : queue) {
            if (c.rank != last)
                continue;
            if (c.slot != NodeSlot) {
                result.push_back({last, &c.node->items[c.slot]});
            } else {
                gatherTies(c.node, px, py, last, result, stats);
            }
        }
    }

    // Step 3: nearest first, ties by key and bounds.
    std::sort(result.begin(), result.end(),
              [](const RankedHit &a, const RankedHit &b) { return hitLess(a, b); });
    hits.reserve(hits.size() + result.size());
    for (const RankedHit &hit : result)
        hits.push_back(*hit.item);
}

} // namespace KvEngine
