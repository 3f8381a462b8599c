// Removal by item key, with condensation of underfull nodes.
#include "spatial_tree_p.h"

#include <algorithm>

namespace KvEngine {

namespace {

struct Removal
{
    SpatialTree *tree;
    const Rect &rect;
    const IndexItem &item;
    ReinsertList &reinsertList;
    std::uint32_t mayDissolve; // nodes on a path down from the top that are not the root
    RemovalStats *stats;
};

// Nodes of one level that the descent opens, in the order a depth-first descent would
// reach them, each with where it hangs in the batch above and the run of nodes with 2
// slots down its path to here (those that are not the root dissolve, one after the
// other, when the leaf at the end of the run loses a slot).
constexpr std::uint32_t RemovalBatchSize = 16;

struct RemovalBatch
{
    TreeNode *nodes[RemovalBatchSize];
    std::uint8_t parent[RemovalBatchSize];
    std::uint8_t slot[RemovalBatchSize];
    std::uint32_t runAbove[RemovalBatchSize];
    std::uint32_t count = 0;
};

// The descent goes level by level over batches, so that the loads of all the nodes it
// opens on one level overlap. Each batch keeps its parents' order and slot order, and a
// full batch is searched to the bottom before the next is gathered, so the leaves are
// reached in depth-first order and the first match is the depth-first one. Returns the
// index in the batch of the node below which the entry was removed, or -1.
int removeInBatch(const Removal &removal, const RemovalBatch &batch, std::int32_t level)
{
    if (level == 0) {
        // The first slot with the key, in slot order; rectangles are not compared here.
        for (std::uint32_t k = 0; k < batch.count; ++k) {
            TreeNode *leaf = batch.nodes[k];
            for (std::uint32_t i = 0; i < leaf->count; ++i) {
                if (leaf->items[i].id != removal.item.id || leaf->items[i].pos != removal.item.pos)
                    continue;
                const std::uint32_t run
                        = leaf->count <= UnderfullThreshold ? batch.runAbove[k] + 1 : 0;
                const std::uint32_t dissolving = std::min(run, removal.mayDissolve);
                if (dissolving > 0) {
                    // All a removal allocates, taken before its first change: the spares
                    // for reinserting the one branch of each dissolved node. A
                    // reinsertion at level j may split every level from j up to the
                    // root, which has grown by at most j, and make a new root: the
                    // height + 2 nodes, less the dissolved node itself, kept for reuse.
                    SpatialTree *tree = removal.tree;
                    reserveNodes(tree, dissolving * std::uint32_t(tree->root->level + 1));
                }
                disconnectBranch(leaf, i);
                return int(k);
            }
        }
        return -1;
    }

    RemovalBatch next;
    // Searches the gathered batch to the bottom; on a find, mends the slot that leads there.
    const auto descend = [&]() {
        const int j = removeInBatch(removal, next, level - 1);
        if (j < 0)
            return -1;
        TreeNode *node = batch.nodes[next.parent[j]];
        TreeNode *child = next.nodes[j];
        const std::uint32_t i = next.slot[j];
        if (child->count >= UnderfullThreshold) {
            node->rects[i] = nodeCover(child);
        } else {
            removal.reinsertList.nodes[removal.reinsertList.count++] = child;
            disconnectBranch(node, i);
        }
        return int(next.parent[j]);
    };
    for (std::uint32_t k = 0; k < batch.count; ++k) {
        const TreeNode *node = batch.nodes[k];
        const std::uint32_t run = node->count <= UnderfullThreshold ? batch.runAbove[k] + 1 : 0;
        for (std::uint32_t open = slotMask<SlotTest::Overlaps>(removal.rect, node); open != 0;
             open &= open - 1) {
            const std::uint32_t i = __builtin_ctz(open);
            if (next.count == RemovalBatchSize) {
                const int found = descend();
                if (found >= 0)
                    return found;
                next.count = 0;
            }
            TreeNode *child = node->children[i];
            if (removal.stats)
                ++removal.stats->nodesOpened;
            if (level == 1)
                prefetchItems(child);
            else
                prefetchSlots(child);
            next.nodes[next.count] = child;
            next.parent[next.count] = std::uint8_t(k);
            next.slot[next.count] = std::uint8_t(i);
            next.runAbove[next.count] = run;
            ++next.count;
        }
    }
    return next.count > 0 ? descend() : -1;
}

} // namespace

bool removeItem(SpatialTree *tree, const Rect &rect, const IndexItem &item, RemovalStats *stats)
{
    ReinsertList reinsertList;
    if (!removeFrom(tree, tree->root, rect, item, reinsertList, stats))
        return false;
    if (stats)
        stats->nodesDissolved += reinsertList.count;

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
        for (std::uint32_t j = 0; j < count; ++j) {
            if (stats) {
                ++stats->branchesPutBack;
                stats->nodesPuttingBack += std::uint64_t(tree->root->level - level + 1);
            }
            insertBranch(tree, branches[j], level);
        }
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
                ReinsertList &reinsertList, RemovalStats *stats)
{
    const std::uint32_t below = std::uint32_t(node->level);
    const Removal removal{tree, rect, item, reinsertList, node == tree->root ? below : below + 1,
                          stats};
    if (stats)
        ++stats->nodesOpened;
    RemovalBatch top;
    top.nodes[0] = node;
    top.parent[0] = 0;
    top.slot[0] = 0;
    top.runAbove[0] = 0;
    top.count = 1;
    return removeInBatch(removal, top, node->level) >= 0;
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
