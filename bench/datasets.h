// Synthetic data for the benchmarks: fixed seeds, integer coordinates, so every run and
// every peer sees the same entries and squared distances compare exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace KvBench {

constexpr double Extent = 100000.0;

struct Box
{
    double minX;
    double minY;
    double maxX;
    double maxY;
};

struct Entry
{
    std::int32_t id;
    std::int32_t pos;
    Box box;
};

struct Point
{
    double x;
    double y;
};

// (id, pos) as one 64-bit key: peers that store a single integer per entry use it.
inline std::uint64_t packKey(std::int32_t id, std::int32_t pos)
{
    return (std::uint64_t(std::uint32_t(id)) << 32) | std::uint32_t(pos);
}

inline double boxDistanceSquared(const Box &b, double px, double py)
{
    const double dx = px < b.minX ? b.minX - px : (px > b.maxX ? px - b.maxX : 0.0);
    const double dy = py < b.minY ? b.minY - py : (py > b.maxY ? py - b.maxY : 0.0);
    return dx * dx + dy * dy;
}

inline bool boxesIntersect(const Box &q, const Box &b)
{
    return !(q.minX > b.maxX || b.minX > q.maxX || q.minY > b.maxY || b.minY > q.maxY);
}

inline bool boxContains(const Box &q, const Box &b)
{
    return q.minX <= b.minX && b.maxX <= q.maxX && q.minY <= b.minY && b.maxY <= q.maxY;
}

struct Dataset
{
    std::string layout; // "drawing", "strips", "largeboxes", "identical" or "line"
    std::vector<Entry> entries;
    std::vector<Box> windows; // sized for about ten intersected entries
    std::vector<Box> containWindows; // sized for about ten contained entries
    std::vector<Box> views; // a fixed 2000 x 1500 screen-sized view
    std::vector<Point> points; // nearest-neighbour query points
    std::vector<std::size_t> removals; // indices into entries: the half that is removed, in order
};

// Small deterministic generator (xoshiro256**): the standard distributions differ between
// standard libraries, these do not.
class Random
{
public:
    explicit Random(std::uint64_t seed);
    std::uint64_t next();
    double uniform(); // [0, 1)
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    double logUniform(double low, double high);
    std::size_t below(std::size_t n) { return std::size_t(uniform() * double(n)); }

private:
    std::uint64_t m_state[4];
};

// A drawing: mostly short segments (many horizontal or vertical, so of zero height or
// width), some medium boxes, a few very large ones, clustered like the parts of a sheet;
// one id in ten has several positions, chained like the pieces of a polyline.
Dataset makeDrawing(std::size_t count, std::uint64_t seed = 20240601);

// A chip-like layout: long thin horizontal and vertical strips that overlap heavily.
Dataset makeStrips(std::size_t count, std::uint64_t seed = 20240602);

// The limits of area-driven trees, with the drawing's keys: every box the same, and every
// box a segment of zero area on one horizontal line, as a drawing in a vertical plane
// gives once z is dropped.
Dataset makeIdentical(std::size_t count, std::uint64_t seed = 20240605);
Dataset makeLine(std::size_t count, std::uint64_t seed = 20240606);
// The drawing with one entry in a hundred replaced by a box thousands of units wide, so
// that query points lie inside many boxes and nearest queries meet many ties at 0.
Dataset makeLargeBoxes(std::size_t count, std::uint64_t seed = 20240603);
// Points at random positions off the unit grid, so that nearest queries meet no ties.
Dataset makePoints(std::size_t count, std::uint64_t seed = 20240607);

Dataset makeDataset(const std::string &layout, std::size_t count);

// body(i) for i in [0, n) on all cores; for the untimed brute-force references only.
void parallelFor(std::size_t n, const std::function<void(std::size_t)> &body);

} // namespace KvBench
