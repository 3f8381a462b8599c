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
    std::uint32_t depth; // 0 for an entry, a node's level + 1
};
constexpr std::uint32_t NodeSlot = MaxSlots;

// Nearest first; at one rank entries first, then the lowest nodes, so that a point inside
// many covers dives to a leaf and the k-th hit is known early. The order among tied
// entries does not matter here: the hits are sorted last.
struct CandidateAfter
{
    bool operator()(const Candidate &a, const Candidate &b) const
    {
        if (a.rank != b.rank)
            return a.rank > b.rank;
        return a.depth > b.depth;
    }
};

// A hit with its sort keys at hand, so that sorting reads no entry.
struct RankedHit
{
    RankedHit() = default;
    RankedHit(std::uint64_t r, const IndexItem *i)
        : rank(r),
          key((std::uint64_t(std::uint32_t(i->id) ^ 0x80000000u) << 32)
              | (std::uint32_t(i->pos) ^ 0x80000000u)),
          item(i)
    {
    }
    std::uint64_t rank;
    std::uint64_t key; // (id, pos) as one unsigned number in the same order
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
    if (a.key != b.key)
        return a.key < b.key;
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
    const T &front() const { return m_data[0]; }
    T &back() { return m_data[m_size - 1]; }
    void pop_back() { --m_size; }
    void resize(std::size_t size) { m_size = size; } // shrinks only
    void push_back(const T &value)
    {
        if (m_size == m_capacity)
            grow();
        m_data[m_size++] = value;
    }

private:
    [[gnu::noinline]] void grow()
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
    // A difference counts only across a strict order, so infinities never give inf - inf;
    // both are formed and one is selected, which compiles without branches.
    const double below = low - p;
    const double above = p - high;
    const double gap = p < low ? below : 0.0;
    return p > high ? above : gap;
}

inline double squaredDistance(const Rect &r, double px, double py)
{
    const double dx = axisGap(r.min[0], r.max[0], px);
    const double dy = axisGap(r.min[1], r.max[1], py);
    return dx * dx + dy * dy;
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
    const double d2 = squaredDistance(r, px, py);
    // A non-negative double's bits order as its value does.
    if (d2 <= DBL_MAX)
        return bitsOf(d2);
    return overflowRank(r, px, py);
}

