// The engine's records and steps behind spatial_tree.h: the tree and its nodes, node
// plumbing, the slot tests of a whole node, and the steps of insertion, split and removal.
// For the engine's files and its white-box tests and tools only.
#pragma once

#include "spatial_tree.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KvEngine {

constexpr std::uint32_t MaxSlots = 4;
// A split distributes the four slots of a full node and the incoming branch, at least
// two to each group.
constexpr std::uint32_t SplitTotal = MaxSlots + 1;
constexpr std::uint32_t SplitMinFill = 2;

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

// Removal's own threshold: a rule of condensation, which stays 2 should the split's
// least fill change.
constexpr std::uint32_t UnderfullThreshold = 2;

// A bound on the levels of any tree: every level below the root holds at least twice the
// nodes of the one above, so 64 levels would need more nodes than memory can hold.
constexpr std::uint32_t MaxLevels = 64;

// The nodes one removal dissolves, bottom-up: at most one per level, so it never grows.
struct ReinsertList
{
    TreeNode *nodes[MaxLevels];
    std::uint32_t count = 0;
};

// The slot tests of a whole node at once: bit i is set when the test holds for slot i,
// for the used slots only. Branch-free, two slots per vector step where SSE2 is there: a
// search's time goes into mispredicted slot tests, not into the tests themselves. Same
// rules as overlaps() and contains(): inclusive bounds, and NaN rules nothing out.
enum class SlotTest { Overlaps, Contained };

template<SlotTest test>
inline std::uint32_t slotMask(const Rect &q, const TreeNode *node)
{
#if defined(__SSE2__)
    const __m128d qmin = _mm_loadu_pd(q.min);
    const __m128d qmax = _mm_loadu_pd(q.max);
    // Per slot, two lanes (x, y) that are set when the slot fails the test on that axis.
    const auto fails = [&](const Rect &r) {
        const __m128d rmin = _mm_loadu_pd(r.min);
        const __m128d rmax = _mm_loadu_pd(r.max);
        return test == SlotTest::Overlaps
                ? _mm_or_pd(_mm_cmpgt_pd(qmin, rmax), _mm_cmpgt_pd(rmin, qmax))
                : _mm_or_pd(_mm_cmpgt_pd(qmin, rmin), _mm_cmpgt_pd(rmax, qmax));
    };
    const auto pairFails = [&](std::uint32_t i) {
        const __m128d a = fails(node->rects[i]);
        const __m128d b = fails(node->rects[i + 1]);
        const __m128d either = _mm_or_pd(_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b));
        return std::uint32_t(_mm_movemask_pd(either));
    };
    const std::uint32_t failed = pairFails(0) | pairFails(2) << 2;
#else
    std::uint32_t failed = 0;
    for (std::uint32_t i = 0; i < MaxSlots; ++i) {
        const Rect &r = node->rects[i];
        const bool out = test == SlotTest::Overlaps ? !overlaps(q, r) : !contains(q, r);
        failed |= std::uint32_t(out) << i;
    }
#endif
    return ~failed & ((1u << node->count) - 1);
}

inline Rect nodeCover(const TreeNode *node)
{
    // The running cover is the first argument, so it keeps its bound on ties.
    Rect cover = node->rects[0];
    for (std::uint32_t i = 1; i < node->count; ++i)
        cover = combine(cover, node->rects[i]);
    return cover;
}

// Starts loading the lines a search reads first in a node it will open: the header, the
// rectangles and the children. Only a hint; it changes nothing.
inline void prefetchSlots(const TreeNode *node)
{
    const char *rects = reinterpret_cast<const char *>(node->rects);
    __builtin_prefetch(node);
    __builtin_prefetch(rects);
    __builtin_prefetch(rects + 64);
    __builtin_prefetch(rects + sizeof node->rects - 1);
    __builtin_prefetch(reinterpret_cast<const char *>(node->children + MaxSlots) - 1);
}

// The lines a leaf's key comparison reads: the header and the items.
inline void prefetchItems(const TreeNode *node)
{
    const char *items = reinterpret_cast<const char *>(node->items);
    __builtin_prefetch(node);
    __builtin_prefetch(items + 64);
    __builtin_prefetch(items + sizeof node->items - 1);
}

// Node lifetime (tree.cpp)
TreeNode *newNode(std::int32_t level);
void freeNode(TreeNode *node);
// The spare nodes: reserveNodes allocates until count are kept; takeNode hands out a
// spare as newNode would make it (a new one when none is left); releaseNode keeps a node
// for later use; trimSpares frees all beyond count.
void reserveNodes(SpatialTree *tree, std::uint32_t count);
TreeNode *takeNode(SpatialTree *tree, std::int32_t level);
void releaseNode(SpatialTree *tree, TreeNode *node);
void trimSpares(SpatialTree *tree, std::uint32_t count);
// The spares an insertion at level may take: a split on every level from there up to the
// root, and a new root, unless a root with a free slot stops the cascade below it.
inline std::uint32_t insertionNeed(const SpatialTree *tree, std::int32_t level)
{
    const TreeNode *root = tree->root;
    return std::uint32_t(root->level - level) + (root->count == MaxSlots ? 2 : 0);
}

// Insertion and quadratic split (insertion.cpp)
void insertBranch(SpatialTree *tree, const Branch &branch, std::int32_t level);
bool insertInto(SpatialTree *tree, TreeNode *node, const Branch &branch, std::int32_t level,
                TreeNode *&newSibling);
std::uint32_t pickBranch(const Rect &rect, const TreeNode *node);
bool addBranch(SpatialTree *tree, TreeNode *node, const Branch &branch, TreeNode *&newSibling);
void splitNode(SpatialTree *tree, TreeNode *node, const Branch &branch, TreeNode *&newSibling);
void gatherBranches(SplitState &split, const TreeNode *node, const Branch &branch);
void choosePartition(SplitState &split);
void pickSeeds(SplitState &split);
void classify(SplitState &split, std::uint32_t i, std::int32_t group);
void loadNodes(SpatialTree *tree, TreeNode *node, TreeNode *newSibling);

// Removal with condensation (removal.cpp)
bool removeFrom(SpatialTree *tree, TreeNode *node, const Rect &rect, const IndexItem &item,
                ReinsertList &reinsertList, RemovalStats *stats = nullptr);
void disconnectBranch(TreeNode *node, std::uint32_t i);

// The squared distance from (px, py) to r as the nearest search ranks it (nearest.cpp).
double rectDistanceSquared(const Rect &r, double px, double py);

} // namespace KvEngine
