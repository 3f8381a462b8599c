// The nearest search's measure: the squared distance from a point to a rectangle as an
// unsigned rank in the same order, and how far rounding may have moved it.
#pragma once

#include "spatial_tree.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>

namespace KvEngine {

inline std::uint64_t doubleBits(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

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
[[gnu::noinline, gnu::cold]] inline std::uint64_t overflowRank(const Rect &r, double px, double py)
{
    const double scale = 0x1p-520;
    const double dx = axisGap(r.min[0] * scale, r.max[0] * scale, px * scale);
    const double dy = axisGap(r.min[1] * scale, r.max[1] * scale, py * scale);
    // Above every unscaled rank; an infinite gap gives the greatest rank, shared by all such.
    return (std::uint64_t(1) << 63) + doubleBits(dx * dx + dy * dy);
}

inline std::uint64_t distanceRankOf(const Rect &r, double px, double py)
{
    const double d2 = squaredDistance(r, px, py);
    // A non-negative double's bits order as its value does.
    if (d2 <= DBL_MAX)
        return doubleBits(d2);
    return overflowRank(r, px, py);
}

// How far apart two ranks may lie and still be in either order by the true distances: a
// computed squared distance is within a few units in the last place of the true one.
constexpr std::uint64_t Slack = 64;
constexpr std::uint64_t InfiniteRank = (std::uint64_t(1) << 63) + 0x7ff0000000000000u;

// The greatest rank whose true distance may be no greater than that of `rank`.
inline std::uint64_t widened(std::uint64_t rank)
{
    if (rank >= InfiniteRank)
        return rank;
    // Near DBL_MAX the true distance may belong to the scaled ranks: take their start too.
    if (rank < (std::uint64_t(1) << 63) && rank + Slack > doubleBits(DBL_MAX))
        return (std::uint64_t(1) << 63) + doubleBits(0x1p-15) + Slack;
    return std::min(rank + Slack, InfiniteRank - 1);
}

} // namespace KvEngine
