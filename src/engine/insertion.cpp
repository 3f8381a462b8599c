// Insertion by least enlargement and Guttman's quadratic node split.
#include "spatial_tree_p.h"

namespace KvEngine {

void insertItem(SpatialTree *tree, const IndexItem &item)
{
    Branch branch{};
    branch.item = item;
    branch.rect = item.rect;
    branch.child = nullptr;
    insertBranch(tree, branch, 0);
}

void insertBranch(SpatialTree *tree, const Branch &branch, std::int32_t level)
{
    // Every node the split cascade may take is there before the first change: a split
    // done below cannot be undone once a higher one fails to get its node. Over time
    // there is still one allocation per split, as a spare taken is replaced later.
    const std::uint32_t need = insertionNeed(tree, level);
    if (tree->spareCount < need)
        reserveNodes(tree, need);

    TreeNode *newSibling = nullptr;
    if (!insertInto(tree, tree->root, branch, level, newSibling))
        return;

    // The root split: a new root holds the old root first, then its new sibling.
    TreeNode *oldRoot = tree->root;
    TreeNode *newRoot = takeNode(tree, oldRoot->level + 1);
    TreeNode *unused = nullptr;
    Branch first{};
    first.rect = nodeCover(oldRoot);
    first.child = oldRoot;
    addBranch(tree, newRoot, first, unused);
    Branch second{};
    second.rect = nodeCover(newSibling);
    second.child = newSibling;
    addBranch(tree, newRoot, second, unused);
    tree->root = newRoot;
}

bool insertInto(SpatialTree *tree, TreeNode *node, const Branch &branch, std::int32_t level,
                TreeNode *&newSibling)
{
    if (node->level > level) {
        const std::uint32_t i = pickBranch(branch.rect, node);
        TreeNode *other = nullptr;
        if (!insertInto(tree, node->children[i], branch, level, other)) {
            // Grow the cover by the new rectangle, the first argument, whose bound wins on ties.
            node->rects[i] = combine(branch.rect, node->rects[i]);
            return false;
        }

        // The child split: its cover is recomputed, and its new sibling joins this node.
        node->rects[i] = nodeCover(node->children[i]);
        Branch sibling{};
        sibling.rect = nodeCover(other);
        sibling.child = other;
        return addBranch(tree, node, sibling, newSibling);
    }
    return addBranch(tree, node, branch, newSibling);
}

std::uint32_t pickBranch(const Rect &rect, const TreeNode *node)
{
    // Strict comparisons: on a full tie the lower slot wins, and NaN never replaces the best.
    std::uint32_t best = 0;
    double bestArea = area(node->rects[0]);
    double bestIncrease = area(combine(rect, node->rects[0])) - bestArea;
    for (std::uint32_t i = 1; i < node->count; ++i) {
        const double a = area(node->rects[i]);
        const double increase = area(combine(rect, node->rects[i])) - a;
        if (increase < bestIncrease || (increase == bestIncrease && a < bestArea)) {
            best = i;
            bestIncrease = increase;
            bestArea = a;
        }
    }
    return best;
}

bool addBranch(SpatialTree *tree, TreeNode *node, const Branch &branch, TreeNode *&newSibling)
{
    if (node->count < MaxSlots) {
        node->items[node->count] = branch.item;
        node->rects[node->count] = branch.rect;
        node->children[node->count] = branch.child;
        ++node->count;
        return false;
    }
    splitNode(tree, node, branch, newSibling);
    return true;
}

void splitNode(SpatialTree *tree, TreeNode *node, const Branch &branch, TreeNode *&newSibling)
{
    SplitState &split = tree->split;
    split.groupCount[0] = split.groupCount[1] = 0;
    split.groupArea[0] = split.groupArea[1] = 0.0;
    for (std::uint32_t i = 0; i < SplitTotal; ++i)
        split.partition[i] = -1;

    gatherBranches(split, node, branch);
    choosePartition(split);

    // The split node keeps group 0 and its place in the parent; group 1 goes to a new node.
    newSibling = takeNode(tree, node->level);
    node->count = 0;
    loadNodes(tree, node, newSibling);
}

void gatherBranches(SplitState &split, const TreeNode *node, const Branch &branch)
{
    for (std::uint32_t i = 0; i < MaxSlots; ++i) {
        split.buffer[i].item = node->items[i];
        split.buffer[i].rect = node->rects[i];
        split.buffer[i].child = node->children[i];
    }
    split.buffer[MaxSlots] = branch;

    split.coverAll = split.buffer[0].rect;
    for (std::uint32_t i = 1; i < SplitTotal; ++i)
        split.coverAll = combine(split.coverAll, split.buffer[i].rect);
    split.coverAllArea = area(split.coverAll);
}

void choosePartition(SplitState &split)
{
    pickSeeds(split);

    const std::uint32_t maxFill = SplitTotal - SplitMinFill;
    while (split.groupCount[0] + split.groupCount[1] < SplitTotal && split.groupCount[0] < maxFill
           && split.groupCount[1] < maxFill) {
        double biggestDiff = -1.0;
        std::uint32_t chosen = SplitTotal;
        std::int32_t chosenGroup = 0;
        std::uint32_t firstUnassigned = SplitTotal;
        for (std::uint32_t i = 0; i < SplitTotal; ++i) {
            if (split.partition[i] != -1)
                continue;
            if (firstUnassigned == SplitTotal)
                firstUnassigned = i;
            const Rect &rect = split.buffer[i].rect;
            const double growth0 = area(combine(rect, split.groupCover[0])) - split.groupArea[0];
            const double growth1 = area(combine(rect, split.groupCover[1])) - split.groupArea[1];
            double diff = growth1 - growth0;
            std::int32_t group = 0;
            if (!(diff >= 0.0)) {
                group = 1;
                diff = -diff;
            }
            // The first biggest diff wins unless a later tie's group is smaller; NaN never wins.
            if (diff > biggestDiff) {
                chosen = i;
                chosenGroup = group;
                biggestDiff = diff;
            } else if (diff == biggestDiff
                       && split.groupCount[group] < split.groupCount[chosenGroup]) {
                chosen = i;
                chosenGroup = group;
            }
        }
        // All diffs NaN: the first unassigned branch joins the smaller group, group 0 on a tie.
        if (chosen == SplitTotal) {
            chosen = firstUnassigned;
            chosenGroup = split.groupCount[1] < split.groupCount[0] ? 1 : 0;
        }
        classify(split, chosen, chosenGroup);
    }

    // One group is full: the rest go to the other, in buffer order.
    if (split.groupCount[0] + split.groupCount[1] < SplitTotal) {
        const std::int32_t group = split.groupCount[0] >= maxFill ? 1 : 0;
        for (std::uint32_t i = 0; i < SplitTotal; ++i) {
            if (split.partition[i] == -1)
                classify(split, i, group);
        }
    }
}

void pickSeeds(SplitState &split)
{
    double areas[SplitTotal];
    for (std::uint32_t i = 0; i < SplitTotal; ++i)
        areas[i] = area(split.buffer[i].rect);

    // Seeds 0 and 1 stand when no pair beats the start value (NaN or overflowing areas).
    std::uint32_t seed0 = 0;
    std::uint32_t seed1 = 1;
    double worst = -split.coverAllArea - 1.0;
    for (std::uint32_t i = 0; i + 1 < SplitTotal; ++i) {
        for (std::uint32_t j = i + 1; j < SplitTotal; ++j) {
            const double waste = area(combine(split.buffer[i].rect, split.buffer[j].rect))
                    - areas[i] - areas[j];
            // Strict: the first pair with the greatest waste wins.
            if (waste > worst) {
                worst = waste;
                seed0 = i;
                seed1 = j;
            }
        }
    }
    classify(split, seed0, 0);
    classify(split, seed1, 1);
}

void classify(SplitState &split, std::uint32_t i, std::int32_t group)
{
    split.partition[i] = group;
    if (split.groupCount[group] == 0)
        split.groupCover[group] = split.buffer[i].rect;
    else
        split.groupCover[group] = combine(split.buffer[i].rect, split.groupCover[group]);
    split.groupArea[group] = area(split.groupCover[group]);
    ++split.groupCount[group];
}

void loadNodes(SpatialTree *tree, TreeNode *node, TreeNode *newSibling)
{
    // Buffer order is kept: old slots in their old order, the incoming branch last.
    const SplitState &split = tree->split;
    TreeNode *unused = nullptr;
    for (std::uint32_t i = 0; i < SplitTotal; ++i) {
        if (split.partition[i] == 0)
            addBranch(tree, node, split.buffer[i], unused);
        else if (split.partition[i] == 1)
            addBranch(tree, newSibling, split.buffer[i], unused);
    }
}

} // namespace KvEngine
