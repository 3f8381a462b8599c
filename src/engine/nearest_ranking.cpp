// The nearest search's ranking: sorting the gathered hits, and cutting them to the true k
// nearest where rounding could have mixed up their order.
#include "nearest_ranking.h"

#include "distance_rank.h"
#include "exact_distance.h"
#include "key_sort.h"
#include "scratch_vector.h"

#include <algorithm>

namespace KvEngine {

namespace {

// Maps a double to an integer whose order is IEEE total order (-0 before +0).
std::uint64_t totalOrderKey(double value)
{
    const std::uint64_t bits = doubleBits(value);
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

} // namespace

void sortHits(RankedHit *hits, std::size_t n)
{
    // Many ties are common (a point inside many boxes): by rank and key first, then the
    // runs of one key at one rank, the same key stored more than once, by bounds.
    ScratchVector<RankedHit, 256> spare;
    if (n > RadixSortFrom) {
        for (std::size_t i = 0; i < n; ++i)
            spare.push_back(hits[i]);
    }
    sortByWords<2>(hits, spare.begin(), n,
                   [](const RankedHit &h, std::size_t w) { return w == 0 ? h.rank : h.key; });
    const auto byBounds = [](const RankedHit &a, const RankedHit &b) {
        return rectLess(a.item->rect, b.item->rect);
    };
    for (std::size_t i = 1; i < n; ++i) {
        if (hits[i].rank == hits[i - 1].rank && hits[i].key == hits[i - 1].key) {
            const std::size_t first = i - 1;
            std::size_t end = i + 1;
            while (end < n && hits[end].rank == hits[first].rank
                   && hits[end].key == hits[first].key)
                ++end;
            std::sort(hits + first, hits + end, byBounds);
            i = end - 1;
        }
    }
}

std::size_t keepTrueNearest(RankedHit *hits, std::size_t n, std::uint32_t k, double px, double py)
{
    // Where no squared distance near the k-th was rounded, the ranks are the true distances
    // and only the slack is cut away.
    if (n == 0)
        return 0;
    const std::uint64_t kth = hits[std::min<std::size_t>(k, n) - 1].rank;
    bool rounded = false;
    for (std::size_t i = 0; i < n && !rounded; ++i) {
        // A rounded distance matters only where another lies within the slack of it.
        const bool nearNext = i + 1 < n && hits[i + 1].rank <= widened(hits[i].rank);
        const bool nearPrevious = i > 0 && hits[i].rank <= widened(hits[i - 1].rank);
        if ((nearNext || nearPrevious || hits[i].rank > kth)
            && !squaredDistanceIsExact(hits[i].item->rect, px, py))
            rounded = true;
    }
    if (!rounded) {
        std::size_t end = std::min<std::size_t>(k, n);
        while (end < n && hits[end].rank == kth)
            ++end;
        return end;
    }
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
    if (k < n) {
        std::nth_element(hits, hits + (k - 1), hits + n, trueLess);
        const RankedHit last = hits[k - 1];
        RankedHit *kept = std::partition(hits + k, hits + n, [&](const RankedHit &h) {
            return compareDistances(h.item->rect, last.item->rect, px, py) <= 0;
        });
        end = std::size_t(kept - hits);
    }
    std::sort(hits, hits + end, trueLess);
    return end;
}

} // namespace KvEngine
