// Best-first k-nearest search on the distance from a point to a rectangle.
#include "spatial_tree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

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

// How far apart two ranks may lie and still be in either order by the true distances: a
// computed squared distance is within a few units in the last place of the true one.
constexpr std::uint64_t Slack = 64;
constexpr std::uint64_t InfiniteRank = (std::uint64_t(1) << 63) + 0x7ff0000000000000u;

// The greatest rank whose true distance may be no greater than that of `rank`.
std::uint64_t widened(std::uint64_t rank)
{
    if (rank >= InfiniteRank)
        return rank;
    // Near DBL_MAX the true distance may belong to the scaled ranks: take their start too.
    if (rank < (std::uint64_t(1) << 63) && rank + Slack > bitsOf(DBL_MAX))
        return (std::uint64_t(1) << 63) + bitsOf(0x1p-15) + Slack;
    return std::min(rank + Slack, InfiniteRank - 1);
}

// Error-free transformations: a + b = s + e and a * b = p + e exactly.
inline void twoSum(double a, double b, double &s, double &e)
{
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

inline void twoProduct(double a, double b, double &p, double &e)
{
    p = a * b;
    e = std::fma(a, b, -p);
}

// True when the squared distance that ranks r was computed without rounding.
bool squaredDistanceIsExact(const Rect &r, double px, double py)
{
    double parts[2] = {0.0, 0.0};
    for (int d = 0; d < 2; ++d) {
        const double p = d == 0 ? px : py;
        const double low = r.min[d];
        const double high = r.max[d];
        if (!(p < low) && !(p > high))
            continue; // inside on this axis: nothing rounded
        double gap, e;
        p < low ? twoSum(low, -p, gap, e) : twoSum(p, -high, gap, e);
        if (e != 0.0 || !std::isfinite(gap))
            return false;
        double square;
        twoProduct(gap, gap, square, e);
        // A square below the normal range may have lost bits, or all of them.
        if (e != 0.0 || square < DBL_MIN)
            return false;
        parts[d] = square;
    }
    double sum, e;
    twoSum(parts[0], parts[1], sum, e);
    return e == 0.0 && sum <= DBL_MAX;
}

// A sum of exact products of doubles as a wide fixed-point integer, in units of 2^-2148
// (the least product of two subnormals): 68 words hold every such product and their sums.
class ExactSum
{
public:
    // Adds a * b, exactly: the product of the two integer significands is formed in 128 bits.
    void addProduct(double a, double b)
    {
        std::uint64_t ma, mb;
        int ea, eb;
        if (!split(a, ma, ea) || !split(b, mb, eb))
            return; // a zero factor
        const unsigned __int128 m = static_cast<unsigned __int128>(ma) * mb;
        const bool negative = (a < 0) != (b < 0);
        add(negative ? m_negative : m_positive, m, ea + eb + 2148);
    }

    // The sign of the sum: -1, 0 or 1.
    int sign() const
    {
        for (int i = Words - 1; i >= 0; --i) {
            if (m_positive[i] != m_negative[i])
                return m_positive[i] > m_negative[i] ? 1 : -1;
        }
        return 0;
    }

private:
    static constexpr int Words = 68;

    // |v| = m * 2^e with an integer m below 2^53; false for zero.
    static bool split(double v, std::uint64_t &m, int &e)
    {
        const std::uint64_t bits = bitsOf(v) & ~(std::uint64_t(1) << 63);
        if (bits == 0)
            return false;
        const int field = int(bits >> 52);
        const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
        m = field == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
        e = (field == 0 ? 1 : field) - 1075;
        return true;
    }

    static void add(std::uint64_t *words, unsigned __int128 m, int offset)
    {
        const int first = offset / 64;
        const int bit = offset % 64;
        const std::uint64_t low = std::uint64_t(m);
        const std::uint64_t high = std::uint64_t(m >> 64);
        std::uint64_t parts[3] = {low << bit, bit ? (low >> (64 - bit)) | (high << bit) : high,
                                  bit ? high >> (64 - bit) : 0};
        std::uint64_t carry = 0;
        for (int i = first; i < Words && (i < first + 3 || carry); ++i) {
            const std::uint64_t part = i < first + 3 ? parts[i - first] : 0;
            const unsigned __int128 sum = static_cast<unsigned __int128>(words[i]) + part + carry;
            words[i] = std::uint64_t(sum);
            carry = std::uint64_t(sum >> 64);
        }
    }

    std::uint64_t m_positive[Words] = {};
    std::uint64_t m_negative[Words] = {};
};

// The order of the true distances from (px, py) to a and b: -1, 0 or 1, exact for all
// finite coordinates; infinite gaps tie with each other and follow every finite one.
int compareDistances(const Rect &a, const Rect &b, double px, double py)
{
    // Each gap as the two values it lies between, far minus near: no rounding at all.
    double far[2][2], near[2][2]; // [rectangle][axis]
    bool infinite[2] = {false, false};
    const Rect *rects[2] = {&a, &b};
    for (int r = 0; r < 2; ++r) {
        for (int d = 0; d < 2; ++d) {
            const double p = d == 0 ? px : py;
            const double low = rects[r]->min[d];
            const double high = rects[r]->max[d];
            far[r][d] = near[r][d] = 0.0;
            if (p < low) {
                far[r][d] = low;
                near[r][d] = p;
            } else if (p > high) {
                far[r][d] = p;
                near[r][d] = high;
            }
            if (std::isinf(far[r][d]) || std::isinf(near[r][d]))
                infinite[r] = true;
        }
    }
    if (infinite[0] || infinite[1])
        return infinite[0] == infinite[1] ? 0 : (infinite[0] ? 1 : -1);
    // |a|^2 - |b|^2 = sum over the axes of (ga - gb) * (ga + gb), products of the ends.
    ExactSum sum;
    for (int d = 0; d < 2; ++d) {
        const double minus[4] = {far[0][d], -near[0][d], -far[1][d], near[1][d]};
        const double plus[4] = {far[0][d], -near[0][d], far[1][d], -near[1][d]};
        for (double m : minus) {
            for (double q : plus)
                sum.addProduct(m, q);
        }
    }
    return sum.sign();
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
        keepTrueNearest();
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

    // True for a slot at rank 0; any other is set aside, unless k entries at 0 rule it out.
    bool atZero(const Rect &r, const TreeNode *node, std::uint32_t i)
    {
        // Inside or on the border: both gaps are 0, the common case, and the cheapest test.
        if (!(m_px < r.min[0]) && !(m_px > r.max[0]) && !(m_py < r.min[1]) && !(m_py > r.max[1]))
            return true;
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

    // Step 4: what was gathered within the slack of the k-th, cut to the k nearest and their
    // ties by the true distances. Where no squared distance near the k-th was rounded, the
    // ranks are the true distances and only the slack is cut away.
    void keepTrueNearest()
    {
        const std::size_t n = m_result.size();
        if (n == 0)
            return;
        RankedHit *hits = m_result.begin();
        const std::uint64_t kth = hits[std::min<std::size_t>(m_k, n) - 1].rank;
        bool rounded = false;
        for (std::size_t i = 0; i < n && !rounded; ++i) {
            // A rounded distance matters only where another lies within the slack of it.
            const bool nearNext = i + 1 < n && hits[i + 1].rank <= widened(hits[i].rank);
            const bool nearPrevious = i > 0 && hits[i].rank <= widened(hits[i - 1].rank);
            if ((nearNext || nearPrevious || hits[i].rank > kth)
                && !squaredDistanceIsExact(hits[i].item->rect, m_px, m_py))
                rounded = true;
        }
        if (!rounded) {
            std::size_t end = std::min<std::size_t>(m_k, n);
            while (end < n && hits[end].rank == kth)
                ++end;
            m_result.resize(end);
            return;
        }
        const double px = m_px;
        const double py = m_py;
        const auto trueLess = [px, py](const RankedHit &a, const RankedHit &b) {
            // Ranks further apart than the slack are in the true order already.
            if (a.rank > widened(b.rank))
                return false;
            if (b.rank > widened(a.rank))
                return true;
            const int order = compareDistances(a.item->rect, b.item->rect, px, py);
            if (order != 0)
                return order < 0;
            if (a.key != b.key)
                return a.key < b.key;
            return rectLess(a.item->rect, b.item->rect);
        };
        std::size_t end = n;
        if (m_k < n) {
            std::nth_element(hits, hits + (m_k - 1), hits + n, trueLess);
            const RankedHit last = hits[m_k - 1];
            RankedHit *kept = std::partition(hits + m_k, hits + n, [&](const RankedHit &h) {
                return compareDistances(h.item->rect, last.item->rect, px, py) <= 0;
            });
            end = std::size_t(kept - hits);
        }
        std::sort(hits, hits + end, trueLess);
        m_result.resize(end);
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
        opened();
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

void searchNearest(const TreeNode *node, double px, double py, std::uint32_t k, HitList &hits,
                   NearestStats *stats)
{
    if (!node || k == 0 || std::isnan(px) || std::isnan(py))
        return;
    NearestSearch(px, py, k, stats).run(node, hits);
}

} // namespace KvEngine
