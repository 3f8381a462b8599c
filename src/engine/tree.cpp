// Tree and node lifetime, and the two region searches.
#include "spatial_tree_p.h"

#include <memory>

namespace KvEngine {

SpatialTree *createTree()
{
    // Held until the root exists, so that a failing root allocation frees the tree.
    std::unique_ptr<SpatialTree> tree(new SpatialTree());
    tree->root = newNode(0);
    tree->spare = nullptr;
    tree->spareCount = 0;
    return tree.release();
}

namespace {

struct NodeDeleter
{
    void operator()(TreeNode *node) const { freeNode(node); }
};
using NodeHolder = std::unique_ptr<TreeNode, NodeDeleter>;

// Same shape, slot for slot; a failed allocation frees what was copied so far.
NodeHolder copySubtree(const TreeNode *source)
{
    NodeHolder copy(newNode(source->level));
    for (std::uint32_t i = 0; i < source->count; ++i) {
        copy->items[i] = source->items[i];
        copy->rects[i] = source->rects[i];
        copy->children[i]
                = source->level > 0 ? copySubtree(source->children[i]).release() : nullptr;
        copy->count = i + 1;
    }
    return copy;
}

} // namespace

SpatialTree *copyTree(const SpatialTree *source)
{
    // The spares are not copied: they are the source's reserve, not its content.
    NodeHolder root = copySubtree(source->root);
    SpatialTree *tree = createTree();
    freeNode(tree->root);
    tree->root = root.release();
    return tree;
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

void clearTree(SpatialTree *tree)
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
//
// The search goes level by level over a batch of nodes of one level, so that the loads of
// all the nodes of the next level start together and their cache misses overlap. All
// leaves are at level 0, and each batch keeps its parents' order and slot order, so the
// leaves are reached in the order of a depth-first search, and so are the hits. A full
// batch is searched to the bottom before the next is gathered, which keeps that order.
constexpr std::uint32_t SearchBatch = 64;

template<SlotTest leafTest>
void searchBatch(const TreeNode *const *nodes, std::uint32_t count, std::int32_t level,
                 const Rect &query, HitList &hits)
{
    if (level == 0) {
        for (std::uint32_t k = 0; k < count; ++k) {
            const TreeNode *leaf = nodes[k];
            for (std::uint32_t hit = slotMask<leafTest>(query, leaf); hit != 0; hit &= hit - 1)
                hits.push_back(leaf->items[__builtin_ctz(hit)]);
        }
        return;
    }
    const TreeNode *next[SearchBatch];
    std::uint32_t gathered = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const TreeNode *node = nodes[k];
        for (std::uint32_t open = slotMask<SlotTest::Overlaps>(query, node); open != 0;
             open &= open - 1) {
            if (gathered == SearchBatch) {
                searchBatch<leafTest>(next, gathered, level - 1, query, hits);
                gathered = 0;
            }
            const TreeNode *child = node->children[__builtin_ctz(open)];
            prefetchSlots(child);
            next[gathered++] = child;
        }
    }
    if (gathered > 0)
        searchBatch<leafTest>(next, gathered, level - 1, query, hits);
}

template<SlotTest leafTest>
void searchRegion(const TreeNode *node, const Rect &query, HitList &hits)
{
    searchBatch<leafTest>(&node, 1, node->level, query, hits);
}

} // namespace

void searchIntersected(const SpatialTree *tree, const Rect &query, HitList &hits)
{
    searchRegion<SlotTest::Overlaps>(tree->root, query, hits);
}

void searchContained(const SpatialTree *tree, const Rect &query, HitList &hits)
{
    searchRegion<SlotTest::Contained>(tree->root, query, hits);
}

} // namespace KvEngine
