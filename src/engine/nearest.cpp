// Best-first k-nearest search on the distance from a point to a rectangle.
#include "spatial_tree_p.h"

#include "distance_rank.h"
#include "nearest_ranking.h"
#include "scratch_vector.h"

#include <algorithm>
#include <cmath>

namespace KvEngine {

namespace {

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

// The nodes of one level that the descent to rank 0 opens side by side.
constexpr std::uint32_t ZeroBatch = 32;

// One query's state: all of it on the stack, so concurrent readers of one tree share no
// scratch, and a common query allocates nothing but its hits.
class NearestSearch
{
public:
    NearestSearch(double px, double py, std::uint32_t k, NearestStats *stats)
        : m_px(px)
        , m_py(py)
        , m_point{{px, py}, {px, py}}
        , m_k(k)
        , m_stats(stats)
    { }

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
        // Step 4: what was gathered within the slack of the k-th, cut to the k nearest and
        // their ties by the true distances.
        sortHits(m_result.begin(), m_result.size());
        m_result.resize(keepTrueNearest(m_result.begin(), m_result.size(), m_k, m_px, m_py));
        hits.reserve(hits.size() + m_result.size());
        for (const RankedHit &hit : m_result)
            hits.push_back(*hit.item);
    }

private:
    std::uint64_t rankOf(const Rect &r) const { return distanceRankOf(r, m_px, m_py); }

    void countOpened()
    {
        if (m_stats)
            ++m_stats->nodesVisited;
    }

    // Ties with the k-th entry seen stay, and so does what may be a tie or nearer once
    // rounding is undone.
    bool beyondSeen(std::uint64_t rank) const
    {
        return m_nearestSeen.size() == m_k && rank > widened(m_nearestSeen.front());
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

    // The slots at rank 0, which the descent opens: those that hold the point, tested side
    // by side, and those whose gaps are so small that their squares vanish. Any other is set
    // aside (queued) here, unless k entries at 0 rule it out.
    std::uint32_t slotsAtZeroElseSetAside(const TreeNode *node)
    {
        std::uint32_t zero = slotMask<SlotTest::Overlaps>(m_point, node);
        for (std::uint32_t rest = ~zero & ((1u << node->count) - 1); rest != 0; rest &= rest - 1) {
            const std::uint32_t i = __builtin_ctz(rest);
            if (nearZeroElseSetAside(node->rects[i], node, i))
                zero |= 1u << i;
        }
        return zero;
    }

    // For a slot that does not hold the point: true when its rank is 0 all the same.
    bool nearZeroElseSetAside(const Rect &r, const TreeNode *node, std::uint32_t i)
    {
        if (m_fullAtZero) {
            // Only gaps so small that their squares all but vanish can still count.
            const double dx = axisGap(r.min[0], r.max[0], m_px);
            if (dx * dx > 0x1p-1000)
                return false;
        }
        const std::uint64_t rank = rankOf(r);
        if (rank == 0)
            return true;
        consider<false>(rank, node, i);
        return false;
    }

    // Step 1: every node whose cover is at rank 0 is opened whatever the k-th distance, so
    // they are opened without the queue, level by level in batches, so that the loads of
    // one level's nodes overlap; what lies farther is set aside. The hits are sorted last,
    // so the order in which they are found does not matter.
    void openAtZero(const TreeNode *root) { openAtZero(&root, 1, root->level); }

    void openAtZero(const TreeNode *const *nodes, std::uint32_t count, std::int32_t level)
    {
        if (level == 0) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const TreeNode *leaf = nodes[k];
                countOpened();
                for (std::uint32_t zero = slotsAtZeroElseSetAside(leaf); zero != 0;
                     zero &= zero - 1) {
                    m_result.push_back({0, &leaf->items[__builtin_ctz(zero)]});
                    seen(0);
                }
            }
            return;
        }
        const TreeNode *next[ZeroBatch];
        std::uint32_t gathered = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
            const TreeNode *node = nodes[k];
            countOpened();
            for (std::uint32_t zero = slotsAtZeroElseSetAside(node); zero != 0; zero &= zero - 1) {
                if (gathered == ZeroBatch) {
                    openAtZero(next, gathered, level - 1);
                    gathered = 0;
                }
                const TreeNode *child = node->children[__builtin_ctz(zero)];
                prefetchSlots(child);
                next[gathered++] = child;
            }
        }
        if (gathered > 0)
            openAtZero(next, gathered, level - 1);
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
            countOpened();
            for (std::uint32_t i = 0; i < next.node->count; ++i)
                consider<true>(rankOf(next.node->rects[i]), next.node, i);
        }
    }

    // Step 3: every entry tied with the k-th. Whatever the queue still holds is no nearer,
    // and a subtree whose cover is farther holds no tie.
    void gatherQueuedTies()
    {
        // At 0 every entry was found by the descent, unless rounding hides a tiny gap.
        const std::uint64_t last = m_result.size() > m_k ? 0 : m_result.back().rank;
        const std::uint64_t bound = widened(last);
        for (const Candidate &c : m_queue) {
            if (c.rank > bound)
                continue;
            if (c.slot != NodeSlot)
                m_result.push_back({c.rank, &c.node->items[c.slot]});
            else
                gatherTies(c.node, bound);
        }
    }

    // A region search on the distance: every entry at most at `bound` below node.
    void gatherTies(const TreeNode *node, std::uint64_t bound)
    {
        countOpened();
        if (node->level > 0) {
            std::uint32_t open[MaxSlots];
            std::uint32_t opening = 0;
            for (std::uint32_t i = 0; i < node->count; ++i) {
                if (rankOf(node->rects[i]) <= bound) {
                    prefetchSlots(node->children[i]);
                    open[opening++] = i;
                }
            }
            for (std::uint32_t j = 0; j < opening; ++j)
                gatherTies(node->children[open[j]], bound);
            return;
        }
        for (std::uint32_t i = 0; i < node->count; ++i) {
            const std::uint64_t rank = rankOf(node->rects[i]);
            if (rank <= bound)
                m_result.push_back({rank, &node->items[i]});
        }
    }

    const double m_px;
    const double m_py;
    const Rect m_point; // a slot that overlaps it holds the point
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

void searchNearest(const SpatialTree *tree, double px, double py, std::uint32_t k, HitList &hits,
                   NearestStats *stats)
{
    const TreeNode *node = tree->root;
    if (!node || k == 0 || std::isnan(px) || std::isnan(py))
        return;
    NearestSearch(px, py, k, stats).run(node, hits);
}

} // namespace KvEngine
