// Removal by item key, with condensation of underfull nodes.
#include "spatial_tree.h"

namespace KvEngine {

bool removeItem(SpatialTree *tree, const Rect &rect, const IndexItem &item)
{
    std::vector<TreeNode *> reinsertList;
    if (!removeFrom(tree, tree->root, rect, item, reinsertList))
        return false;

    // Bottom-up: a dissolved leaf's entries go back first, then higher branches at their level.
    for (TreeNode *node : reinsertList) {
        for (std::uint32_t j = 0; j < node->count; ++j) {
            Branch branch;
            branch.item = node->items[j];
            branch.rect = node->rects[j];
            branch.child = node->children[j];
            insertBranch(tree, branch, node->level);
        }
        // Released alone: its children now hang elsewhere in the tree.
        delete node;
    }

    // One shrink per removal, not repeated.
    TreeNode *root = tree->root;
    if (root->level > 0 && root->count == 1) {
        tree->root = root->children[0];
        delete root;
    }
    return true;
}

bool removeFrom(SpatialTree *tree, TreeNode *node, const Rect &rect, const IndexItem &item,
                std::vector<TreeNode *> &reinsertList)
{
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (!overlaps(rect, node->rects[i]))
                continue;
            TreeNode *child = node->children[i];
            if (!removeFrom(tree, child, rect, item, reinsertList))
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
            disconnectBranch(node, i);
            return true;
        }
    }
    return false;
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
