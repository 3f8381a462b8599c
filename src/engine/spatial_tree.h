// The two-dimensional R-tree behind KvSpatialIndexPro: plain records and the free
// operations its callers use, without Qt. Quadratic split, 4 slots per node. The tree's
// nodes and the steps of each algorithm are in spatial_tree_p.h, for the engine's own
// files and its white-box tests and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KvEngine {

struct Rect
{
    double min[2]; // index 0 = x, 1 = y
    double max[2];
};

struct IndexItem
{
    Rect rect;
    std::int32_t id;
    std::int32_t pos;
};

// The tree's records are the engine's own (spatial_tree_p.h); callers hold a pointer.
struct SpatialTree;

using HitList = std::vector<IndexItem>;

// Geometry, inline: every tree loop calls it once per slot.
inline double area(const Rect &r)
{
    // No absolute value and no special case: a degenerate box has area 0.
    return (r.max[0] - r.min[0]) * (r.max[1] - r.min[1]);
}

inline Rect combine(const Rect &a, const Rect &b)
{
    // Each bound moves to b only on a strict comparison, so ties and NaN keep a's value.
    Rect result;
    for (int d = 0; d < 2; ++d) {
        result.min[d] = a.min[d] > b.min[d] ? b.min[d] : a.min[d];
        result.max[d] = b.max[d] > a.max[d] ? b.max[d] : a.max[d];
    }
    return result;
}

inline bool overlaps(const Rect &q, const Rect &r)
{
    // Inclusive bounds; a comparison with NaN is false and so rules nothing out.
    for (int d = 0; d < 2; ++d) {
        if (q.min[d] > r.max[d] || r.min[d] > q.max[d])
            return false;
    }
    return true;
}

inline bool contains(const Rect &q, const Rect &r)
{
    // Inclusive bounds; a comparison with NaN is false and so rules nothing out.
    for (int d = 0; d < 2; ++d) {
        if (q.min[d] > r.min[d] || r.max[d] > q.max[d])
            return false;
    }
    return true;
}

// Create, copy and destroy (tree.cpp). A failed allocation in createTree or copyTree
// frees what was made so far.
SpatialTree *createTree();
SpatialTree *copyTree(const SpatialTree *source); // same shape, slot for slot
void destroyTree(SpatialTree *tree);
void clearTree(SpatialTree *tree);

// Insertion (insertion.cpp) and removal by item key (removal.cpp); removeItem is true
// when an entry was found below the covers that rect overlaps, and removed.
void insertItem(SpatialTree *tree, const IndexItem &item);
// What removals did, added up when asked for (for the benchmarks): the nodes the descent
// loaded while finding the entry, the nodes dissolved, the branches of dissolved nodes put
// back, and the nodes those reinsertions went through on their way down.
struct RemovalStats
{
    std::uint64_t nodesOpened = 0;
    std::uint64_t nodesDissolved = 0;
    std::uint64_t branchesPutBack = 0;
    std::uint64_t nodesPuttingBack = 0;
};
bool removeItem(SpatialTree *tree, const Rect &rect, const IndexItem &item,
                RemovalStats *stats = nullptr);

// The searches append to hits and never clear it. Region searches (tree.cpp): depth-first
// order, within a leaf slot order.
void searchIntersected(const SpatialTree *tree, const Rect &query, HitList &hits);
void searchContained(const SpatialTree *tree, const Rect &query, HitList &hits);

// Nearest neighbours (nearest.cpp): appends the k entries nearest to (px, py) by
// exact distance to their rectangles, nearest first, plus every further entry tied with the
// k-th; ties by id, pos, then bounds. Only infinite gaps tie at infinity.
struct NearestStats
{
    std::uint64_t nodesVisited = 0;
};
void searchNearest(const SpatialTree *tree, double px, double py, std::uint32_t k, HitList &hits,
                   NearestStats *stats = nullptr);

// An item key (id, pos) as one unsigned number in the pair's order, so that sorting
// compares once.
inline std::uint64_t packedKey(std::int32_t id, std::int32_t pos)
{
    return (std::uint64_t(std::uint32_t(id) ^ 0x80000000u) << 32)
            | (std::uint32_t(pos) ^ 0x80000000u);
}

inline std::int32_t idOfKey(std::uint64_t key)
{
    return std::int32_t(std::uint32_t(key >> 32) ^ 0x80000000u);
}

inline std::int32_t posOfKey(std::uint64_t key)
{
    return std::int32_t(std::uint32_t(key) ^ 0x80000000u);
}

// Sorts count keys ascending; spare has room for count keys and its content is lost
// (key_sort.cpp).
void sortKeys(std::uint64_t *keys, std::uint64_t *spare, std::size_t count);

// Invariant check and statistics (validation.cpp)
struct TreeStats
{
    std::int32_t height = 0; // levels, a leaf root counts 1
    std::uint64_t nodes = 0;
    std::uint64_t entries = 0;
};
// True when every inner slot's rect equals its child's cover, every non-root node
// holds 2 to 4 slots, levels step down by one to leaves at 0, every leaf slot's
// rect equals its entry's, and the spare list holds spareCount nodes.
bool checkTree(const SpatialTree *tree);
TreeStats treeStats(const SpatialTree *tree);

} // namespace KvEngine