// Nearest first, ties by key and bounds. Many ties are common (a point inside many boxes),
// and their keys are in no order a comparison can predict: a radix sort on the bytes that
// differ costs a few passes instead of a mispredicted branch per comparison.
template<std::size_t LocalSize>
void sortHits(ScratchVector<RankedHit, LocalSize> &hits)
{
    const auto less = [](const RankedHit &a, const RankedHit &b) { return hitLess(a, b); };
    const std::size_t n = hits.size();
    if (n <= 48) {
        std::sort(hits.begin(), hits.end(), less);
        return;
    }
    std::uint64_t rankDiffers = 0;
    std::uint64_t keyDiffers = 0;
    for (const RankedHit &h : hits) {
        rankDiffers |= h.rank ^ hits.front().rank;
        keyDiffers |= h.key ^ hits.front().key;
    }
    ScratchVector<RankedHit, LocalSize> spare;
    for (std::size_t i = 0; i < n; ++i)
        spare.push_back(hits.begin()[i]);
    RankedHit *from = hits.begin();
    RankedHit *to = spare.begin();
    // Least significant first, each pass stable: key bytes, then rank bytes.
    for (int pass = 0; pass < 16; ++pass) {
        const bool onRank = pass >= 8;
        const int shift = 8 * (pass % 8);
        if ((((onRank ? rankDiffers : keyDiffers) >> shift) & 0xff) == 0)
            continue;
        std::size_t start[257] = {};
        for (std::size_t i = 0; i < n; ++i)
            ++start[(((onRank ? from[i].rank : from[i].key) >> shift) & 0xff) + 1];
        for (int b = 0; b < 256; ++b)
            start[b + 1] += start[b];
        for (std::size_t i = 0; i < n; ++i)
            to[start[((onRank ? from[i].rank : from[i].key) >> shift) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    if (from != hits.begin())
        std::copy(from, from + n, hits.begin());
    // Equal keys at one rank, the same key stored more than once: by bounds.
    for (std::size_t i = 1; i < n; ++i) {
        if (hits.begin()[i].rank == hits.begin()[i - 1].rank
            && hits.begin()[i].key == hits.begin()[i - 1].key) {
            std::size_t first = i - 1;
            std::size_t end = i + 1;
            while (end < n && hits.begin()[end].rank == hits.begin()[first].rank
                   && hits.begin()[end].key == hits.begin()[first].key)
                ++end;
            std::sort(hits.begin() + first, hits.begin() + end, less);
            i = end - 1;
        }
    }
}

// One query's state: all of it on the stack, so concurrent readers of one tree share no
// scratch, and a common query allocates nothing but its hits.
class NearestSearch
{
public:
    NearestSearch(double px, double py, std::uint32_t k, NearestStats *stats)
        : m_px(px), m_py(py), m_k(k), m_stats(stats)
    {
    }

    void run(const TreeNode *root, HitList &hits)
    {
        openAtZero(root);
        if (m_result.size() < m_k) {
            // What the descent set aside, less what the k-th entry seen has ruled out since.
            Candidate *kept = m_queue.begin();
            for (const Candidate &c : m_queue) {
                if (!beyondSeen(c.rank))
                    *kept++ = c;
            }
            m_queue.resize(std::size_t(kept - m_queue.begin()));
            std::make_heap(m_queue.begin(), m_queue.end(), CandidateAfter());
            searchBestFirst();
        }
        if (m_result.size() >= m_k)
            gatherQueuedTies();
        sortHits(m_result);
        hits.reserve(hits.size() + m_result.size());
        for (const RankedHit &hit : m_result)
            hits.push_back(*hit.item);
    }

private:
    std::uint64_t rankOf(const Rect &r) const { return distanceRankOf(r, m_px, m_py); }

    void opened()
    {
        if (m_stats)
            ++m_stats->nodesVisited;
    }

    // Ties with the k-th entry seen stay: they are reported with the k-th.
    bool beyondSeen(std::uint64_t rank) const
    {
        return m_nearestSeen.size() == m_k && rank > m_nearestSeen.front();
    }

    // An entry or subtree at rank, kept unless it lies beyond the k-th entry seen; queued
    // at once when heap, else only appended.
    template<bool heap>
    void consider(std::uint64_t rank, const TreeNode *node, std::uint32_t i)
    {
        if (beyondSeen(rank))
            return;
        if (node->level > 0) {
            // Its lines load while the queue hands out nearer candidates.
            if (heap)
                prefetchSlots(node->children[i]);
            m_queue.push_back({rank, node->children[i], NodeSlot, std::uint32_t(node->level)});
        } else {
            m_queue.push_back({rank, node, i, 0});
            seen(rank);
        }
        if (heap)
            std::push_heap(m_queue.begin(), m_queue.end(), CandidateAfter());
    }

    // The k smallest entry ranks seen so far, greatest on top: the k-th hit is no farther.
    void seen(std::uint64_t rank)
    {
        if (m_nearestSeen.size() < m_k) {
            m_nearestSeen.push_back(rank);
            std::push_heap(m_nearestSeen.begin(), m_nearestSeen.end());
        } else if (rank < m_nearestSeen.front()) {
            std::pop_heap(m_nearestSeen.begin(), m_nearestSeen.end());
            m_nearestSeen.back() = rank;
            std::push_heap(m_nearestSeen.begin(), m_nearestSeen.end());
        }
        m_fullAtZero = m_nearestSeen.size() == m_k && m_nearestSeen.front() == 0;
    }

    // True for a slot at rank 0; any other is set aside, unless k entries at 0 rule it out.
    bool atZero(const Rect &r, const TreeNode *node, std::uint32_t i)
    {
        // Inside or on the border: both gaps are 0, the common case, and the cheapest test.
        if (!(m_px < r.min[0]) && !(m_px > r.max[0]) && !(m_py < r.min[1]) && !(m_py > r.max[1]))
            return true;
        if (m_fullAtZero) {
            // Only gaps so small that their squares vanish keep it at 0.
            const double dx = axisGap(r.min[0], r.max[0], m_px);
            return dx * dx == 0.0 && squaredDistance(r, m_px, m_py) == 0.0;
        }
        const std::uint64_t rank = rankOf(r);
        if (rank == 0)
            return true;
        consider<false>(rank, node, i);
        return false;
    }

    // Step 1: every node whose cover is at rank 0 is opened whatever the k-th distance, so
    // they are opened by a descent, without the queue; what lies farther is set aside.
    void openAtZero(const TreeNode *node)
    {
        opened();
        if (node->level > 0) {
            std::uint32_t open[MaxSlots];
            std::uint32_t opening = 0;
            for (std::uint32_t i = 0; i < node->count; ++i) {
                if (atZero(node->rects[i], node, i)) {
                    prefetchSlots(node->children[i]);
                    open[opening++] = i;
                }
            }
            for (std::uint32_t j = 0; j < opening; ++j)
                openAtZero(node->children[open[j]]);
            return;
        }
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (atZero(node->rects[i], node, i)) {
                m_result.push_back({0, &node->items[i]});
                seen(0);
            }
        }
    }

    // Step 2: best first until the k-th hit, whose rank is then the last one reported.
    void searchBestFirst()
    {
        while (!m_queue.empty() && m_result.size() < m_k) {
            const Candidate next = m_queue.front();
            std::pop_heap(m_queue.begin(), m_queue.end(), CandidateAfter());
            m_queue.pop_back();
            if (next.slot != NodeSlot) {
                m_result.push_back({next.rank, &next.node->items[next.slot]});
                continue;
            }
            opened();
            for (std::uint32_t i = 0; i < next.node->count; ++i)
                consider<true>(rankOf(next.node->rects[i]), next.node, i);
        }
    }

    // Step 3: every entry tied with the k-th. Whatever the queue still holds is no nearer,
    // and a subtree whose cover is farther holds no tie.
    void gatherQueuedTies()
    {
        const std::uint64_t last = m_result.back().rank;
        if (last == 0)
            return; // every entry at 0 was found by the descent
        for (const Candidate &c : m_queue) {
            if (c.rank != last)
                continue;
            if (c.slot != NodeSlot)
                m_result.push_back({last, &c.node->items[c.slot]});
            else
                gatherTies(c.node, last);
        }
    }

    // A region search on the distance: a slot nearer than rank cannot lie in a cover at
    // rank, so equality is the whole test.
    void gatherTies(const TreeNode *node, std::uint64_t rank)
    {
        opened();
        if (node->level > 0) {
            std::uint32_t open[MaxSlots];
            std::uint32_t opening = 0;
            for (std::uint32_t i = 0; i < node->count; ++i) {
                if (rankOf(node->rects[i]) == rank) {
                    prefetchSlots(node->children[i]);
                    open[opening++] = i;
                }
            }
            for (std::uint32_t j = 0; j < opening; ++j)
                gatherTies(node->children[open[j]], rank);
            return;
        }
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (rankOf(node->rects[i]) == rank)
                m_result.push_back({rank, &node->items[i]});
        }
    }

    const double m_px;
    const double m_py;
    const std::uint32_t m_k;
    NearestStats *const m_stats;
    bool m_fullAtZero = false; // k entries at rank 0 seen: nothing farther can count
    ScratchVector<Candidate, 256> m_queue;
    ScratchVector<std::uint64_t, 32> m_nearestSeen;
    ScratchVector<RankedHit, 256> m_result;
};

} // namespace

double rectDistanceSquared(const Rect &r, double px, double py)
{
    return squaredDistance(r, px, py);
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
    NearestSearch(px, py, k, stats).run(node, hits);
}

} // namespace KvEngine
