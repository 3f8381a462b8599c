// Tree and node lifetime, and the two region searches.
#include "spatial_tree.h"

namespace KvEngine {

SpatialTree *createTree()
{
    SpatialTree *tree = new SpatialTree();
    tree->split.total = SplitTotal;
    tree->split.minFill = SplitMinFill;
    tree->root = newNode(0);
    return tree;
}

void destroyTree(SpatialTree *tree)
{
    freeNode(tree->root);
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
    freeNode(tree->root);
    tree->root = newNode(0);
}

void searchIntersected(const TreeNode *node, const Rect &query, HitList &hits)
{
    if (node->level != 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (overlaps(query, node->rects[i]))
                searchIntersected(node->children[i], query, hits);
        }
        return;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (overlaps(query, node->rects[i]))
            hits.push_back(node->items[i]);
    }
}

void searchContained(const TreeNode *node, const Rect &query, HitList &hits)
{
    // Inner covers only need to overlap: a contained entry may sit under a cover that sticks out.
    if (node->level != 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (overlaps(query, node->rects[i]))
                searchContained(node->children[i], query, hits);
        }
        return;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (contains(query, node->rects[i]))
            hits.push_back(node->items[i]);
    }
}

} // namespace KvEngine
