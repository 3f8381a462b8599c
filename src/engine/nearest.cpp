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
inline bool candidateLess(const Candidate &a, const Candidate &b)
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

// std heaps keep the greatest on top; this puts the nearest there. A functor, so the
// heap operations inline it.
struct CandidateAfter
{
    bool operator()(const Candidate &a, const Candidate &b) const { return candidateLess(b, a); }
};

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

    // On the stack: concurrent readers of one tree share no scratch.
    ScratchVector<Candidate, 256> queue;
    // The k smallest entry distances queued so far, greatest on top. The k-th hit is no
    // farther than the top, so candidates beyond it can never be reported.
    ScratchVector<double, 32> nearestQueued;
    queue.push_back({0.0, node, nullptr});

    std::uint32_t found = 0;
    double lastDistance = 0.0;
    while (!queue.empty()) {
        const Candidate next = queue.front();
        // After the k-th hit only candidates at exactly its distance still count.
        if (found >= k && !(next.distance == lastDistance))
            break;
        std::pop_heap(queue.begin(), queue.end(), CandidateAfter());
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
            // Ties with the top stay queued: they are reported with the k-th.
            if (nearestQueued.size() == k && distance > nearestQueued.front())
                continue;
            if (current->level > 0) {
                // Its lines load while the queue hands out nearer candidates.
                prefetchSlots(current->children[i]);
                queue.push_back({distance, current->children[i], nullptr});
            } else {
                queue.push_back({distance, nullptr, &current->items[i]});
                if (nearestQueued.size() < k) {
                    nearestQueued.push_back(distance);
                    std::push_heap(nearestQueued.begin(), nearestQueued.end());
                } else if (distance < nearestQueued.front()) {
                    std::pop_heap(nearestQueued.begin(), nearestQueued.end());
                    nearestQueued.back() = distance;
                    std::push_heap(nearestQueued.begin(), nearestQueued.end());
                }
            }
            std::push_heap(queue.begin(), queue.end(), CandidateAfter());
        }
    }
}

} // namespace KvEngine
