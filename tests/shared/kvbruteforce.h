// A brute-force model of the engine's searches: every entry tested in turn, no tree. The
// nearest ranking is exact, in big integers, ties by id, pos and then bounds.
#pragma once

#include "kvexactdistance.h"
#include "kvtreepicture.h"
#include "spatial_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

namespace KvBruteForce {

using namespace KvEngine;

// The entries whose rectangles the query overlaps, in the model's order.
inline HitList intersected(const HitList &model, const Rect &query)
{
    HitList hits;
    for (const IndexItem &item : model) {
        if (overlaps(query, item.rect))
            hits.push_back(item);
    }
    return hits;
}

// The entries whose rectangles the query contains, in the model's order.
inline HitList contained(const HitList &model, const Rect &query)
{
    HitList hits;
    for (const IndexItem &item : model) {
        if (contains(query, item.rect))
            hits.push_back(item);
    }
    return hits;
}

// IEEE total order of a double as an unsigned integer.
inline std::uint64_t totalOrder(double value)
{
    const std::uint64_t bits = KvTreePicture::bitsOf(value);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t(1) << 63);
}

// The k nearest by brute force, plus ties with the k-th, ordered by distance, id, pos, bounds.
inline HitList nearest(const HitList &model, double px, double py, std::uint32_t k)
{
    if (k == 0 || std::isnan(px) || std::isnan(py))
        return {};
    struct Ranked
    {
        KvExact::Distance distance;
        IndexItem item;
    };
    // One unit for all: the lowest bit of any coordinate, so every gap is a whole number.
    int unit = std::numeric_limits<int>::max();
    for (double v : {px, py})
        KvExact::lowerUnit(unit, v);
    for (const IndexItem &item : model) {
        for (double v : {item.rect.min[0], item.rect.min[1], item.rect.max[0], item.rect.max[1]})
            KvExact::lowerUnit(unit, v);
    }
    std::vector<Ranked> ranked;
    for (const IndexItem &item : model) {
        const Rect &r = item.rect;
        ranked.push_back(
                {KvExact::squaredDistance(r.min[0], r.min[1], r.max[0], r.max[1], px, py, unit),
                 item});
    }
    auto order = [](const Ranked &a, const Ranked &b) {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        if (a.item.id != b.item.id)
            return a.item.id < b.item.id;
        if (a.item.pos != b.item.pos)
            return a.item.pos < b.item.pos;
        const Rect &ra = a.item.rect;
        const Rect &rb = b.item.rect;
        return std::make_tuple(totalOrder(ra.min[0]), totalOrder(ra.min[1]), totalOrder(ra.max[0]),
                               totalOrder(ra.max[1]))
                < std::make_tuple(totalOrder(rb.min[0]), totalOrder(rb.min[1]),
                                  totalOrder(rb.max[0]), totalOrder(rb.max[1]));
    };
    std::sort(ranked.begin(), ranked.end(), order);
    HitList result;
    for (const Ranked &r : ranked) {
        if (result.size() >= k && r.distance != ranked[result.size() - 1].distance)
            break;
        result.push_back(r.item);
    }
    return result;
}

} // namespace KvBruteForce
