// The two-dimensional R-tree behind KvSpatialIndexPro: plain records and the free
// operations its callers use. Quadratic split, 4 slots per node. The steps of each
// algorithm are in spatial_tree_p.h, for the engine's own files and its white-box tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class QDebug;

namespace KvEngine {

constexpr std::uint32_t MaxSlots = 4;
// A split distributes the four slots of a full node and the incoming branch, at least
// two to each group.
constexpr std::uint32_t SplitTotal = MaxSlots + 1;
constexpr std::uint32_t SplitMinFill = 2;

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

struct TreeNode
{
    std::uint32_t count;
    std::int32_t level; // 0 for leaves
    IndexItem items[MaxSlots];
    Rect rects[MaxSlots];
    TreeNode *children[MaxSlots];
};

struct Branch
{
    IndexItem item;
    Rect rect;
    TreeNode *child;
};

// The scratch of one split, kept in the tree so that a split allocates only its new node.
struct SplitState
{
    Branch buffer[SplitTotal];
    Rect coverAll;
    double coverAllArea;
    std::int32_t partition[SplitTotal];
    std::uint32_t groupCount[2];
    Rect groupCover[2];
    double groupArea[2];
};

struct SpatialTree
{
    SplitState split;
    TreeNode *root;
    // Spare nodes, linked through children[0]. A change first tops them up to what it can
    // use, so that a failing allocation comes before anything has changed.
    TreeNode *spare;
    std::uint32_t spareCount;
};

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
void clear(SpatialTree *tree);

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
void searchIntersected(const TreeNode *node, const Rect &query, HitList &hits);
void searchContained(const TreeNode *node, const Rect &query, HitList &hits);

// Nearest neighbours (nearest.cpp): appends the k entries nearest to (px, py) by
// exact distance to their rectangles, nearest first, plus every further entry tied with the
// k-th; ties by id, pos, then bounds. Only infinite gaps tie at infinity.
struct NearestStats
{
    std::uint64_t nodesVisited = 0;
};
void searchNearest(const TreeNode *node, double px, double py, std::uint32_t k, HitList &hits,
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

QDebug operator<<(QDebug debug, const KvEngine::Rect &rect);
QDebug operator<<(QDebug debug, const KvEngine::IndexItem &item);
QDebug operator<<(QDebug debug, const KvEngine::TreeStats &stats);
