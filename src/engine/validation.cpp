// Invariant check and statistics.
#include "spatial_tree_p.h"

namespace KvEngine {

namespace {

// Exact equality of every bound; == rather than bit patterns, since combine keeps the
// first argument's zero on a tie of -0.0 and +0.0, so equal covers may differ in sign.
bool sameRect(const Rect &a, const Rect &b)
{
    // A NaN bound never equals itself, so a rectangle holding one fails here even against its own
    // copy.
    return a.min[0] == b.min[0] && a.min[1] == b.min[1] && a.max[0] == b.max[0]
            && a.max[1] == b.max[1];
}

bool checkNode(const TreeNode *node, bool isRoot)
{
    // Comes first because the loops below index the slot arrays up to count.
    if (node->count > MaxSlots)
        return false;
    // The root is exempt, since an empty tree is a leaf root with no slots.
    if (!isRoot && node->count < SplitMinFill)
        return false;
    if (node->level < 0)
        return false;

    if (node->level == 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (node->children[i] || !sameRect(node->rects[i], node->items[i].rect))
                return false;
        }
        return true;
    }

    for (std::uint32_t i = 0; i < node->count; ++i) {
        const TreeNode *child = node->children[i];
        // Levels must fall by exactly one, which also ends the recursion should child pointers
        // form a loop.
        if (!child || child->level != node->level - 1)
            return false;
        // Checked before the cover, which needs at least one slot.
        if (!checkNode(child, false))
            return false;
        // A cover that is too large fails too: children spanning x 0 to 2 and 3 to 5 need 0 to 5,
        // not 0 to 6.
        if (!sameRect(node->rects[i], nodeCover(child)))
            return false;
    }
    return true;
}

void countNode(const TreeNode *node, TreeStats &stats)
{
    ++stats.nodes;
    if (node->level == 0) {
        stats.entries += node->count;
        return;
    }
    for (std::uint32_t i = 0; i < node->count; ++i)
        countNode(node->children[i], stats);
}

} // namespace

bool checkTree(const SpatialTree *tree)
{
    if (!tree || !tree->root || !checkNode(tree->root, true))
        return false;
    std::uint32_t spares = 0;
    for (const TreeNode *node = tree->spare; node; node = node->children[0]) {
        // Stops at the first node too many, so a looped list ends: with spareCount 2, the third
        // step returns false.
        if (++spares > tree->spareCount)
            return false;
    }
    return spares == tree->spareCount;
}

TreeStats treeStats(const SpatialTree *tree)
{
    TreeStats stats;
    // Read from the root alone, relying on leaves being at level 0: a root at level 2 gives 3.
    stats.height = tree->root->level + 1;
    countNode(tree->root, stats);
    return stats;
}

} // namespace KvEngine
