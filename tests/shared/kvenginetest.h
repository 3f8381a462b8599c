// The engine suites' helpers: rectangles, entries and trees built by hand, and the
// searches and the removal as plainly written.
#pragma once

#include "exact_distance.h"
#include "key_sort.h"
#include "kvbruteforce.h"
#include "kvenginedebug.h"
#include "kvexactdistance.h"
#include "kvtreepicture.h"
#include "spatial_tree_p.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using namespace KvEngine;
using namespace KvTreePicture;

Q_DECLARE_METATYPE(KvEngine::Rect)

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

using TreePtr = std::unique_ptr<SpatialTree, void (*)(SpatialTree *)>;

inline TreePtr makeTree()
{
    return TreePtr(createTree(), &destroyTree);
}

// Bounds taken as given, min corner first.
inline Rect rect(double minX, double minY, double maxX, double maxY)
{
    Rect r;
    r.min[0] = minX;
    r.min[1] = minY;
    r.max[0] = maxX;
    r.max[1] = maxY;
    return r;
}

// Two corners in either order, normalised the way the index class builds its rectangles.
inline Rect box(double x1, double y1, double x2, double y2)
{
    return rect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2));
}

inline IndexItem entry(int id, int pos, const Rect &r)
{
    IndexItem item;
    item.rect = r;
    item.id = id;
    item.pos = pos;
    return item;
}

inline bool sameBits(const Rect &a, const Rect &b)
{
    return std::memcmp(&a, &b, sizeof(Rect)) == 0;
}

inline QString describe(const Rect &r)
{
    QString text;
    QDebug(&text) << r;
    return text;
}

inline Rect everything()
{
    return rect(-Inf, -Inf, Inf, Inf);
}

inline QVector<int> idsOf(const HitList &hits)
{
    QVector<int> ids;
    for (const IndexItem &item : hits)
        ids.append(item.id);
    return ids;
}

inline QVector<int> leafIds(const TreeNode *leaf)
{
    QVector<int> ids;
    for (std::uint32_t i = 0; i < leaf->count; ++i)
        ids.append(leaf->items[i].id);
    return ids;
}

// A leaf built by hand, slots in the given order.
inline TreeNode *makeLeaf(std::initializer_list<IndexItem> items)
{
    TreeNode *leaf = newNode(0);
    for (const IndexItem &item : items) {
        leaf->items[leaf->count] = item;
        leaf->rects[leaf->count] = item.rect;
        leaf->children[leaf->count] = nullptr;
        ++leaf->count;
    }
    return leaf;
}

// An inner node built by hand over the given children, covers exact.
inline TreeNode *makeInner(std::initializer_list<TreeNode *> children)
{
    TreeNode *node = newNode((*children.begin())->level + 1);
    for (TreeNode *child : children) {
        node->rects[node->count] = nodeCover(child);
        node->children[node->count] = child;
        ++node->count;
    }
    return node;
}

inline void replaceRoot(SpatialTree *tree, TreeNode *root)
{
    freeNode(tree->root);
    tree->root = root;
}

inline std::vector<EntryKey> sequenceOf(const HitList &hits)
{
    std::vector<EntryKey> keys;
    for (const IndexItem &item : hits)
        keys.push_back(keyOf(item));
    return keys;
}

// A tree of the model: the ids of its nearest hits in order, and the hits against brute force.
inline void checkNearestIds(const HitList &model, double px, double py, std::uint32_t k,
                            const QVector<int> &expected)
{
    TreePtr tree = makeTree();
    for (const IndexItem &item : model)
        insertItem(tree.get(), item);
    HitList hits;
    searchNearest(tree.get(), px, py, k, hits);
    QVector<int> ids;
    for (const IndexItem &hit : hits)
        ids.append(hit.id);
    QCOMPARE(ids, expected);
    QVERIFY(sequenceOf(hits) == sequenceOf(KvBruteForce::nearest(model, px, py, k)));
}

// Five boxes that split into {0, 2, 4} and {1, 3}: seeds 0 and 3 waste the most.
const Rect fiveBoxes[5] = {rect(0, 0, 1, 1), rect(100, 0, 101, 1), rect(1, 0, 2, 1),
                           rect(101, 0, 102, 1), rect(2, 0, 3, 1)};

inline TreePtr fiveTree()
{
    TreePtr tree = makeTree();
    for (int id = 0; id < 5; ++id)
        insertItem(tree.get(), entry(id, 0, fiveBoxes[id]));
    return tree;
}

// The region searches as plainly written: depth-first, children in slot order.
inline void textbookSearch(const TreeNode *node, const Rect &query, bool contained, HitList &hits)
{
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->level != 0) {
            if (KvEngine::overlaps(query, node->rects[i]))
                textbookSearch(node->children[i], query, contained, hits);
        } else if (contained ? KvEngine::contains(query, node->rects[i])
                             : KvEngine::overlaps(query, node->rects[i])) {
            hits.push_back(node->items[i]);
        }
    }
}

// Removal as plainly written: the first entry with the key depth-first below overlapping
// slots, dissolved nodes collected bottom-up, their branches put back at their level,
// and one root shrink.
inline bool textbookRemoveFrom(TreeNode *node, const Rect &rect, const IndexItem &item,
                               std::vector<TreeNode *> &reinsert)
{
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (!KvEngine::overlaps(rect, node->rects[i]))
                continue;
            TreeNode *child = node->children[i];
            if (!textbookRemoveFrom(child, rect, item, reinsert))
                continue;
            if (child->count >= 2) {
                node->rects[i] = nodeCover(child);
            } else {
                reinsert.push_back(child);
                disconnectBranch(node, i);
            }
            return true;
        }
        return false;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->items[i].id == item.id && node->items[i].pos == item.pos) {
            disconnectBranch(node, i);
            return true;
        }
    }
    return false;
}

inline bool textbookRemove(SpatialTree *tree, const Rect &rect, const IndexItem &item)
{
    std::vector<TreeNode *> reinsert;
    if (!textbookRemoveFrom(tree->root, rect, item, reinsert))
        return false;
    for (TreeNode *node : reinsert) {
        std::vector<Branch> branches(node->count);
        for (std::uint32_t j = 0; j < node->count; ++j)
            branches[j] = Branch{node->items[j], node->rects[j], node->children[j]};
        const std::int32_t level = node->level;
        node->count = 0;
        freeNode(node);
        for (const Branch &branch : branches)
            insertBranch(tree, branch, level);
    }
    TreeNode *root = tree->root;
    if (root->level > 0 && root->count == 1) {
        tree->root = root->children[0];
        root->count = 0;
        freeNode(root);
    }
    return true;
}

// Entries on a small grid, so that covers overlap, keys repeat and boxes are often
// degenerate; draws come from a fixed seed.
struct GridEntries
{
    std::mt19937_64 random;
    explicit GridEntries(quint64 seed)
        : random(seed)
    { }
    int below(int n) { return int(random() % std::uint64_t(n)); }
    Rect box()
    {
        const double x = below(200);
        const double y = below(200);
        switch (below(4)) {
        case 0:
            return rect(x, y, x, y);
        case 1:
            return rect(x, y, x + below(30), y);
        default:
            return rect(x, y, x + below(40), y + below(40));
        }
    }
    IndexItem next() { return entry(below(400), below(3), box()); }
};

} // namespace
