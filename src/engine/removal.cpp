// Removal by item key, with condensation of underfull nodes.
#include "spatial_tree.h"

namespace KvEngine {

namespace {

struct Removal
{
    SpatialTree *tree;
    const Rect &rect;
    const IndexItem &item;
    ReinsertList &reinsertList;
    std::uint32_t mayDissolve; // nodes on a path down from the top that are not the root
};

// run: the unbroken run of nodes with 2 slots down the path to here. Those that are not
// the root dissolve, one after the other, when the leaf at the end of the run loses a slot.
bool removeBelow(const Removal &removal, TreeNode *node, std::uint32_t run)
{
    run = node->count <= UnderfullThreshold ? run + 1 : 0;

    if (node->level > 0) {
        // All slots are tested first, so the loads of the children to open overlap;
        // they are then opened in slot order, so the first match found stays the same.
        std::uint32_t open = 0;
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (overlaps(removal.rect, node->rects[i])) {
                if (node->level == 1)
                    prefetchItems(node->children[i]);
                else
                    prefetchSlots(node->children[i]);
                open |= 1u << i;
            }
        }
        for (; open != 0; open &= open - 1) {
            const std::uint32_t i = __builtin_ctz(open);
            TreeNode *child = node->children[i];
            if (!removeBelow(removal, child, run))
                continue;
            if (child->count >= UnderfullThreshold) {
                node->rects[i] = nodeCover(child);
            } else {
                removal.reinsertList.nodes[removal.reinsertList.count++] = child;
                disconnectBranch(node, i);
            }
            return true;
        }
        return false;
    }

    // The first slot with the key, in slot order; rectangles are not compared at the leaf.
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->items[i].id == removal.item.id && node->items[i].pos == removal.item.pos) {
            const std::uint32_t dissolving = run < removal.mayDissolve ? run : removal.mayDissolve;
            if (dissolving > 0) {
                // All a removal allocates, taken before its first change: the spares for
                // reinserting the one branch of each dissolved node. A reinsertion at level j may split every level from j up
                // to the root, which has grown by at most j, and make a new root: the
                // height + 2 nodes, less the dissolved node itself, kept for reuse first.
                SpatialTree *tree = removal.tree;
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
    ReinsertList reinsertList;
    if (!removeFrom(tree, tree->root, rect, item, reinsertList))
        return false;

    // Bottom-up: a dissolved leaf's entries go back first, then higher branches at their level.
    for (std::uint32_t n = 0; n < reinsertList.count; ++n) {
        TreeNode *node = reinsertList.nodes[n];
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
    // Dissolved nodes pile up as spares while a tree shrinks. Enough are kept for removals
    // that dissolve up to four nodes, and they are freed only once half as many again have
    // piled up, so that removals do not allocate and free nodes by turns.
    if (reinsertList.count > 0) {
        const std::uint32_t keep = 4 * std::uint32_t(tree->root->level + 1);
        if (tree->spareCount > keep + keep / 2)
            trimSpares(tree, keep);
    }
    return true;
}

bool removeFrom(SpatialTree *tree, TreeNode *node, const Rect &rect, const IndexItem &item,
                ReinsertList &reinsertList)
{
    const std::uint32_t below = std::uint32_t(node->level);
    const Removal removal{tree, rect, item, reinsertList, node == tree->root ? below : below + 1};
    return removeBelow(removal, node, 0);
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
