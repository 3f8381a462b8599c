// Removal by item key, with condensation of underfull nodes.
#include "spatial_tree.h"

namespace KvEngine {

namespace {

// dissolving: how many nodes from here upward dissolve when this node loses a slot, were
// it to lose one (non-root nodes with 2 slots, unbroken up to the parent).
bool removeBelow(SpatialTree *tree, TreeNode *node, const Rect &rect, const IndexItem &item,
                 std::vector<TreeNode *> &reinsertList, std::uint32_t dissolving)
{
    if (node != tree->root && node->count <= UnderfullThreshold)
        ++dissolving;
    else
        dissolving = 0;

    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (!overlaps(rect, node->rects[i]))
                continue;
            TreeNode *child = node->children[i];
            if (!removeBelow(tree, child, rect, item, reinsertList, dissolving))
                continue;
            if (child->count >= UnderfullThreshold) {
                node->rects[i] = nodeCover(child);
            } else {
                reinsertList.push_back(child);
                disconnectBranch(node, i);
            }
            return true;
        }
        return false;
    }

    // The first slot with the key, in slot order; rectangles are not compared at the leaf.
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->items[i].id == item.id && node->items[i].pos == item.pos) {
            if (dissolving > 0) {
                // All a removal allocates, taken before its first change: room for each
                // dissolved node in the list, and the spares for reinserting their one
                // branch each. A reinsertion at level j may split every level from j up
                // to the root, which has grown by at most j, and make a new root: the
                // height + 2 nodes, less the dissolved node itself, kept for reuse first.
                reinsertList.reserve(reinsertList.size() + dissolving);
                reserveNodes(tree, dissolving * std::uint32_t(tree->root->level + 1));
            }
            disconnectBranch(node, i);
            return true;
        }
    }
    return false;
}

} // namespace

bool removeItem(SpatialTree *tree, const Rect &rect, const IndexItem &item)
{
    std::vector<TreeNode *> reinsertList;
    if (!removeFrom(tree, tree->root, rect, item, reinsertList))
        return false;

    // Bottom-up: a dissolved leaf's entries go back first, then higher branches at their level.
    for (TreeNode *node : reinsertList) {
        Branch branches[MaxSlots];
        const std::uint32_t count = node->count;
        const std::int32_t level = node->level;
        for (std::uint32_t j = 0; j < count; ++j) {
            branches[j].item = node->items[j];
            branches[j].rect = node->rects[j];
            branches[j].child = node->children[j];
        }
        // Released alone, its children now hang elsewhere; kept as a spare, it may serve
        // the splits of its own reinsertion.
        releaseNode(tree, node);
        for (std::uint32_t j = 0; j < count; ++j)
            insertBranch(tree, branches[j], level);
    }

    // One shrink per removal, not repeated.
    TreeNode *root = tree->root;
    if (root->level > 0 && root->count == 1) {
        tree->root = root->children[0];
        releaseNode(tree, root);
    }
    // Keep no more spares than the next insertion may take.
    if (!reinsertList.empty())
        trimSpares(tree, insertionNeed(tree, 0));
    return true;
}

bool removeFrom(SpatialTree *tree, TreeNode *node, const Rect &rect, const IndexItem &item,
                std::vector<TreeNode *> &reinsertList)
{
    return removeBelow(tree, node, rect, item, reinsertList, 0);
}

void disconnectBranch(TreeNode *node, std::uint32_t i)
{
    // The former last slot fills the gap; removing the last slot copies it onto itself.
    --node->count;
    node->items[i] = node->items[node->count];
    node->rects[i] = node->rects[node->count];
    node->children[i] = node->children[node->count];
}

} // namespace KvEngine
