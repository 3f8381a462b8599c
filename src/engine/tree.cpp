// Tree and node lifetime, and the two region searches.
#include "spatial_tree.h"

#include <memory>

namespace KvEngine {

SpatialTree *createTree()
{
    // Held until the root exists, so that a failing root allocation frees the tree.
    std::unique_ptr<SpatialTree> tree(new SpatialTree());
    tree->split.total = SplitTotal;
    tree->split.minFill = SplitMinFill;
    tree->root = newNode(0);
    tree->spare = nullptr;
    tree->spareCount = 0;
    return tree.release();
}

void destroyTree(SpatialTree *tree)
{
    freeNode(tree->root);
    trimSpares(tree, 0);
    delete tree;
}

TreeNode *newNode(std::int32_t level)
{
    // Zeroed, so the unused item parts that inner slots carry are never indeterminate.
    TreeNode *node = new TreeNode();
    node->count = 0;
    node->level = level;
    return node;
}

void freeNode(TreeNode *node)
{
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i)
            freeNode(node->children[i]);
    }
    delete node;
}

void clear(SpatialTree *tree)
{
    // The new root comes first: should it fail, the old tree is still whole.
    TreeNode *root = takeNode(tree, 0);
    freeNode(tree->root);
    tree->root = root;
    trimSpares(tree, 0);
}

void reserveNodes(SpatialTree *tree, std::uint32_t count)
{
    // Not zeroed here: takeNode resets a spare when it hands it out.
    while (tree->spareCount < count)
        releaseNode(tree, new TreeNode);
}

TreeNode *takeNode(SpatialTree *tree, std::int32_t level)
{
    TreeNode *node = tree->spare;
    if (!node)
        return newNode(level);
    tree->spare = node->children[0];
    --tree->spareCount;
    // As newNode leaves it: zeroed, no slots, at the level asked for.
    *node = TreeNode();
    node->count = 0;
    node->level = level;
    return node;
}

void releaseNode(SpatialTree *tree, TreeNode *node)
{
    node->children[0] = tree->spare;
    tree->spare = node;
    ++tree->spareCount;
}

void trimSpares(SpatialTree *tree, std::uint32_t count)
{
    while (tree->spareCount > count) {
        TreeNode *node = tree->spare;
        tree->spare = node->children[0];
        --tree->spareCount;
        delete node;
    }
}

namespace {

// Both searches descend through every overlapping cover: a contained entry may sit under
// a cover that sticks out of the query. They differ only in the test at the leaves.
template <typename LeafTest>
void searchRegion(const TreeNode *node, const Rect &query, HitList &hits, LeafTest leafTest)
{
    if (node->level != 0) {
        // All slots are tested first, so the loads of the children to open overlap;
        // they are then opened in slot order, which keeps the hits depth-first.
        std::uint32_t open[MaxSlots];
        std::uint32_t opened = 0;
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (overlaps(query, node->rects[i])) {
                prefetchSlots(node->children[i]);
                open[opened++] = i;
            }
        }
        for (std::uint32_t j = 0; j < opened; ++j)
            searchRegion(node->children[open[j]], query, hits, leafTest);
        return;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (leafTest(query, node->rects[i]))
            hits.push_back(node->items[i]);
    }
}

} // namespace

void searchIntersected(const TreeNode *node, const Rect &query, HitList &hits)
{
    searchRegion(node, query, hits, [](const Rect &q, const Rect &r) { return overlaps(q, r); });
}

void searchContained(const TreeNode *node, const Rect &query, HitList &hits)
{
    searchRegion(node, query, hits, [](const Rect &q, const Rect &r) { return contains(q, r); });
}

} // namespace KvEngine
