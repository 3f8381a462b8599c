// The nearest search's hits in their final order: by distance, then id, pos and bounds.
#pragma once

#include "spatial_tree.h"

#include <cstddef>
#include <cstdint>

namespace KvEngine {

// A hit with its sort keys at hand, so that sorting reads no entry.
struct RankedHit
{
    RankedHit() = default;
    RankedHit(std::uint64_t r, const IndexItem *i)
        : rank(r)
        , key(packedKey(i->id, i->pos))
        , item(i)
    { }
    std::uint64_t rank;
    std::uint64_t key;
    const IndexItem *item;
};

// Sorts by rank, then key, then the bounds min x, min y, max x, max y in IEEE total order.
void sortHits(RankedHit *hits, std::size_t n);

// Cuts hits sorted by sortHits, gathered within the slack of the k-th, to the k nearest
// and their ties by the true distances from (px, py), in that order; returns how many stay.
std::size_t keepTrueNearest(RankedHit *hits, std::size_t n, std::uint32_t k, double px, double py);

} // namespace KvEngine
