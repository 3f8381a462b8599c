// Tests of the R-tree engine: geometry, insertion and split, removal, nearest search,
// the invariant check, and a seeded randomised run against a brute-force list.
#include "key_sort.h"
#include "kvexactdistance.h"
#include "spatial_tree_p.h"

#include <QtTest>

#include <algorithm>
#include <cfloat>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using namespace KvEngine;

// Lets a Rect travel inside a QVariant, which is how addColumn<Rect> and QFETCH hand rectangles
// from a _data slot to its test. The macro has to stand at global scope and ahead of the first
// template that uses the type.
Q_DECLARE_METATYPE(KvEngine::Rect)

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
// Every ordered comparison with NaN is false, so a NaN bound in the tables below rules nothing
// out. Results that may hold NaN are compared by bits or with std::isnan, since == fails even for
// a NaN against itself.
const double NaN = std::numeric_limits<double>::quiet_NaN();

using TreePtr = std::unique_ptr<SpatialTree, void (*)(SpatialTree *)>;

TreePtr makeTree()
{
    // The deleter travels with the pointer, so the tree is freed even when a failed QVERIFY or
    // QCOMPARE returns from the middle of a test.
    return TreePtr(createTree(), &destroyTree);
}

// Bounds taken as given, min corner first.
Rect rect(double minX, double minY, double maxX, double maxY)
{
    // Nothing is reordered or checked, because the tables need inverted corners such as (2, 0, 0,
    // 3) and NaN bounds to arrive exactly as written.
    Rect r;
    r.min[0] = minX;
    r.min[1] = minY;
    r.max[0] = maxX;
    r.max[1] = maxY;
    return r;
}

// Two corners in either order, normalised the way the index class builds its rectangles.
Rect box(double x1, double y1, double x2, double y2)
{
    // On a tie std::min and std::max both return their first argument, so box(0, -0.0, 1, 0.0) has
    // -0.0 as its lower and its upper y. With NaN the result would depend on the argument order,
    // so callers pass only numbers that compare.
    return rect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2));
}

IndexItem entry(int id, int pos, const Rect &r)
{
    // The item carries its own copy of the rectangle. In a leaf the slot's rects entry has to
    // equal it, and checkTree reports a leaf where the two differ.
    IndexItem item;
    item.rect = r;
    item.id = id;
    item.pos = pos;
    return item;
}

std::uint64_t bitsOf(double value)
{
    // Copying the bytes is the defined way to read a double as an integer. The bits tell -0.0 from
    // 0.0, which == does not, and make a NaN equal to a copy of itself.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool sameBits(const Rect &a, const Rect &b)
{
    // Stricter than comparing the four bounds with ==: zeros of different sign differ here, and a
    // NaN matches the same NaN. It depends on Rect having no padding bytes, whose content would be
    // compared too.
    return std::memcmp(&a, &b, sizeof(Rect)) == 0;
}

QString describe(const Rect &r)
{
    QString text;
    // The temporary QDebug writes through to text at the latest when it is destroyed at the end of
    // this statement, so text is complete when it is returned.
    QDebug(&text) << r;
    return text;
}

Rect everything()
{
    // Overlaps every box with comparable bounds and contains it too, infinite ones included, since
    // the bounds are compared inclusively. As the rectangle of a removal it rules out no branch.
    return rect(-Inf, -Inf, Inf, Inf);
}

QVector<int> idsOf(const HitList &hits)
{
    // Keeps the order of the hits, because the tests that use it check the order in which a search
    // reports entries as well as the set.
    QVector<int> ids;
    for (const IndexItem &item : hits)
        ids.append(item.id);
    return ids;
}

QVector<int> leafIds(const TreeNode *leaf)
{
    // Meant for level 0 only: the items of an inner node are not filled in. Slots at or past count
    // may still hold entries that were moved or removed, so the loop stops at count.
    QVector<int> ids;
    for (std::uint32_t i = 0; i < leaf->count; ++i)
        ids.append(leaf->items[i].id);
    return ids;
}

// A leaf built by hand, slots in the given order.
TreeNode *makeLeaf(std::initializer_list<IndexItem> items)
{
    // The new node starts with count 0, and count then serves as the write index. A node holds up
    // to four entries before an insertion splits it, so the lists given here stay within that.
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
TreeNode *makeInner(std::initializer_list<TreeNode *> children)
{
    // The level is taken from the first child, so the list must not be empty and all the children
    // must share one level.
    TreeNode *node = newNode((*children.begin())->level + 1);
    for (TreeNode *child : children) {
        // The cover is computed now and not kept up to date afterwards, so a child must have all
        // its entries before it is passed in. The items of an inner slot stay unset.
        node->rects[node->count] = nodeCover(child);
        node->children[node->count] = child;
        ++node->count;
    }
    return node;
}

void replaceRoot(SpatialTree *tree, TreeNode *root)
{
    // The old root goes first because nothing else points to it once tree->root is overwritten.
    // From then on the tree owns the new root and all that hangs below it.
    freeNode(tree->root);
    tree->root = root;
}

// A byte image of every node, pre-order: identity, count, level and meaningful slot parts.
void appendImage(const TreeNode *node, QByteArray &image)
{
    // The address of the node is part of the image, so a node that was freed and rebuilt with the
    // same content would still show as a change. Images are therefore comparable only for one tree
    // at two moments.
    image.append(reinterpret_cast<const char *>(&node), sizeof node);
    image.append(reinterpret_cast<const char *>(&node->count), sizeof node->count);
    image.append(reinterpret_cast<const char *>(&node->level), sizeof node->level);
    // Only slots below count are recorded, and of each slot only the part its level uses: the item
    // in a leaf, the child pointer above. The rest may hold leftovers that say nothing about the
    // tree.
    for (std::uint32_t i = 0; i < node->count; ++i) {
        image.append(reinterpret_cast<const char *>(&node->rects[i]), sizeof(Rect));
        if (node->level == 0) {
            image.append(reinterpret_cast<const char *>(&node->items[i]), sizeof(IndexItem));
        } else {
            image.append(reinterpret_cast<const char *>(&node->children[i]), sizeof(TreeNode *));
            appendImage(node->children[i], image);
        }
    }
}

QByteArray imageOf(const SpatialTree *tree)
{
    // A snapshot for tests that claim an operation left the tree alone. To compare two trees built
    // separately use shapeOf, which leaves the addresses out.
    QByteArray image;
    appendImage(tree->root, image);
    return image;
}

void collectEntries(const TreeNode *node, HitList &entries)
{
    // Appends without clearing, depth first in slot order. It follows every child without looking
    // at covers, so it finds an entry even where a wrong cover would hide it from a search.
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->level == 0)
            entries.push_back(node->items[i]);
        else
            collectEntries(node->children[i], entries);
    }
}

// An entry as comparable words: id, pos and the bit patterns of its bounds.
using EntryKey = std::array<std::uint64_t, 6>;

EntryKey keyOf(const IndexItem &item)
{
    // The casts through 32 bits keep a negative id from spreading its sign: -1 becomes 0xffffffff
    // in the low half of the word. Negative ids thus sort after positive ones, which does no harm,
    // as these keys serve equality and one consistent order only.
    return {std::uint64_t(std::uint32_t(item.id)),
            std::uint64_t(std::uint32_t(item.pos)),
            bitsOf(item.rect.min[0]),
            bitsOf(item.rect.min[1]),
            bitsOf(item.rect.max[0]),
            bitsOf(item.rect.max[1])};
}

std::vector<EntryKey> sortedKeys(const HitList &items)
{
    // For comparing results as multisets: sorting removes the influence of search order, while
    // entries stored twice still count twice.
    std::vector<EntryKey> keys;
    keys.reserve(items.size());
    for (const IndexItem &item : items)
        keys.push_back(keyOf(item));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// IEEE total order of a double as an unsigned integer.
std::uint64_t totalOrder(double value)
{
    // Negative numbers are inverted so that a larger magnitude sorts lower, and the others get the
    // top bit so that they sort above all negatives. So -0.0, with only the top bit set, becomes
    // 0x7fffffffffffffff and 0.0 becomes 0x8000000000000000, just above it.
    const std::uint64_t bits = bitsOf(value);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t(1) << 63);
}

// The k nearest by brute force, plus ties with the k-th, ordered by distance, id, pos, bounds.
HitList bruteNearest(const HitList &model, double px, double py, std::uint32_t k)
{
    // Mirrors what searchNearest has to do: asking for nothing, or from a point with a NaN
    // coordinate, gives no hits. NaN would also leave the ranking below without a usable order.
    if (k == 0 || std::isnan(px) || std::isnan(py))
        return {};
    struct Ranked
    {
        // An exact number instead of a double, so gaps whose squares overflow or vanish in double
        // arithmetic still rank correctly.
        KvExact::Distance distance;
        IndexItem item;
    };
    // One unit for all: the lowest bit of any coordinate, so every gap is a whole number.
    int unit = std::numeric_limits<int>::max();
    // The unit must be settled over the point and the whole model before the first distance is
    // computed. Distances measured in different units could not be compared with each other.
    for (double v : {px, py})
        KvExact::lowerUnit(unit, v);
    for (const IndexItem &item : model) {
        for (double v : {item.rect.min[0], item.rect.min[1], item.rect.max[0], item.rect.max[1]})
            KvExact::lowerUnit(unit, v);
    }
    std::vector<Ranked> ranked;
    for (const IndexItem &item : model) {
        const Rect &r = item.rect;
        ranked.push_back(
                {KvExact::squaredDistance(r.min[0], r.min[1], r.max[0], r.max[1], px, py, unit),
                 item});
    }
    // Each criterion is used only when all the earlier ones tie. Bounds are compared by
    // totalOrder, which ranks -0.0 below 0.0, so only entries alike bit for bit remain equal and
    // their order cannot be seen in the result.
    auto order = [](const Ranked &a, const Ranked &b) {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        if (a.item.id != b.item.id)
            return a.item.id < b.item.id;
        if (a.item.pos != b.item.pos)
            return a.item.pos < b.item.pos;
        const Rect &ra = a.item.rect;
        const Rect &rb = b.item.rect;
        return std::make_tuple(totalOrder(ra.min[0]), totalOrder(ra.min[1]), totalOrder(ra.max[0]),
                               totalOrder(ra.max[1]))
                < std::make_tuple(totalOrder(rb.min[0]), totalOrder(rb.min[1]),
                                  totalOrder(rb.max[0]), totalOrder(rb.max[1]));
    };
    std::sort(ranked.begin(), ranked.end(), order);
    HitList result;
    for (const Ranked &r : ranked) {
        // The result is always a prefix of ranked, so ranked[result.size() - 1] is the entry taken
        // last. With distances 0, 0, 0, 9, 9, 9, 9, 64 and k = 4 the fourth hit is at 9, the three
        // after it tie and are taken, and 64 ends the loop with seven hits.
        if (result.size() >= k && r.distance != ranked[result.size() - 1].distance)
            break;
        result.push_back(r.item);
    }
    return result;
}

std::vector<EntryKey> sequenceOf(const HitList &hits)
{
    // The counterpart of sortedKeys for results whose order matters: the keys stay in hit order,
    // so a swap between tied entries counts as a difference.
    std::vector<EntryKey> keys;
    for (const IndexItem &item : hits)
        keys.push_back(keyOf(item));
    return keys;
}

// A tree of the model: the ids of its nearest hits in order, and the hits against brute force.
void checkNearestIds(const HitList &model, double px, double py, std::uint32_t k,
                     const QVector<int> &expected)
{
    // The handwritten ids and the brute force check each other as well as the tree. A failed
    // QCOMPARE returns from this helper only, which is enough where the call is the last statement
    // of a test.
    TreePtr tree = makeTree();
    for (const IndexItem &item : model)
        insertItem(tree.get(), item);
    HitList hits;
    searchNearest(tree->root, px, py, k, hits);
    QVector<int> ids;
    for (const IndexItem &hit : hits)
        ids.append(hit.id);
    QCOMPARE(ids, expected);
    QVERIFY(sequenceOf(hits) == sequenceOf(bruteNearest(model, px, py, k)));
}

// Five boxes that split into {0, 2, 4} and {1, 3}: seeds 0 and 3 waste the most.
const Rect fiveBoxes[5] = {rect(0, 0, 1, 1), rect(100, 0, 101, 1), rect(1, 0, 2, 1),
                           rect(101, 0, 102, 1), rect(2, 0, 3, 1)};

TreePtr fiveTree()
{
    // The fifth insertion overflows the root leaf, so the tree comes back with a root of level 1
    // over two leaves. Tests that change or remove entries count on exactly this shape.
    TreePtr tree = makeTree();
    for (int id = 0; id < 5; ++id)
        insertItem(tree.get(), entry(id, 0, fiveBoxes[id]));
    return tree;
}

// The region searches as plainly written: depth-first, children in slot order.
void textbookSearch(const TreeNode *node, const Rect &query, bool contained, HitList &hits)
{
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->level != 0) {
            // Contained searches also descend by overlap, because an entry can lie inside the
            // query while its node's cover sticks out. Query (0.5, -1, 2.5, 2) does not contain
            // the cover (0, 0, 3, 1) but does contain the entry (1, 0, 2, 1) below it.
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
bool textbookRemoveFrom(TreeNode *node, const Rect &rect, const IndexItem &item,
                        std::vector<TreeNode *> &reinsert)
{
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            // Only inner slots are tested against the rectangle. At a leaf the key alone decides,
            // so a tree whose root is a leaf ignores the rectangle altogether.
            if (!KvEngine::overlaps(rect, node->rects[i]))
                continue;
            TreeNode *child = node->children[i];
            if (!textbookRemoveFrom(child, rect, item, reinsert))
                continue;
            // Two is the least a node other than the root may hold. A child that still meets it
            // stays and gets its cover recomputed, because the covers must fit exactly and not
            // merely enclose.
            if (child->count >= 2) {
                node->rects[i] = nodeCover(child);
            } else {
                // The child is recorded before its slot is disconnected, as the list is then the
                // only thing that still points to it. The recursion has already returned from
                // below, so a dissolved leaf stands ahead of its dissolved parent.
                reinsert.push_back(child);
                disconnectBranch(node, i);
            }
            return true;
        }
        // No overlapping slot led to the key. The caller then goes on with its own next slot, so
        // covers that overlap are tried one after the other until one holds the entry.
        return false;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        // The stored rectangle is not compared, so with a key stored twice the first one reached
        // goes, even if the caller had the other in mind.
        if (node->items[i].id == item.id && node->items[i].pos == item.pos) {
            disconnectBranch(node, i);
            return true;
        }
    }
    return false;
}

bool textbookRemove(SpatialTree *tree, const Rect &rect, const IndexItem &item)
{
    std::vector<TreeNode *> reinsert;
    if (!textbookRemoveFrom(tree->root, rect, item, reinsert))
        return false;
    for (TreeNode *node : reinsert) {
        // The branches are copied out before the node is freed. Each copy takes item, rectangle
        // and child alike; which of item and child has a meaning depends on the level saved below.
        std::vector<Branch> branches(node->count);
        for (std::uint32_t j = 0; j < node->count; ++j)
            branches[j] = Branch{node->items[j], node->rects[j], node->children[j]};
        const std::int32_t level = node->level;
        // freeNode also frees the children that count covers. Setting count to 0 first lets the
        // node go while the subtrees under it live on to be inserted again.
        node->count = 0;
        freeNode(node);
        // A branch goes back at the level it came from. Put in anywhere else, its subtree would
        // end at a different depth and the leaves would no longer all be at level 0.
        for (const Branch &branch : branches)
            insertBranch(tree, branch, level);
    }
    // The root is read only now, since the insertions above may have split it and put a new one in
    // its place.
    TreeNode *root = tree->root;
    if (root->level > 0 && root->count == 1) {
        // The only child takes over as root before the old root is freed, again with count 0 so
        // that the child survives.
        tree->root = root->children[0];
        root->count = 0;
        freeNode(root);
    }
    return true;
}

// Every node pre-order, without node addresses: two trees built apart compare equal
// exactly when they have the same shape, slot for slot, bit for bit.
void appendShape(const TreeNode *node, QByteArray &shape)
{
    shape.append(reinterpret_cast<const char *>(&node->count), sizeof node->count);
    shape.append(reinterpret_cast<const char *>(&node->level), sizeof node->level);
    for (std::uint32_t i = 0; i < node->count; ++i) {
        // Holds the same parts as appendImage except for addresses: the pre-order walk with each
        // node's count and level fixes the structure, so child pointers are not needed to tell two
        // shapes apart.
        shape.append(reinterpret_cast<const char *>(&node->rects[i]), sizeof(Rect));
        if (node->level == 0)
            shape.append(reinterpret_cast<const char *>(&node->items[i]), sizeof(IndexItem));
        else
            appendShape(node->children[i], shape);
    }
}

QByteArray shapeOf(const SpatialTree *tree)
{
    QByteArray shape;
    appendShape(tree->root, shape);
    return shape;
}

// Entries on a small grid, so that covers overlap, keys repeat and boxes are often
// degenerate; draws come from a fixed seed.
struct GridEntries
{
    std::mt19937_64 random;
    explicit GridEntries(quint64 seed) : random(seed) { }
    // Needs n greater than 0 and gives 0 to n - 1. The slight bias of the remainder is of no
    // concern with ranges of a few hundred against 64-bit draws.
    int below(int n) { return int(random() % std::uint64_t(n)); }
    Rect box()
    {
        const double x = below(200);
        const double y = below(200);
        // One box in four is a point, one in four a horizontal segment and the rest have both
        // extents drawn, where an extent may again be 0.
        switch (below(4)) {
        case 0:
            return rect(x, y, x, y);
        case 1:
            return rect(x, y, x + below(30), y);
        default:
            return rect(x, y, x + below(40), y + below(40));
        }
    }
    // Ids below 400 and positions below 3 make 1200 possible keys, so a test that inserts 3000 or
    // 4000 entries is certain to store some keys more than once.
    IndexItem next() { return entry(below(400), below(3), box()); }
};

} // namespace

// Qt Test runs each private slot and pairs a slot with the one of the same name plus _data,
// running it once for each row. The class has no members: every test builds its own trees, so
// tests and rows can run in any order or alone.
class tst_Engine : public QObject
{
    Q_OBJECT

private slots:
    // Geometry
    void area_data();
    void area();
    void combine_data();
    void combine();
    void overlaps_data();
    void overlaps();
    void contains_data();
    void contains();
    void nodeCoverCombinesInSlotOrder();

    // Lifetime and region searches
    void emptyTree_data();
    void emptyTree();
    void regionSearch_data();
    void regionSearch();
    void pointOnQueryBorder_data();
    void pointOnQueryBorder();
    void duplicateKeyStoredTwice();
    void regionSearchOrder_data();
    void regionSearchOrder();

    // Insertion and split
    void insertFourThenFifth();
    void splitPartition_data();
    void splitPartition();
    void pickBranchRule_data();
    void pickBranchRule();
    void chooseSubtreeInTree();
    void nonFiniteCoordinatesKeepTreeValid();

    // Removal
    void removeMissingLeavesTreeUnchanged_data();
    void removeMissingLeavesTreeUnchanged();
    void removeFromLeafRootIgnoresRect();
    void removeKeyStoredTwice();
    void removeLastEntryOfLeafRoot();
    void removeSlotOrder_data();
    void removeSlotOrder();
    void dissolveAndShrink_data();
    void dissolveAndShrink();
    void dissolvedInnerNodeMovesWhole();
    void removalMatchesTextbook_data();
    void removalMatchesTextbook();

    // Nearest
    void rectDistanceSquared_data();
    void rectDistanceSquared();
    void nearest_data();
    void nearest();
    void nearestInfiniteBounds_data();
    void nearestInfiniteBounds();
    void nearestVisitsFewNodes();
    void nearestManyTies_data();
    void nearestManyTies();
    void nearestHugeDistances_data();
    void nearestHugeDistances();
    void nearestTinyDistances_data();
    void nearestTinyDistances();

    // Invariant check and debug output
    void checkTreeDetectsFaults_data();
    void checkTreeDetectsFaults();
    void debugStreaming();

    // The key packing and the key sort
    void packedKeyOrdersAsPair();
    void keySort_data();
    void keySort();

    // Randomised against a brute-force list
    void randomisedAgainstModel_data();
    void randomisedAgainstModel();
};

void tst_Engine::area_data()
{
    QTest::addColumn<Rect>("r");
    QTest::addColumn<double>("expected");

    QTest::newRow("width times height") << rect(1, 2, 4, 7) << 15.0;
    QTest::newRow("point") << rect(3, 3, 3, 3) << 0.0;
    QTest::newRow("segment") << rect(0, 1, 9, 1) << 0.0;
    // The width is 0 - 2 = -2 and the height 3, hence -6. The row shows that area is a plain
    // product that neither clamps nor takes an absolute value.
    QTest::newRow("inverted corners keep their sign") << rect(2, 0, 0, 3) << -6.0;
    QTest::newRow("infinite width") << rect(-Inf, 0, Inf, 1) << Inf;
    // 1e400 is beyond the range of a double, so the product becomes infinite. The insertion tests
    // rely on trees staying valid with such areas.
    QTest::newRow("overflow") << rect(0, 0, 1e200, 1e200) << Inf;
    // Infinity times 0 is NaN by IEEE arithmetic. Areas like this make the differences in the
    // split and in the branch choice NaN as well.
    QTest::newRow("infinite times zero") << rect(-Inf, 0, Inf, 0) << NaN;
}

void tst_Engine::area()
{
    QFETCH(Rect, r);
    QFETCH(double, expected);
    // A NaN is recognised with std::isnan, since its sign and payload may differ from those of the
    // expected value.
    const double result = KvEngine::area(r);
    if (std::isnan(expected))
        QVERIFY(std::isnan(result));
    else
        QCOMPARE(result, expected);
}

void tst_Engine::combine_data()
{
    QTest::addColumn<Rect>("a");
    QTest::addColumn<Rect>("b");
    QTest::addColumn<Rect>("expected");

    QTest::newRow("disjoint") << rect(0, 0, 1, 1) << rect(5, -2, 6, 0.5) << rect(0, -2, 6, 1);
    QTest::newRow("nested") << rect(0, 0, 10, 10) << rect(2, 2, 3, 3) << rect(0, 0, 10, 10);
    // A bound of the second rectangle replaces the first one's only when it compares as further
    // out. Against NaN that comparison fails, so the first argument's bound stays, be it the NaN
    // itself or, in the next row, the number facing one.
    QTest::newRow("NaN in first wins")
            << rect(NaN, 0, 1, NaN) << rect(-5, -5, 5, 5) << rect(NaN, -5, 5, NaN);
    QTest::newRow("NaN in second loses")
            << rect(0, 0, 1, 1) << rect(NaN, NaN, NaN, NaN) << rect(0, 0, 1, 1);
    // 0.0 and -0.0 compare equal, so neither lies further out and the first argument's zero stays
    // with its sign. This makes the result depend on the argument order in its bits, though not in
    // its geometry.
    QTest::newRow("tied zeros keep first -0")
            << rect(-0.0, -0.0, 0.0, 0.0) << rect(0.0, 0.0, -0.0, -0.0)
            << rect(-0.0, -0.0, 0.0, 0.0);
    QTest::newRow("tied zeros keep first +0")
            << rect(0.0, 0.0, -0.0, -0.0) << rect(-0.0, -0.0, 0.0, 0.0)
            << rect(0.0, 0.0, -0.0, -0.0);
    QTest::newRow("infinite") << rect(-Inf, 0, 1, 1) << rect(0, 0, 1, Inf) << rect(-Inf, 0, 1, Inf);
}

void tst_Engine::combine()
{
    QFETCH(Rect, a);
    QFETCH(Rect, b);
    QFETCH(Rect, expected);
    const Rect result = KvEngine::combine(a, b);
    // By bits, because a comparison with == would accept the wrong zero in the tied rows and
    // reject the right result in the NaN rows.
    QVERIFY2(sameBits(result, expected), qPrintable(describe(result)));
}

void tst_Engine::overlaps_data()
{
    QTest::addColumn<Rect>("q");
    QTest::addColumn<Rect>("r");
    QTest::addColumn<bool>("expected");

    const Rect unit = rect(0, 0, 1, 1);
    // The nearest doubles past the edges of the unit box. Rows that use them fail if the
    // comparison has a tolerance, while the rows with shared edges fail if it is strict.
    const double above1 = std::nextafter(1.0, 2.0);
    const double below0 = std::nextafter(0.0, -1.0);
    QTest::newRow("inside") << unit << rect(0.2, 0.2, 0.3, 0.3) << true;
    QTest::newRow("shared right edge") << unit << rect(1, 0, 2, 1) << true;
    QTest::newRow("shared bottom edge") << unit << rect(0, -1, 1, 0) << true;
    QTest::newRow("shared corner") << unit << rect(1, 1, 2, 2) << true;
    QTest::newRow("gap right") << unit << rect(above1, 0, 2, 1) << false;
    QTest::newRow("gap left") << unit << rect(-1, 0, below0, 1) << false;
    QTest::newRow("gap above") << unit << rect(0, above1, 1, 2) << false;
    QTest::newRow("gap below") << unit << rect(0, -1, 1, below0) << false;
    QTest::newRow("point on border") << unit << rect(1, 0.5, 1, 0.5) << true;
    // The box would be ruled out by -80 < NaN, which is false, so it counts as overlapping
    // although it lies far to the left. In the next row 5 > 1 on the other side still separates
    // the two.
    QTest::newRow("NaN query bound rules nothing out")
            << rect(NaN, 0, 1, 1) << rect(-90, 0, -80, 1) << true;
    QTest::newRow("NaN query bound, other side still rules")
            << rect(NaN, 0, 1, 1) << rect(5, 0, 6, 1) << false;
    QTest::newRow("NaN box bound rules nothing out") << unit << rect(-5, 0, NaN, 1) << true;
    QTest::newRow("infinite query") << everything() << rect(1e300, -1e300, 1e300, 1e300) << true;
}

void tst_Engine::overlaps()
{
    QFETCH(Rect, q);
    QFETCH(Rect, r);
    QFETCH(bool, expected);
    QCOMPARE(KvEngine::overlaps(q, r), expected);
    // Overlap is symmetric, so every row also runs with the arguments exchanged. This holds for
    // the NaN rows too.
    QCOMPARE(KvEngine::overlaps(r, q), expected);
}

void tst_Engine::contains_data()
{
    QTest::addColumn<Rect>("q");
    QTest::addColumn<Rect>("r");
    QTest::addColumn<bool>("expected");

    const Rect q = rect(0, 0, 10, 10);
    const double tiny = 1e-12;
    QTest::newRow("equal") << q << q << true;
    QTest::newRow("touching border from inside") << q << rect(0, 2, 3, 10) << true;
    QTest::newRow("point on corner") << q << rect(10, 10, 10, 10) << true;
    QTest::newRow("past left") << q << rect(-tiny, 1, 3, 3) << false;
    QTest::newRow("past right") << q << rect(1, 1, 10 + 1e-9, 3) << false;
    QTest::newRow("past bottom") << q << rect(1, -tiny, 3, 3) << false;
    QTest::newRow("past top") << q << rect(1, 1, 3, 10 + 1e-9) << false;
    QTest::newRow("holds the query") << q << rect(-1, -1, 11, 11) << false;
    // The left side passes since -100 < NaN is false, and the other three sides fit. One row later
    // the right side decides by itself: 11 > 10 puts the box outside.
    QTest::newRow("NaN query bound rules nothing out")
            << rect(NaN, 0, 10, 10) << rect(-100, 1, -90, 2) << true;
    QTest::newRow("NaN query bound, other side still rules")
            << rect(NaN, 0, 10, 10) << rect(-100, 1, 11, 2) << false;
    QTest::newRow("infinite query holds infinite box")
            << everything() << rect(-Inf, 0, 0, Inf) << true;
}

void tst_Engine::contains()
{
    QFETCH(Rect, q);
    QFETCH(Rect, r);
    QFETCH(bool, expected);
    // One direction only, because containment is not symmetric: in the row named "holds the query"
    // the exchanged call would be true.
    QCOMPARE(KvEngine::contains(q, r), expected);
}

void tst_Engine::nodeCoverCombinesInSlotOrder()
{
    // Slot 0 starts with x at 0.0 and slot 1 offers -0.0, a tie that can be seen only in the bits.
    // The other bounds come from different slots: y runs from -1 in slot 2 to 6 in slot 0, and x
    // ends at 4 in slot 2.
    TreeNode *leaf = makeLeaf({entry(0, 0, rect(0.0, 5, 1, 6)), entry(1, 0, rect(-0.0, 2, 0.5, 3)),
                               entry(2, 0, rect(0.5, -1, 4, 0))});
    const Rect cover = nodeCover(leaf);
    // The running cover is the first argument, so the tie at zero keeps slot 0's +0.
    QVERIFY2(sameBits(cover, rect(0.0, -1, 4, 6)), qPrintable(describe(cover)));
    // Slots 1 and 2 still hold their rectangles, so the next check proves that the cover reads no
    // slot at or past count. A leaf has no children, so nothing is lost by freeing it with the
    // lower count.
    leaf->count = 1;
    QVERIFY(sameBits(nodeCover(leaf), rect(0.0, 5, 1, 6)));
    freeNode(leaf);
}

void tst_Engine::emptyTree_data()
{
    QTest::addColumn<bool>("cleared");
    QTest::newRow("new") << false;
    QTest::newRow("cleared") << true;
}

void tst_Engine::emptyTree()
{
    QFETCH(bool, cleared);
    TreePtr tree = makeTree();
    if (cleared) {
        // Forty entries exceed a single leaf by far, so clear has inner nodes to release and a
        // level to reset.
        for (int i = 0; i < 40; ++i)
            insertItem(tree.get(), entry(i, 0, box(i, i, i + 1, i + 2)));
        QVERIFY(tree->root->level > 0);
        KvEngine::clear(tree.get());
    }
    // A new tree and a cleared one must be in the same state: a single empty leaf as root, which
    // counts as one node and as height 1.
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(tree->root->count, 0u);
    QVERIFY(checkTree(tree.get()));
    const TreeStats stats = treeStats(tree.get());
    QCOMPARE(stats.height, 1);
    QCOMPARE(stats.nodes, std::uint64_t(1));
    QCOMPARE(stats.entries, std::uint64_t(0));

    // All four searches append to this one list, so the single check that it is empty covers them
    // all. The query of NaN bounds is the strictest, as it rules out nothing.
    HitList hits;
    searchIntersected(tree->root, everything(), hits);
    searchContained(tree->root, everything(), hits);
    searchIntersected(tree->root, rect(NaN, NaN, NaN, NaN), hits);
    NearestStats nearestStats;
    searchNearest(tree->root, 0, 0, 10, hits, &nearestStats);
    QVERIFY(hits.empty());
    // The root counts as visited even though it is empty, so the figure is 1 and not 0.
    QCOMPARE(nearestStats.nodesVisited, std::uint64_t(1));

    // Works as a new tree afterwards.
    insertItem(tree.get(), entry(1, 2, rect(0, 0, 1, 1)));
    // The query is the point (0, 0), which only touches the corner of the new entry. That is
    // enough for a hit.
    searchIntersected(tree->root, rect(0, 0, 0, 0), hits);
    QCOMPARE(hits.size(), std::size_t(1));
}

void tst_Engine::regionSearch_data()
{
    QTest::addColumn<Rect>("query");
    QTest::addColumn<bool>("contained");
    QTest::addColumn<QVector<int>>("expected");

    // One representable step from the bounds 2 and 3 in fiveBoxes, so the rows using them tell
    // inclusive comparisons from those with a tolerance.
    const double below2 = std::nextafter(2.0, 0.0);
    const double above3 = std::nextafter(3.0, 4.0);
    // Leaves {0, 2, 4} and {1, 3}: depth first, in slot order.
    QTest::newRow("everything intersected") << everything() << false << QVector<int>{0, 2, 4, 1, 3};
    QTest::newRow("everything contained") << everything() << true << QVector<int>{0, 2, 4, 1, 3};
    QTest::newRow("shared edge") << rect(3, 0, 5, 1) << false << QVector<int>{4};
    QTest::newRow("shared corner") << rect(3, 1, 4, 2) << false << QVector<int>{4};
    QTest::newRow("gap past edge") << rect(above3, 0, 5, 1) << false << QVector<int>{};
    // The query equals box 2. Boxes 0 and 4 only share its edges at x = 1 and x = 2, which makes
    // them hits for the intersected search but not for the contained one.
    QTest::newRow("equal box intersected") << rect(1, 0, 2, 1) << false << QVector<int>{0, 2, 4};
    QTest::newRow("equal box contained") << rect(1, 0, 2, 1) << true << QVector<int>{2};
    QTest::newRow("one ulp short intersected")
            << rect(1, 0, below2, 1) << false << QVector<int>{0, 2};
    QTest::newRow("one ulp short contained") << rect(1, 0, below2, 1) << true << QVector<int>{};
    QTest::newRow("contained under overlapping cover")
            << rect(0.5, -1, 2.5, 2) << true << QVector<int>{2};
    QTest::newRow("second leaf only") << rect(100.5, 0.5, 100.6, 0.6) << false << QVector<int>{1};
    // With the lower x bound out of play only the upper one of 1.5 still selects. Box 2 starts at
    // 1 and so intersects, but it ends at 2 and so is not contained, which leaves box 0 alone in
    // the next row.
    QTest::newRow("NaN lower x intersected") << rect(NaN, 0, 1.5, 1) << false << QVector<int>{0, 2};
    QTest::newRow("NaN lower x contained") << rect(NaN, 0, 1.5, 1) << true << QVector<int>{0};
    QTest::newRow("all NaN intersected")
            << rect(NaN, NaN, NaN, NaN) << false << QVector<int>{0, 2, 4, 1, 3};
    QTest::newRow("all NaN contained")
            << rect(NaN, NaN, NaN, NaN) << true << QVector<int>{0, 2, 4, 1, 3};
}

void tst_Engine::regionSearch()
{
    QFETCH(Rect, query);
    QFETCH(bool, contained);
    QFETCH(QVector<int>, expected);

    TreePtr tree = fiveTree();
    HitList hits;
    hits.push_back(entry(-1, -1, rect(0, 0, 0, 0))); // the search only appends
    if (contained)
        searchContained(tree->root, query, hits);
    else
        searchIntersected(tree->root, query, hits);
    // The marker put in first must still be in front, which shows that the search neither cleared
    // nor reordered what the list already held. It is then taken out so that the indexes by id
    // below stay within fiveBoxes.
    QCOMPARE(hits.front().id, -1);
    hits.erase(hits.begin());
    QCOMPARE(idsOf(hits), expected);
    for (const IndexItem &hit : hits)
        QVERIFY(sameBits(hit.rect, fiveBoxes[hit.id]));
}

void tst_Engine::pointOnQueryBorder_data()
{
    QTest::addColumn<Rect>("query");
    QTest::newRow("left edge") << rect(5, 0, 10, 10);
    QTest::newRow("bottom edge") << rect(0, 5, 10, 10);
    QTest::newRow("corner") << rect(0, 0, 5, 5);
    QTest::newRow("degenerate query") << rect(5, 5, 5, 5);
}

void tst_Engine::pointOnQueryBorder()
{
    QFETCH(Rect, query);
    TreePtr tree = makeTree();
    // Filler points away from every query. They force splits, so the point at (5, 5) is reached
    // through a cover and the border comparison has to hold in the inner node as well as in the
    // leaf.
    for (int i = 0; i < 12; ++i)
        insertItem(tree.get(), entry(i, 0, rect(20 + i, 20, 20 + i, 20)));
    insertItem(tree.get(), entry(99, 3, rect(5, 5, 5, 5)));
    QVERIFY(tree->root->level > 0);

    HitList intersected;
    HitList contained;
    searchIntersected(tree->root, query, intersected);
    searchContained(tree->root, query, contained);
    // For a point the two searches agree: a point that touches the query's border lies within it,
    // because both comparisons include the border.
    QCOMPARE(idsOf(intersected), QVector<int>{99});
    QCOMPARE(idsOf(contained), QVector<int>{99});
}

void tst_Engine::duplicateKeyStoredTwice()
{
    TreePtr tree = makeTree();
    const IndexItem item = entry(7, 1, rect(1, 1, 2, 2));
    insertItem(tree.get(), item);
    insertItem(tree.get(), entry(8, 0, rect(5, 5, 6, 6)));
    insertItem(tree.get(), item);
    // An insertion neither replaces nor rejects an equal key. Each call adds an entry, even one
    // that equals a stored entry in every bit.
    QCOMPARE(treeStats(tree.get()).entries, std::uint64_t(3));

    HitList hits;
    searchIntersected(tree->root, rect(1.5, 1.5, 1.5, 1.5), hits);
    QCOMPARE(idsOf(hits), (QVector<int>{7, 7}));
    hits.clear();
    searchContained(tree->root, rect(0, 0, 3, 3), hits);
    QCOMPARE(idsOf(hits), (QVector<int>{7, 7}));
}

void tst_Engine::regionSearchOrder_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("entries");
    QTest::newRow("small tree") << quint64(5) << 40;
    QTest::newRow("wider levels than a search batch") << quint64(6) << 4000;
    QTest::newRow("another seed") << quint64(7) << 1500;
}

void tst_Engine::regionSearchOrder()
{
    QFETCH(quint64, seed);
    QFETCH(int, entries);

    // The hits, in order, equal a plain depth-first search: queries from a point to all.
    GridEntries draw(seed);
    TreePtr tree = makeTree();
    for (int i = 0; i < entries; ++i)
        insertItem(tree.get(), draw.next());
    std::vector<Rect> queries = {everything(), rect(NaN, 0, 50, NaN), rect(100, 100, 100, 100)};
    for (int q = 0; q < 60; ++q) {
        const Rect b = draw.box();
        // All grid coordinates are at least 0, so scaling the upper corner by 1.5 only moves it
        // outward and the bounds stay in order. Corners near the origin give small queries, and
        // distant ones take in a large part of the grid.
        queries.push_back(rect(b.min[0], b.min[1], b.max[0] * 1.5, b.max[1] * 1.5));
    }
    for (const Rect &query : queries) {
        for (const bool contained : {false, true}) {
            HitList hits;
            HitList expected;
            (contained ? searchContained : searchIntersected)(tree->root, query, hits);
            // The reference walks the same tree, so it knows the slot order that the splits
            // produced, and the comparison covers the order of the hits as well as the selection.
            textbookSearch(tree->root, query, contained, expected);
            QVERIFY2(sequenceOf(hits) == sequenceOf(expected), qPrintable(describe(query)));
        }
    }
}

void tst_Engine::insertFourThenFifth()
{
    TreePtr tree = makeTree();
    // Kept to show that the first four insertions fill this node in place, and that after the
    // split it lives on as a child instead of being copied.
    TreeNode *firstRoot = tree->root;
    for (int id = 0; id < 4; ++id)
        insertItem(tree.get(), entry(id, 10 + id, fiveBoxes[id]));
    QCOMPARE(tree->root, firstRoot);
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(leafIds(tree->root), (QVector<int>{0, 1, 2, 3}));
    for (int id = 0; id < 4; ++id) {
        // Positions start at 10 so that they differ from the ids and from the slot numbers. A
        // mix-up of the three would show here.
        QCOMPARE(tree->root->items[id].pos, 10 + id);
        QVERIFY(sameBits(tree->root->rects[id], fiveBoxes[id]));
    }

    insertItem(tree.get(), entry(4, 14, fiveBoxes[4]));
    const TreeNode *root = tree->root;
    QCOMPARE(root->level, 1);
    QCOMPARE(root->count, 2u);
    // The node that was split keeps its place first; the new node follows.
    QCOMPARE(root->children[0], firstRoot);
    QCOMPARE(leafIds(root->children[0]), (QVector<int>{0, 2, 4}));
    QCOMPARE(leafIds(root->children[1]), (QVector<int>{1, 3}));
    // Both covers must be exactly the union of what their leaf now holds. The kept leaf had
    // reached x = 102 before the split, so its cover has to shrink back to 3.
    QVERIFY2(sameBits(root->rects[0], rect(0, 0, 3, 1)), qPrintable(describe(root->rects[0])));
    QVERIFY2(sameBits(root->rects[1], rect(100, 0, 102, 1)), qPrintable(describe(root->rects[1])));
    QVERIFY(checkTree(tree.get()));
}

void tst_Engine::splitPartition_data()
{
    QTest::addColumn<QVector<Rect>>("boxes");
    QTest::addColumn<QVector<int>>("kept");
    QTest::addColumn<QVector<int>>("moved");

    // Five equal boxes are one more than a leaf holds, so every row ends in exactly one split in
    // which geometry cannot favour any branch. The tie rules alone then decide the outcome.
    auto alike = [](const Rect &r) { return QVector<Rect>(5, r); };
    // Every pair wastes alike: seeds 0 and 1, then 2 and 3 join group 0 on diff 0.
    QTest::newRow("identical small")
            << alike(rect(1, 1, 2, 2)) << QVector<int>{0, 2, 3} << QVector<int>{1, 4};
    QTest::newRow("identical points")
            << alike(rect(3, 3, 3, 3)) << QVector<int>{0, 2, 3} << QVector<int>{1, 4};
    // Area 1e20: the seed start value rounds to -area, so no pair beats it.
    QTest::newRow("identical huge area")
            << alike(rect(0, 0, 1e10, 1e10)) << QVector<int>{0, 2, 3} << QVector<int>{1, 4};
    // Infinite or NaN areas: no pair beats the start and every diff is NaN, so the
    // unassigned branches go in order to the smaller group, group 0 on equal counts.
    QTest::newRow("identical infinite width")
            << alike(rect(-Inf, 0, Inf, 1)) << QVector<int>{0, 2, 4} << QVector<int>{1, 3};
    QTest::newRow("identical infinite times zero")
            << alike(rect(-Inf, 0, Inf, 0)) << QVector<int>{0, 2, 4} << QVector<int>{1, 3};
    QTest::newRow("identical whole plane")
            << alike(everything()) << QVector<int>{0, 2, 4} << QVector<int>{1, 3};
    QTest::newRow("identical overflowing area") << alike(rect(-1e300, -1e300, 1e300, 1e300))
                                                << QVector<int>{0, 2, 4} << QVector<int>{1, 3};
    // Seeds 0 and 3 waste the most; 1 and 2 then tie on diff and the first one wins.
    QTest::newRow("two clusters") << QVector<Rect>(std::begin(fiveBoxes), std::end(fiveBoxes))
                                  << QVector<int>{0, 2, 4} << QVector<int>{1, 3};
    // Seeds 2 and 4, then 1 joins group 1; next 0 (for group 1) and 3 (for group 0) tie
    // on diff, 3 wins as its group is smaller, and 0 then goes to group 0 after all.
    QTest::newRow("diff tie goes to the smaller group")
            << QVector<Rect>{rect(9, 0, 9, 1), rect(12, 0, 12, 1), rect(5, 0, 5, 0),
                             rect(7, 1, 9, 1), rect(10, 2, 10, 2)}
            << QVector<int>{0, 2, 3} << QVector<int>{1, 4};
}

void tst_Engine::splitPartition()
{
    QFETCH(QVector<Rect>, boxes);
    QFETCH(QVector<int>, kept);
    QFETCH(QVector<int>, moved);

    TreePtr tree = makeTree();
    for (int id = 0; id < 5; ++id)
        insertItem(tree.get(), entry(id, 0, boxes[id]));
    // After five insertions the tree is a root over the two halves of the former leaf: child 0 is
    // the node that was split and child 1 the new one.
    const TreeNode *root = tree->root;
    QCOMPARE(root->level, 1);
    QCOMPARE(root->count, 2u);
    QCOMPARE(leafIds(root->children[0]), kept);
    QCOMPARE(leafIds(root->children[1]), moved);
    QVERIFY(checkTree(tree.get()));

    // Searching with each entry's own box shows that no branch got lost in the split and that the
    // covers lead to every one, also where the areas are infinite or NaN.
    for (int id = 0; id < 5; ++id) {
        HitList hits;
        searchIntersected(tree->root, boxes[id], hits);
        QVERIFY(idsOf(hits).contains(id));
    }
}

void tst_Engine::pickBranchRule_data()
{
    QTest::addColumn<QVector<Rect>>("slotRects");
    QTest::addColumn<Rect>("r");
    QTest::addColumn<int>("expected");

    // Slot 0 would grow from 100 to 19.5 * 19.5 = 380.25, slot 1 only from 1 to 2 * 2 = 4. So slot
    // 1 wins with 3 against 280.25.
    QTest::newRow("least enlargement") << QVector<Rect>{rect(0, 0, 10, 10), rect(20, 20, 21, 21)}
                                       << rect(19, 19, 19.5, 19.5) << 1;
    QTest::newRow("no enlargement, smaller area")
            << QVector<Rect>{rect(0, 0, 10, 10), rect(0, 0, 5, 5)} << rect(1, 1, 2, 2) << 1;
    QTest::newRow("no enlargement, equal area, lower slot")
            << QVector<Rect>{rect(0, 0, 10, 10), rect(-1, -1, 9, 9)} << rect(1, 1, 2, 2) << 0;
    // Both slots grow by 1: slot 0 from 2 to 3 and slot 1 from 0.5 to 1.5. The smaller area before
    // the growth then decides for slot 1.
    QTest::newRow("equal enlargement, smaller area")
            << QVector<Rect>{rect(0, 0, 2, 1), rect(3, 0, 3.5, 1)} << rect(2, 0, 3, 1) << 1;
    QTest::newRow("full tie, lower slot")
            << QVector<Rect>{rect(0, 0, 1, 1), rect(5, 5, 6, 6), rect(0, 0, 1, 1)}
            << rect(2, 2, 3, 3) << 0;
    // Slots 2 and 3 already contain the rectangle and need no growth, and 9 is less than 16. As
    // the winner stands last, a loop that stops at the first fit or skips the end would fail.
    QTest::newRow("last slot wins")
            << QVector<Rect>{rect(0, 0, 1, 1), rect(0, 0, 2, 2), rect(0, 0, 4, 4), rect(0, 0, 3, 3)}
            << rect(2.5, 2.5, 2.6, 2.6) << 3;
    // Infinite area minus infinite area is NaN. Slot 0 is where the search for the best begins,
    // and no later value compares as less than NaN, so it stays although slot 1 contains the
    // rectangle and would not grow at all.
    QTest::newRow("NaN increase in slot 0 stays")
            << QVector<Rect>{rect(-Inf, 0, Inf, 1), rect(0, 0, 1, 1)} << rect(0.2, 0.2, 0.3, 0.3)
            << 0;
    QTest::newRow("NaN increase never replaces")
            << QVector<Rect>{rect(0, 0, 1, 1), rect(-Inf, 0, Inf, 1)} << rect(5, 5, 6, 6) << 0;
}

void tst_Engine::pickBranchRule()
{
    QFETCH(QVector<Rect>, slotRects);
    QFETCH(Rect, r);
    QFETCH(int, expected);

    // Only the slot rectangles are filled in, since the choice rests on them alone. The children
    // remain unset, which is why the node must not be freed with its count in place.
    TreeNode *node = newNode(1);
    for (const Rect &slot : slotRects)
        node->rects[node->count++] = slot;
    QCOMPARE(int(pickBranch(r, node)), expected);
    node->count = 0; // no children to free
    freeNode(node);
}

void tst_Engine::chooseSubtreeInTree()
{
    TreePtr tree = makeTree();
    // The covers are (0, 0, 10, 10) with area 100 and, for the other leaf, (2, 2, 6, 6) with area
    // 16, one inside the other. Two entries in each leaf leave room for a third, so no split
    // disturbs the outcome.
    TreeNode *wide = makeLeaf({entry(0, 0, rect(0, 0, 1, 1)), entry(1, 0, rect(9, 9, 10, 10))});
    TreeNode *narrow = makeLeaf({entry(2, 0, rect(2, 2, 3, 3)), entry(3, 0, rect(5, 5, 6, 6))});
    replaceRoot(tree.get(), makeInner({wide, narrow}));

    // Inside both covers: the smaller one takes it and no cover grows.
    insertItem(tree.get(), entry(4, 0, rect(4, 4, 4.5, 4.5)));
    QCOMPARE(leafIds(narrow), (QVector<int>{2, 3, 4}));
    QVERIFY(sameBits(tree->root->rects[0], rect(0, 0, 10, 10)));
    QVERIFY(sameBits(tree->root->rects[1], rect(2, 2, 6, 6)));

    // Outside both: least enlargement (341 against 345), and that cover grows.
    insertItem(tree.get(), entry(5, 0, rect(20, 20, 21, 21)));
    QCOMPARE(leafIds(wide), (QVector<int>{0, 1, 5}));
    QVERIFY(sameBits(tree->root->rects[0], rect(0, 0, 21, 21)));
    QVERIFY(checkTree(tree.get()));
}

void tst_Engine::nonFiniteCoordinatesKeepTreeValid()
{
    std::mt19937_64 random(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Values at which areas leave the normal range in different ways. A square with sides of 1e154
    // has a finite area of 1e308, but one from -1e154 to 1e154 has 4e308, beyond the largest
    // double, and infinite sides can give NaN areas.
    const double extremes[] = {Inf, -Inf, 1e300, -1e300, 1e154, -1e154, 0.0};
    auto coordinate = [&]() {
        if (unit(random) < 0.25)
            return extremes[std::size_t(unit(random) * 7) % 7];
        return unit(random) * 200.0 - 100.0;
    };

    TreePtr tree = makeTree();
    HitList model;
    for (int i = 0; i < 400; ++i) {
        const IndexItem item
                = entry(i, i % 3, box(coordinate(), coordinate(), coordinate(), coordinate()));
        insertItem(tree.get(), item);
        model.push_back(item);
        // Checked after each insertion rather than once at the end, so the number in the message
        // names the first entry that broke the tree.
        QVERIFY2(checkTree(tree.get()), qPrintable(QString::number(i)));
    }
    // Makes sure the run covered inner nodes above inner nodes. With fewer levels the checks would
    // pass without testing how non-finite covers are carried upward.
    QVERIFY(treeStats(tree.get()).height >= 4);

    for (const IndexItem &item : model) {
        HitList hits;
        searchIntersected(tree->root, item.rect, hits);
        // Compared by full key, bounds included, so a hit with the right id but an altered
        // rectangle does not count.
        const EntryKey key = keyOf(item);
        QVERIFY(std::any_of(hits.begin(), hits.end(),
                            [&](const IndexItem &hit) { return keyOf(hit) == key; }));
    }

    // Infinite and huge points bring gaps that are infinite or whose squares overflow. The largest
    // k, 400, equals the number of entries, so the order of the whole tree is compared as well.
    const double points[][2] = {{0, 0}, {Inf, 0}, {-Inf, -Inf}, {1e300, -1e300}};
    for (const auto &point : points) {
        for (std::uint32_t k : {1u, 7u, 400u}) {
            HitList hits;
            searchNearest(tree->root, point[0], point[1], k, hits);
            QVERIFY(sequenceOf(hits) == sequenceOf(bruteNearest(model, point[0], point[1], k)));
        }
    }

    // Removing everything with its own box succeeds every time.
    std::shuffle(model.begin(), model.end(), random);
    for (const IndexItem &item : model) {
        // Every id is used once, so the key names a single entry, and its own box must lead to it
        // through all the covers above. A cover spoilt by an infinite area would make the removal
        // fail here.
        QVERIFY(removeItem(tree.get(), item.rect, item));
        QVERIFY(checkTree(tree.get()));
    }
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(tree->root->count, 0u);
}

void tst_Engine::removeMissingLeavesTreeUnchanged_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<Rect>("r");

    // With a rectangle that rules out nothing the removal walks every leaf before it gives up, the
    // longest path on which it could have changed something.
    QTest::newRow("key not stored") << 99 << everything();
    QTest::newRow("rectangle misses every cover") << 1 << rect(500, 500, 501, 501);
    // This rectangle overlaps the boxes of entries 0, 2 and 4 but ends at x = 3, while entry 1
    // starts at 100. The key exists, yet the removal looks for it only below covers that the
    // rectangle reaches.
    QTest::newRow("rectangle misses the entry's cover") << 1 << rect(0, 0, 3, 1);
    QTest::newRow("one ulp below every cover")
            << 1 << rect(100, -1, 101, std::nextafter(0.0, -1.0));
}

void tst_Engine::removeMissingLeavesTreeUnchanged()
{
    QFETCH(int, id);
    QFETCH(Rect, r);

    TreePtr tree = fiveTree();
    // Twenty-five more entries raise the tree to at least three levels, so a failing removal has
    // to back out of several nodes without leaving a trace.
    for (int i = 5; i < 30; ++i)
        insertItem(tree.get(), entry(i, 0, rect(i * 3, 5, i * 3 + 1, 6)));
    QVERIFY(tree->root->level >= 2);
    // Node addresses are included, so the comparison also rules out that nodes were dissolved and
    // rebuilt to the same content.
    const QByteArray before = imageOf(tree.get());
    QVERIFY(!removeItem(tree.get(), r, entry(id, 0, r)));
    QVERIFY(imageOf(tree.get()) == before);

    // The entry's own box finds it.
    QVERIFY(removeItem(tree.get(), fiveBoxes[1], entry(1, 0, fiveBoxes[1])));
    QVERIFY(checkTree(tree.get()));
}

void tst_Engine::removeFromLeafRootIgnoresRect()
{
    TreePtr tree = makeTree();
    for (int id = 0; id < 3; ++id)
        insertItem(tree.get(), entry(id, 4, rect(id, id, id + 1, id + 1)));
    // The key is id and position together: id 1 is stored with position 4, so position 5 finds
    // nothing even with a rectangle that covers everything.
    QVERIFY(!removeItem(tree.get(), everything(), entry(1, 5, everything())));
    // Succeeds although the rectangle lies far from the entry, because the root is a leaf and no
    // cover is consulted. The rectangle inside the key is ignored too. Entry 2 moves from the last
    // slot into the gap.
    QVERIFY(removeItem(tree.get(), rect(900, 900, 901, 901), entry(1, 4, rect(0, 0, 0, 0))));
    QCOMPARE(leafIds(tree->root), (QVector<int>{0, 2}));
}

void tst_Engine::removeKeyStoredTwice()
{
    TreePtr tree = makeTree();
    // The two entries share the key (7, 0) and differ only in their boxes, so the box that remains
    // tells which of them was removed.
    const Rect first = rect(0, 0, 1, 1);
    const Rect second = rect(5, 5, 6, 6);
    insertItem(tree.get(), entry(7, 0, first));
    insertItem(tree.get(), entry(8, 0, rect(2, 2, 3, 3)));
    insertItem(tree.get(), entry(7, 0, second));

    // The first match in slot order goes; the last slot fills its place.
    const IndexItem key = entry(7, 0, everything());
    QVERIFY(removeItem(tree.get(), everything(), key));
    QCOMPARE(leafIds(tree->root), (QVector<int>{7, 8}));
    QVERIFY(sameBits(tree->root->rects[0], second));
    QVERIFY(sameBits(tree->root->items[0].rect, second));

    QVERIFY(removeItem(tree.get(), everything(), key));
    QCOMPARE(leafIds(tree->root), (QVector<int>{8}));
    QVERIFY(!removeItem(tree.get(), everything(), key));
    QVERIFY(checkTree(tree.get()));
}

void tst_Engine::removeLastEntryOfLeafRoot()
{
    TreePtr tree = makeTree();
    TreeNode *root = tree->root;
    insertItem(tree.get(), entry(3, 3, rect(1, 1, 2, 2)));
    QVERIFY(removeItem(tree.get(), rect(1, 1, 2, 2), entry(3, 3, rect(1, 1, 2, 2))));
    // The minimum of two entries does not bind the root. It stays in place as an empty leaf and is
    // neither freed nor exchanged.
    QCOMPARE(tree->root, root);
    QCOMPARE(root->level, 0);
    QCOMPARE(root->count, 0u);
    QVERIFY(!removeItem(tree.get(), everything(), entry(3, 3, everything())));

    // Later insertions work as on a new tree: the same split.
    for (int id = 0; id < 5; ++id)
        insertItem(tree.get(), entry(id, 0, fiveBoxes[id]));
    QCOMPARE(tree->root->level, 1);
    QCOMPARE(leafIds(tree->root->children[0]), (QVector<int>{0, 2, 4}));
    QCOMPARE(leafIds(tree->root->children[1]), (QVector<int>{1, 3}));
}

void tst_Engine::removeSlotOrder_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<QVector<int>>("expected");
    // Entry 3 from the last slot fills the gap instead of the others moving up. Searches report
    // hits in slot order, so this rule is visible from outside. Removing the last slot itself
    // moves nothing.
    QTest::newRow("first") << 0 << QVector<int>{3, 1, 2};
    QTest::newRow("second") << 1 << QVector<int>{0, 3, 2};
    QTest::newRow("last") << 3 << QVector<int>{0, 1, 2};
}

void tst_Engine::removeSlotOrder()
{
    QFETCH(int, slot);
    QFETCH(QVector<int>, expected);

    TreePtr tree = makeTree();
    for (int id = 0; id < 4; ++id)
        insertItem(tree.get(), entry(id, 0, rect(id, 0, id + 0.5, 1)));
    QVERIFY(removeItem(tree.get(), rect(slot, 0, slot, 0), entry(slot, 0, rect(0, 0, 0, 0))));
    QCOMPARE(leafIds(tree->root), expected);
    // A slot keeps its rectangle in two places, and the move into the gap has to take both along.
    // Moving only one would leave a rectangle beside a foreign entry.
    for (std::uint32_t i = 0; i < tree->root->count; ++i)
        QVERIFY(sameBits(tree->root->rects[i], tree->root->items[i].rect));
}

void tst_Engine::dissolveAndShrink_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QVector<int>>("expected");
    // The survivor of the dissolved leaf is appended to the other leaf, which becomes the root.
    QTest::newRow("first leaf, slot 0") << 0 << QVector<int>{1, 3, 2};
    QTest::newRow("first leaf, slot 1") << 2 << QVector<int>{1, 3, 0};
    QTest::newRow("second leaf, slot 0") << 1 << QVector<int>{0, 2, 3};
    QTest::newRow("second leaf, slot 1") << 3 << QVector<int>{0, 2, 1};
}

void tst_Engine::dissolveAndShrink()
{
    QFETCH(int, id);
    QFETCH(QVector<int>, expected);

    TreePtr tree = fiveTree();
    // Takes the first leaf from three entries to two, so both leaves are now at the minimum and
    // removing any entry dissolves the leaf that held it.
    QVERIFY(removeItem(tree.get(), fiveBoxes[4], entry(4, 0, fiveBoxes[4])));
    QCOMPARE(tree->root->level, 1);
    QCOMPARE(leafIds(tree->root->children[0]), (QVector<int>{0, 2}));
    QCOMPARE(leafIds(tree->root->children[1]), (QVector<int>{1, 3}));
    // Even ids lie in the first leaf and odd ids in the second, so this is the leaf that does not
    // lose the entry. It is recorded before the removal because its parent is gone afterwards.
    const TreeNode *survivor = tree->root->children[id % 2 == 0 ? 1 : 0];

    QVERIFY(removeItem(tree.get(), fiveBoxes[id], entry(id, 0, fiveBoxes[id])));
    // With entry 0 removed, its leaf is left with entry 2 alone and dissolves. Entry 2 goes to the
    // leaf {1, 3}, the root is down to one child, and that same node becomes the new root instead
    // of a copy.
    QCOMPARE(tree->root, survivor);
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(leafIds(tree->root), expected);
    QVERIFY(checkTree(tree.get()));
}

void tst_Engine::dissolvedInnerNodeMovesWhole()
{
    TreePtr tree = makeTree();
    // Each of the six nodes below the root holds exactly two branches, the minimum. One removed
    // entry therefore dissolves its leaf, and the loss of that leaf in turn dissolves the parent.
    TreeNode *leafA1 = makeLeaf({entry(10, 0, rect(0, 0, 1, 1)), entry(11, 0, rect(2, 0, 3, 1))});
    TreeNode *leafA2
            = makeLeaf({entry(12, 0, rect(0, 10, 1, 11)), entry(13, 0, rect(2, 10, 3, 11))});
    // Covers (20, 0, 23, 1). Taking in entry 11 at (2, 0, 3, 1) would raise its area from 3 to 21,
    // while the leaf above it would go from 3 to 21 * 11 = 231, so entry 11 ends up here.
    TreeNode *leafB1
            = makeLeaf({entry(20, 0, rect(20, 0, 21, 1)), entry(21, 0, rect(22, 0, 23, 1))});
    TreeNode *leafB2
            = makeLeaf({entry(22, 0, rect(20, 10, 21, 11)), entry(23, 0, rect(22, 10, 23, 11))});
    TreeNode *nodeB = makeInner({leafB1, leafB2});
    // The inner nodes are built from the leaves upward, so every cover is computed from children
    // that are already complete.
    replaceRoot(tree.get(), makeInner({makeInner({leafA1, leafA2}), nodeB}));
    QVERIFY(checkTree(tree.get()));
    QCOMPARE(tree->root->level, 2);

    // Leaf A1 drops to 1 and dissolves, then its parent A does; the root keeps only B.
    QVERIFY(removeItem(tree.get(), rect(0, 0, 1, 1), entry(10, 0, rect(0, 0, 1, 1))));
    // The root is left with B as its only child and gives way to it, so the height drops by one
    // and B is still the same node.
    QCOMPARE(tree->root, nodeB);
    QCOMPARE(nodeB->level, 1);
    QCOMPARE(nodeB->count, 3u);
    QCOMPARE(nodeB->children[0], leafB1);
    QCOMPARE(nodeB->children[1], leafB2);
    // A's other leaf went back at its own level, whole.
    QCOMPARE(nodeB->children[2], leafA2);
    QCOMPARE(leafIds(leafA2), (QVector<int>{12, 13}));
    // A1's survivor went back at level 0, to the leaf of least enlargement.
    QCOMPARE(leafIds(leafB1), (QVector<int>{20, 21, 11}));
    QVERIFY(checkTree(tree.get()));
    QCOMPARE(treeStats(tree.get()).entries, std::uint64_t(7));
}

void tst_Engine::removalMatchesTextbook_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("seed 11") << quint64(11);
    QTest::newRow("seed 12") << quint64(12);
}

void tst_Engine::removalMatchesTextbook()
{
    QFETCH(quint64, seed);

    // Two trees built alike; one removes with the engine, the other as plainly written.
    // They must agree on every result and stay the same tree, node for node, while
    // removals take keys stored more than once, pass other boxes than the entry's own,
    // dissolve nodes on several levels, shrink the root and empty the tree.
    GridEntries draw(seed);
    TreePtr engine = makeTree();
    TreePtr textbook = makeTree();
    HitList stored;
    // Both trees get the same entries in the same order, without which their shapes could not be
    // compared. The list of stored entries serves only to draw keys from.
    const auto insertBoth = [&](const IndexItem &item) {
        insertItem(engine.get(), item);
        insertItem(textbook.get(), item);
        stored.push_back(item);
    };
    for (int i = 0; i < 3000; ++i)
        insertBoth(draw.next());

    int removed = 0;
    int missed = 0;
    for (int step = 0; !stored.empty(); ++step) {
        // This refers into stored, which is replaced or grown further down. The removal therefore
        // works on the copies taken next and not on the reference.
        const IndexItem &some = stored[std::size_t(draw.below(int(stored.size())))];
        IndexItem key = some;
        Rect where = some.rect;
        switch (draw.below(8)) {
        case 0:
            where = draw.box(); // another box: may find another entry of the key, or none
            break;
        case 1:
            // Stored positions are 0 to 2, so adding 3 gives a key that cannot exist. Such steps
            // have to fail in both trees and leave both shapes alone.
            key = entry(some.id, some.pos + 3, some.rect); // a key not stored
            break;
        default:
            break;
        }
        const bool result = removeItem(engine.get(), where, key);
        // Both removals run before anything is compared, and the shapes are compared after
        // failures too, so a failed removal that rearranged nodes would be noticed.
        QCOMPARE(result, textbookRemove(textbook.get(), where, key));
        QVERIFY2(shapeOf(engine.get()) == shapeOf(textbook.get()),
                 qPrintable(QStringLiteral("step %1").arg(step)));
        if (result) {
            HitList left;
            // The list is read back from the tree. With repeated keys and a foreign box the
            // removal may have taken another entry than the one drawn, and only the tree knows
            // which.
            collectEntries(engine->root, left);
            stored = left;
            ++removed;
        } else {
            ++missed;
        }
        // Now and then the trees grow again in between.
        if (step % 50 == 0 && step < 4000) {
            for (int i = 0; i < 20; ++i)
                insertBoth(draw.next());
        }
    }
    QVERIFY(checkTree(engine.get()));
    QCOMPARE(engine->root->count, 0u);
    // The loop ends only when nothing is stored, so every insertion has been matched by a removal.
    // That is 3000 at the start and at least twenty more from step 0.
    QVERIFY(removed > 3000);
    // One step in eight asks for a key that is not stored, and others miss with a foreign box. The
    // bound makes sure that the failing path was tested often enough to mean something.
    QVERIFY(missed > 100);
}

void tst_Engine::rectDistanceSquared_data()
{
    QTest::addColumn<Rect>("r");
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::addColumn<double>("expected");

    const Rect r = rect(0, 0, 2, 1);
    QTest::newRow("inside") << r << 1.0 << 0.5 << 0.0;
    QTest::newRow("on border") << r << 2.0 << 0.25 << 0.0;
    QTest::newRow("on corner") << r << 0.0 << 1.0 << 0.0;
    QTest::newRow("left") << r << -3.0 << 0.5 << 9.0;
    QTest::newRow("above") << r << 1.0 << 3.0 << 4.0;
    QTest::newRow("beyond corner") << r << 5.0 << -4.0 << 25.0;
    QTest::newRow("point box") << rect(1, 1, 1, 1) << 4.0 << 5.0 << 25.0;
    // The x gap is 0 because 1e308 lies within the infinite strip, and the y gap is 5 - 1 = 4.
    // Only the gaps may enter the result, not the width of the box.
    QTest::newRow("infinite strip, finite gap") << rect(-Inf, 0, Inf, 1) << 1e308 << 5.0 << 16.0;
    // The point lies on the infinite bound, so the gap must come out as 0. Subtracting the two
    // infinities without comparing them first would give NaN, which cannot be ranked.
    QTest::newRow("infinite point inside infinite bound")
            << rect(0, 0, Inf, 1) << Inf << 0.5 << 0.0;
    QTest::newRow("infinite point outside") << r << Inf << 0.5 << Inf;
    QTest::newRow("both infinite, same side")
            << rect(-Inf, -Inf, -Inf, -Inf) << -Inf << -Inf << 0.0;
    QTest::newRow("both infinite, opposite sides") << rect(Inf, 0, Inf, 0) << -Inf << 0.0 << Inf;
    QTest::newRow("squared gap overflows") << r << 1e200 << 0.5 << Inf;
}

void tst_Engine::rectDistanceSquared()
{
    QFETCH(Rect, r);
    QFETCH(double, px);
    QFETCH(double, py);
    QFETCH(double, expected);
    QCOMPARE(KvEngine::rectDistanceSquared(r, px, py), expected);
}

void tst_Engine::nearest_data()
{
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::addColumn<uint>("k");
    QTest::addColumn<QVector<int>>("expected"); // id * 10 + pos, in hit order

    // From (5, 5): distance 0 for 3, 5, 9; 9 for (4,0), (4,1), 6, 7; then 2, 1, 8, 0.
    const QVector<int> all{30, 50, 90, 40, 41, 60, 70, 20, 10, 80, 0};
    QTest::newRow("k = 0") << 5.0 << 5.0 << 0u << QVector<int>{};
    // Three boxes contain the point and all are at distance 0, so asking for one gives three. Ties
    // with the last place are never cut.
    QTest::newRow("k = 1, inside three boxes") << 5.0 << 5.0 << 1u << all.mid(0, 3);
    QTest::newRow("k = 3") << 5.0 << 5.0 << 3u << all.mid(0, 3);
    QTest::newRow("k = 4, ties with the fourth") << 5.0 << 5.0 << 4u << all.mid(0, 7);
    QTest::newRow("k = 7") << 5.0 << 5.0 << 7u << all.mid(0, 7);
    QTest::newRow("k = 8") << 5.0 << 5.0 << 8u << all.mid(0, 8);
    QTest::newRow("k = count") << 5.0 << 5.0 << 11u << all;
    QTest::newRow("k past count") << 5.0 << 5.0 << 1000u << all;
    // The point is 5 to the left of entry 1 and 5 to the right of entry 5, so both have the
    // squared distance 25. The smaller id comes first.
    QTest::newRow("tie outside every box") << 15.0 << 0.5 << 1u << QVector<int>{10, 50};
    QTest::newRow("far point") << 1000.0 << 1000.0 << 1u << QVector<int>{0};
    QTest::newRow("NaN x") << NaN << 5.0 << 5u << QVector<int>{};
    QTest::newRow("NaN y") << 5.0 << NaN << 5u << QVector<int>{};
}

void tst_Engine::nearest()
{
    QFETCH(double, px);
    QFETCH(double, py);
    QFETCH(uint, k);
    QFETCH(QVector<int>, expected);

    TreePtr tree = makeTree();
    // The ids are deliberately out of order, so hits that merely follow storage order would not
    // match the expected order among ties. Key 4 occurs with two positions to test the second
    // criterion.
    const IndexItem items[] = {
            entry(5, 0, rect(0, 0, 10, 10)),     entry(3, 0, rect(4, 4, 6, 6)),
            entry(9, 0, rect(5, 5, 5, 5)),       entry(1, 0, rect(20, 0, 21, 1)),
            entry(7, 0, rect(5, 8, 5, 9)),       entry(2, 0, rect(5, -3, 6, -2)),
            entry(4, 0, rect(8, 5, 9, 6)),       entry(6, 0, rect(2, 5, 2, 6)),
            entry(8, 0, rect(-10, -10, -9, -9)), entry(0, 0, rect(30, 30, 31, 31)),
            entry(4, 1, rect(5, 2, 5, 2)),
    };
    for (const IndexItem &item : items)
        insertItem(tree.get(), item);
    QVERIFY(tree->root->level >= 1);

    HitList hits;
    NearestStats stats;
    searchNearest(tree->root, px, py, k, hits, &stats);
    QVector<int> keys;
    // Joins id and position into one readable number, so (4, 1) becomes 41 and is distinct from
    // (4, 0) as 40. This works because the positions here have one digit.
    for (const IndexItem &hit : hits)
        keys.append(hit.id * 10 + hit.pos);
    QCOMPARE(keys, expected);
    // For k = 0 or a NaN point the search has no reason to go past the root. Any real hit costs at
    // least one node on each level from the root down to a leaf.
    if (expected.isEmpty())
        QVERIFY(stats.nodesVisited <= 1);
    else
        QVERIFY(stats.nodesVisited >= std::uint64_t(tree->root->level + 1));
}

void tst_Engine::nearestInfiniteBounds_data()
{
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::newRow("origin") << 0.0 << 0.0;
    QTest::newRow("+inf x") << Inf << 0.0;
    QTest::newRow("-inf corner") << -Inf << -Inf;
    QTest::newRow("huge") << 1e300 << -1e300;
}

void tst_Engine::nearestInfiniteBounds()
{
    QFETCH(double, px);
    QFETCH(double, py);

    // Holds strips and boxes that are infinite on one side, on both or on all, and points at
    // infinity. Entries 2 and 3 have both bounds of an axis at the same infinity, where a careless
    // subtraction yields NaN.
    const HitList model = {
            entry(0, 0, rect(-Inf, 0, Inf, 1)),
            entry(1, 0, rect(0, -Inf, 1, Inf)),
            entry(2, 0, rect(-Inf, -Inf, -Inf, -Inf)),
            entry(3, 0, rect(Inf, Inf, Inf, Inf)),
            entry(4, 0, rect(1e300, 1e300, 1e300, 1e300)),
            entry(5, 0, rect(0, 0, 1, 1)),
            entry(6, 0, everything()),
            entry(7, 0, rect(-Inf, 5, -3, 6)),
            entry(8, 0, rect(2, 2, 3, 3)),
    };
    TreePtr tree = makeTree();
    for (const IndexItem &item : model)
        insertItem(tree.get(), item);
    QVERIFY(checkTree(tree.get()));

    // Runs through every k up to one past the number of entries, so each possible cut through the
    // tied groups is tried once.
    for (std::uint32_t k = 1; k <= model.size() + 1; ++k) {
        HitList hits;
        searchNearest(tree->root, px, py, k, hits);
        QVERIFY2(sequenceOf(hits) == sequenceOf(bruteNearest(model, px, py, k)),
                 qPrintable(QStringLiteral("k = %1").arg(k)));
    }
    HitList all;
    searchNearest(tree->root, px, py, std::uint32_t(model.size()), all);
    // Entries at an infinite distance still count as hits when k asks for them. None may drop out
    // because its distance is not finite.
    QCOMPARE(all.size(), model.size());
    for (const IndexItem &hit : all)
        QVERIFY(!std::isnan(KvEngine::rectDistanceSquared(hit.rect, px, py)));
}

void tst_Engine::nearestManyTies_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("seed 7") << quint64(7);
    QTest::newRow("seed 20261223") << quint64(20261223);
}

// Points inside hundreds of boxes, keys stored again under other boxes and under the same
// one, ties away from 0 on a grid: every hit and its order against brute force.
void tst_Engine::nearestManyTies()
{
    QFETCH(quint64, seed);
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> grid(0, 100);
    // Ids 0 to 40 with four positions make 164 keys for 3000 entries, so the tie rules on position
    // and bounds are needed all the time and not only in rare cases.
    std::uniform_int_distribution<int> key(0, 40);
    std::uniform_int_distribution<int> extent(0, 60);
    TreePtr tree = makeTree();
    HitList model;
    for (int i = 0; i < 3000; ++i) {
        const double x = grid(random);
        const double y = grid(random);
        // One in five large: a point lies inside many of them.
        const bool large = i % 5 == 0;
        const double w = large ? extent(random) : grid(random) % 3;
        const double h = large ? extent(random) : grid(random) % 3;
        IndexItem item = entry(key(random), key(random) % 4, box(x, y, x + w, y + h));
        // First true for i = 1, when the model already holds an entry, so back() has something to
        // return.
        if (i % 50 == 1)
            item = model.back(); // the same key and box again
        insertItem(tree.get(), item);
        model.push_back(item);
    }
    QVERIFY(checkTree(tree.get()));
    // From a single hit to more than the 3000 stored entries, so both small and very large result
    // lists are ordered and cut.
    const std::uint32_t ks[] = {1, 2, 10, 60, 500, 4000};
    std::size_t mostHits = 0;
    for (int q = 0; q < 60; ++q) {
        // Integer points and half steps: distances tie on the grid, also away from 0.
        const double px = grid(random) * 1.5 - 20;
        const double py = grid(random) * 1.5 - 20;
        for (std::uint32_t k : ks) {
            HitList hits;
            searchNearest(tree->root, px, py, k, hits);
            mostHits = std::max(mostHits, hits.size());
            QVERIFY2(sequenceOf(hits) == sequenceOf(bruteNearest(model, px, py, k)),
                     qPrintable(QStringLiteral("point (%1, %2), k = %3").arg(px).arg(py).arg(k)));
        }
    }
    // Enough ties that the sort of many hits runs, not only that of a few.
    QVERIFY(mostHits > 100);
}

void tst_Engine::nearestHugeDistances_data()
{
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::addColumn<uint>("k");
    QTest::addColumn<QVector<int>>("expected"); // ids in hit order

    // From (1e200, 0): entry 2 lies one ulp of 1e200 away on x and 1e100 on y (its squares
    // overflow, the distance does not); 1 lies 1e200 - 1e100 away and 0 1e200, apart by
    // less than doubles resolve there; 6 lies sqrt(1e400 + 1e600) away, 3 1e300 + 1e200;
    // 4 about DBL_MAX; 5 at infinity.
    QTest::newRow("far point, nearest beyond the squares' range")
            << 1e200 << 0.0 << 1u << QVector<int>{2};
    QTest::newRow("far point, apart by less than an ulp")
            << 1e200 << 0.0 << 2u << QVector<int>{2, 1};
    QTest::newRow("far point, all finite in order")
            << 1e200 << 0.0 << 6u << QVector<int>{2, 1, 0, 6, 3, 4};
    // The box of entry 2 reaches y = 1e200, so only the gap of one ulp on x is left and it is the
    // nearest by far.
    QTest::newRow("far on both axes") << 1e200 << 1e200 << 1u << QVector<int>{2};
    // From -DBL_MAX: 3 lies DBL_MAX - 1e300 away, 0 DBL_MAX, 1 and 2 past it.
    QTest::newRow("gaps past DBL_MAX") << -DBL_MAX << 0.0 << 3u << QVector<int>{3, 0, 1};
    QTest::newRow("gaps past DBL_MAX, all finite in order")
            << -DBL_MAX << 0.0 << 6u << QVector<int>{3, 0, 1, 2, 6, 4};
    QTest::newRow("at DBL_MAX") << DBL_MAX << 0.0 << 1u << QVector<int>{4};
    // The box of entry 5 holds the point, which puts it at distance 0. The other six are all
    // infinitely far and tie for second place, so k = 2 returns seven hits, the six in order of
    // id.
    QTest::newRow("infinite point: only infinite gaps tie at infinity")
            << Inf << 0.0 << 2u << QVector<int>{5, 0, 1, 2, 3, 4, 6};
}

void tst_Engine::nearestHugeDistances()
{
    QFETCH(double, px);
    QFETCH(double, py);
    QFETCH(uint, k);
    QFETCH(QVector<int>, expected);

    const HitList model = {
            entry(0, 0, rect(0, 0, 0, 0)),
            entry(1, 0, rect(1e100, 0, 1e100, 0)),
            entry(2, 0, rect(1e100, 1e100, std::nextafter(1e200, 0.0), 1e200)),
            entry(3, 0, rect(-1e300, 0, -1e300, 0)),
            entry(4, 0, rect(DBL_MAX, 0, DBL_MAX, 0)),
            entry(5, 0, rect(Inf, -Inf, Inf, Inf)),
            entry(6, 0, rect(0, 1e300, 0, 1e300)),
    };
    checkNearestIds(model, px, py, k, expected);
}

// From (-DBL_MIN, 1e-200): 5 holds the point; 1 lies DBL_MIN away on x, 3 about 1e-250,
// 2 1e-200 on y, 4 about 2. The squares of the three tiny gaps vanish in doubles.
void tst_Engine::nearestTinyDistances_data()
{
    QTest::addColumn<uint>("k");
    QTest::addColumn<QVector<int>>("expected"); // ids in hit order

    // Squared as doubles, the gaps of entries 1, 2 and 3 would all become 0 and tie with the box
    // that holds the point. Asking for one would then return four hits.
    QTest::newRow("k = 1: only the box that holds the point") << 1u << QVector<int>{5};
    QTest::newRow("k = 2: the gap of DBL_MIN next") << 2u << QVector<int>{5, 1};
    QTest::newRow("k = 3: 1e-250 before 1e-200") << 3u << QVector<int>{5, 1, 3};
    QTest::newRow("k = 5: all in order") << 5u << QVector<int>{5, 1, 3, 2, 4};
}

void tst_Engine::nearestTinyDistances()
{
    QFETCH(uint, k);
    QFETCH(QVector<int>, expected);

    // Stored in an order unlike that of the distances, so the expected sequence can only come from
    // comparing the tiny gaps.
    const HitList model = {
            entry(4, 0, rect(-1, 2, 1, 3)),     entry(2, 0, rect(-1, -1, 1, 0)),
            entry(1, 0, rect(0, -1, 1, 1)),     entry(5, 0, rect(-1, -1, 1, 1)),
            entry(3, 0, rect(1e-250, -1, 1, 1)),
    };
    checkNearestIds(model, -DBL_MIN, 1e-200, k, expected);
}

void tst_Engine::nearestVisitsFewNodes()
{
    std::mt19937_64 random(100000);
    std::uniform_real_distribution<double> place(0.0, 1000.0);
    std::uniform_real_distribution<double> size(0.0, 1.0);
    TreePtr tree = makeTree();
    HitList model;
    for (int i = 0; i < 100000; ++i) {
        const double x = place(random);
        const double y = place(random);
        const IndexItem item = entry(i, 0, box(x, y, x + size(random), y + size(random)));
        insertItem(tree.get(), item);
        model.push_back(item);
    }
    QVERIFY(checkTree(tree.get()));
    const TreeStats stats = treeStats(tree.get());

    const int queries = 200;
    std::uint64_t most = 0;
    std::uint64_t total = 0;
    for (int q = 0; q < queries; ++q) {
        const double px = place(random);
        const double py = place(random);
        // A fresh counter for each query, so the figures below are per search and the maximum is
        // that of one query.
        HitList hits;
        NearestStats visits;
        searchNearest(tree->root, px, py, 1, hits, &visits);
        QVERIFY(!hits.empty());
        most = std::max(most, visits.nodesVisited);
        total += visits.nodesVisited;
        // The brute force ranks all 100000 entries exactly for each query, so it runs on the first
        // ten only. The remaining queries just measure the number of visited nodes.
        if (q < 10)
            QVERIFY(sequenceOf(hits) == sequenceOf(bruteNearest(model, px, py, 1)));
    }
    // The casts match %llu, because std::uint64_t is plain unsigned long on some platforms.
    qInfo("k=1 on %llu entries (height %d, %llu nodes): nodes visited mean %.1f, max %llu over %d "
          "queries",
          static_cast<unsigned long long>(stats.entries), stats.height,
          static_cast<unsigned long long>(stats.nodes), double(total) / queries,
          static_cast<unsigned long long>(most), queries);
    // A generous limit that does not depend on one exact tree shape, but that a search without
    // pruning would exceed many times over on 100000 entries.
    QVERIFY(most < 200);
}

void tst_Engine::checkTreeDetectsFaults_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("expected");
    QTest::newRow("intact") << 0 << true;
    QTest::newRow("cover too large") << 1 << false;
    QTest::newRow("cover too small") << 2 << false;
    QTest::newRow("leaf rect differs from its entry") << 3 << false;
    QTest::newRow("underfull leaf") << 4 << false;
    QTest::newRow("overfull root") << 5 << false;
    QTest::newRow("level gap") << 6 << false;
    QTest::newRow("leaf with a child") << 7 << false;
    QTest::newRow("cover sign of zero only") << 8 << true;
}

void tst_Engine::checkTreeDetectsFaults()
{
    QFETCH(int, fault);
    QFETCH(bool, expected);

    TreePtr tree = fiveTree();
    TreeNode *root = tree->root;
    TreeNode *leaf0 = root->children[0];
    TreeNode *leaf1 = root->children[1];
    // The faults are written straight into a valid tree. This image and the copies below are what
    // the end of the test restores and compares against.
    const QByteArray intact = imageOf(tree.get());
    const Rect cover0 = root->rects[0];
    const Rect cover1 = root->rects[1];
    const Rect leafRect = leaf0->rects[1];

    switch (fault) {
    case 1:
        root->rects[0].max[0] += 1;
        break;
    case 2:
        // The cover of the second leaf now starts at 100.5 while its first entry starts at 100. A
        // search could miss that entry, which makes this worse than a cover that is merely too
        // large.
        root->rects[1].min[0] += 0.5;
        break;
    case 3:
        // Changes the slot's rectangle only, so it no longer matches the one inside the item. The
        // root's cover is off as a consequence, since it still ends at y = 1.
        leaf0->rects[1].max[1] = 5;
        break;
    case 4:
        leaf1->count = 1;
        break;
    case 5:
        // One more than a node may hold, and only two slots are filled. The count has to be
        // rejected before the check follows the children of the other three.
        root->count = 5;
        break;
    case 6:
        // The parent has level 1, so its children must have level 0. The levels have to fall by
        // exactly one per step for all the leaves to lie at the same depth.
        leaf1->level = -1;
        break;
    case 7:
        leaf0->children[0] = leaf1;
        break;
    case 8:
        // The value is still zero and equal under ==, so the tree is valid. The sign of a zero in
        // a cover depends on slot order alone, which removals change, so a check by bits would
        // reject proper trees.
        root->rects[0].min[0] = -0.0;
        break;
    default:
        break;
    }
    QCOMPARE(checkTree(tree.get()), expected);

    // Everything is restored whichever fault was set, because the tree is still to be destroyed:
    // freeing goes by count and children, and a count of 5 would lead into slots without a child.
    root->rects[0] = cover0;
    root->rects[1] = cover1;
    leaf0->rects[1] = leafRect;
    leaf1->count = 2;
    root->count = 2;
    leaf1->level = 0;
    // The image does not record the child pointers of leaves, so the comparison below would not
    // notice if this line were missing.
    leaf0->children[0] = nullptr;
    QVERIFY(imageOf(tree.get()) == intact);
}

void tst_Engine::debugStreaming()
{
    QString text;
    QDebug(&text) << rect(1, 2.5, 3, 4) << entry(7, -1, rect(0, 0, 1, 1));
    // QDebug puts a space after each streamed value, so the text ends in one that the expected
    // string does not have.
    QCOMPARE(text.trimmed(),
             QStringLiteral("Rect((1, 2.5), (3, 4)) IndexItem(7, -1, Rect((0, 0), (1, 1)))"));

    // The next QDebug appends to the string it is given, so without this the first text would
    // still stand in front.
    text.clear();
    TreeStats stats;
    stats.height = 2;
    stats.nodes = 3;
    stats.entries = 5;
    QDebug(&text) << stats;
    QCOMPARE(text.trimmed(), QStringLiteral("TreeStats(height=2, nodes=3, entries=5)"));
}

namespace {

// One seeded run of random insertions and removals on a tree and on a brute-force list of
// its entries; each step compares the two. Every step returns early through Qt Test's
// macros, so the caller checks QTest::currentTestFailed() after each.
class RandomRun
{
public:
    // Also sets the turning point in changeOnce: up to half of this number the tree mostly grows,
    // afterwards it mostly shrinks.
    static constexpr int operations = 6000;

    explicit RandomRun(quint64 seed) : m_random(seed) { }

    void changeOnce(int step);
    void checkTreeAgainstModel(int step, int heightBefore);
    void compareRegionQueries();
    void compareEntriesFound();
    void compareNearest();

    // The level of a leaf is 0, so a tree that is a single leaf has height 1, the same measure
    // that treeStats reports.
    int height() const { return m_tree->root->level + 1; }
    const HitList &model() const { return m_model; }

    // These counters do not influence the run. The caller prints them and checks that the seed
    // really led to a high tree and to root shrinks.
    int inserts = 0;
    int removals = 0;
    int failedRemovals = 0;
    int shrinks = 0;
    int maxHeight = 1;
    int maxEntries = 0;

private:
    double unit() { return m_unit(m_random); }
    // Needs n greater than 0. The remainder keeps the result below n even if the distribution
    // should round up to 1.0, in which case the product would be n itself.
    int below(int n) { return int(unit() * n) % n; }
    double coordinate() { return unit() * 2000.0 - 1000.0; }
    Rect randomBox();
    void randomPoint(double &px, double &py);
    void insertRandomEntry();
    void removeRandomEntry();

    // Looks at id and position only and returns every entry that shares them, as a removal may
    // take any one of these.
    static HitList entriesWithKey(const HitList &items, int id, int pos)
    {
        HitList found;
        for (const IndexItem &item : items) {
            if (item.id == id && item.pos == pos)
                found.push_back(item);
        }
        return found;
    }

    std::mt19937_64 m_random;
    std::uniform_real_distribution<double> m_unit{ 0.0, 1.0 };
    TreePtr m_tree = makeTree();
    // Must hold the same multiset of entries as the tree after each step. Only the insertion and
    // the removal below change it, each together with the tree.
    HitList m_model;
    // Entries removed since compareEntriesFound last ran. That method looks for them and then
    // empties the list.
    HitList m_removed;
};

// Corners in random order, normalised; points, segments, tiny, large, signed zeros.
Rect RandomRun::randomBox()
{
    const double x = coordinate();
    const double y = coordinate();
    switch (below(8)) {
    case 0:
        return box(x, y, x, y);
    case 1:
        return box(x, y, x - 30 * unit(), y);
    case 2:
        return box(x, y, x, y + 30 * unit());
    case 3:
        return box(x, y, x + 1e-9 * unit(), y - 1e-9 * unit());
    case 4:
        return box(x, y, x + 20 * (unit() - 0.5), y + 20 * (unit() - 0.5));
    case 5:
        return box(x, y, coordinate(), coordinate());
    case 6:
        // A flat box on the x axis with zeros of random sign. Boxes that differ only in such a
        // sign overlap in the same way but are different entries to keyOf, so a tree that changed
        // the sign of a stored zero would be caught.
        return box(below(2) ? -0.0 : 0.0, below(2) ? -0.0 : 0.0, 3 * unit() - 1.5,
                   below(2) ? -0.0 : 0.0);
    default:
        // Every eighth box or so lands in the same square with sides of 5. Against a range of 2000
        // this packs many overlapping boxes together, which gives large covers in common and ties
        // at distance 0.
        return box(5 * unit(), 5 * unit(), 5 * unit(), 5 * unit());
    }
}

// Inside a stored box half of the time, anywhere around the others.
void RandomRun::randomPoint(double &px, double &py)
{
    if (!m_model.empty() && below(2)) {
        const Rect &r = m_model[std::size_t(below(int(m_model.size())))].rect;
        // A point between the bounds of a stored box is at distance 0 from it, and from every
        // other box that covers the same place, so these points test ties.
        px = r.min[0] + (r.max[0] - r.min[0]) * unit();
        py = r.min[1] + (r.max[1] - r.min[1]) * unit();
    } else {
        // Reaches from -1200 to 1200, a little beyond the range of the corners, so some points lie
        // outside all the boxes.
        px = coordinate() * 1.2;
        py = coordinate() * 1.2;
    }
}

// Mostly insertions in the first half, mostly removals in the second.
void RandomRun::changeOnce(int step)
{
    const double insertShare = step <= operations / 2 ? 0.7 : 0.15;
    // With nothing stored an insertion is forced, because the removal draws an index below the
    // size of the model and cannot do so from an empty one.
    if (m_model.empty() || unit() < insertShare)
        insertRandomEntry();
    else
        removeRandomEntry();
}

void RandomRun::insertRandomEntry()
{
    IndexItem item;
    // One insertion in ten repeats an entry and one in ten reuses its key with a new box. The
    // others draw from 300 * 4 = 1200 keys, and so does any choice made while the model is empty.
    const int choice = below(10);
    if (choice == 0 && !m_model.empty()) {
        item = m_model[std::size_t(below(int(m_model.size())))]; // same key, same box
    } else if (choice == 1 && !m_model.empty()) {
        item = m_model[std::size_t(below(int(m_model.size())))]; // same key, new box
        item.rect = randomBox();
    } else {
        item = entry(below(300), below(4), randomBox());
    }
    insertItem(m_tree.get(), item);
    m_model.push_back(item);
    ++inserts;
}

// A stored entry by its own box, by another box, or a key that was never stored.
void RandomRun::removeRandomEntry()
{
    // Seven in ten removals use the entry's own box and must succeed, two use a random box and may
    // go either way, and one uses an id from 1000 up, beyond the 300 that are ever inserted, and
    // must fail.
    const int choice = below(10);
    IndexItem key;
    Rect where;
    if (choice < 7) {
        key = m_model[std::size_t(below(int(m_model.size())))];
        where = key.rect;
    } else if (choice < 9) {
        key = m_model[std::size_t(below(int(m_model.size())))];
        where = randomBox();
    } else {
        key = entry(1000 + below(50), 0, randomBox());
        where = key.rect;
    }
    // Taken before the removal, since the tree alone could not tell afterwards which of several
    // entries with this key has gone.
    const HitList before = entriesWithKey(m_model, key.id, key.pos);
    // The image walks the whole tree, so it is made only for the removals that are known to fail
    // and have to leave every node as it was.
    const QByteArray image = choice == 9 ? imageOf(m_tree.get()) : QByteArray();
    const bool result = removeItem(m_tree.get(), where, key);
    if (choice < 7)
        QVERIFY2(result, "an entry's own box always leads to it");
    if (choice == 9) {
        QVERIFY(!result);
        QVERIFY(imageOf(m_tree.get()) == image);
    }

    // Exactly one entry with the key is gone on success, none on failure.
    HitList all;
    collectEntries(m_tree->root, all);
    const std::vector<EntryKey> expectedBefore = sortedKeys(before);
    const std::vector<EntryKey> after = sortedKeys(entriesWithKey(all, key.id, key.pos));
    // Compares the tree's entries with this key against the model's from before the removal, so
    // both losing two and losing none on success would show.
    QCOMPARE(after.size() + (result ? 1 : 0), expectedBefore.size());
    if (!result) {
        ++failedRemovals;
        return;
    }
    std::vector<EntryKey> gone;
    // Works on sorted input and respects repetitions: {A, A, B} without {A, B} leaves one A. That
    // names the removed entry even when the same one was stored twice.
    std::set_difference(expectedBefore.begin(), expectedBefore.end(), after.begin(), after.end(),
                        std::back_inserter(gone));
    QCOMPARE(gone.size(), std::size_t(1));
    const auto it = std::find_if(m_model.begin(), m_model.end(),
                                 [&](const IndexItem &m) { return keyOf(m) == gone.front(); });
    QVERIFY(it != m_model.end());
    // The entry is copied before the erase, which invalidates the iterator. Where the model holds
    // several that are alike in every bit, it does not matter which one goes.
    m_removed.push_back(*it);
    m_model.erase(it);
    ++removals;
}

void RandomRun::checkTreeAgainstModel(int step, int heightBefore)
{
    QVERIFY2(checkTree(m_tree.get()), qPrintable(QStringLiteral("step %1").arg(step)));
    const TreeStats stats = treeStats(m_tree.get());
    QCOMPARE(stats.entries, std::uint64_t(m_model.size()));
    // The caller measures the height before the change, as the tree no longer shows it. Only a
    // removal can make the root give way to its child.
    if (stats.height < heightBefore)
        ++shrinks;
    maxHeight = std::max(maxHeight, stats.height);
    maxEntries = std::max(maxEntries, int(m_model.size()));
}

// Region queries against brute force, as multisets of entries.
void RandomRun::compareRegionQueries()
{
    for (int q = 0; q < 12; ++q) {
        // The first query takes in the whole plane, so every round compares the complete content
        // once, whatever the random boxes hit.
        const Rect query = q == 0 ? everything() : randomBox();
        HitList intersected;
        HitList contained;
        searchIntersected(m_tree->root, query, intersected);
        searchContained(m_tree->root, query, contained);
        HitList bruteIntersected;
        HitList bruteContained;
        for (const IndexItem &item : m_model) {
            if (KvEngine::overlaps(query, item.rect))
                bruteIntersected.push_back(item);
            if (KvEngine::contains(query, item.rect))
                bruteContained.push_back(item);
        }
        // Sorted before comparison, because the model keeps the order of insertion and the tree
        // that of its slots. The order of hits is checked in regionSearchOrder.
        QVERIFY(sortedKeys(intersected) == sortedKeys(bruteIntersected));
        QVERIFY(sortedKeys(contained) == sortedKeys(bruteContained));
    }
}

// Every stored entry is found with its own box; removed ones only as often as still stored.
void RandomRun::compareEntriesFound()
{
    const std::vector<EntryKey> stored = sortedKeys(m_model);
    HitList probes = m_model;
    // Removed entries are looked for as well. If a copy was left behind in the tree it would turn
    // up here, under the very box it was stored with.
    probes.insert(probes.end(), m_removed.begin(), m_removed.end());
    for (const IndexItem &probe : probes) {
        HitList hits;
        searchIntersected(m_tree->root, probe.rect, hits);
        const EntryKey key = keyOf(probe);
        const auto found = std::count_if(hits.begin(), hits.end(),
                                         [&](const IndexItem &hit) { return keyOf(hit) == key; });
        // The width of the range is the number of copies still stored. An entry stored twice and
        // removed once must be found exactly once, and one that is gone zero times.
        const auto range = std::equal_range(stored.begin(), stored.end(), key);
        QCOMPARE(std::ptrdiff_t(found), std::distance(range.first, range.second));
    }
    m_removed.clear();
}

// Nearest answers equal the brute-force ranking, ties and order included.
void RandomRun::compareNearest()
{
    for (int q = 0; q < 8; ++q) {
        double px;
        double py;
        randomPoint(px, py);
        // The last two ask for exactly all the entries and for more than there are. If the model
        // is empty the former is 0, for which both sides give an empty result.
        const std::uint32_t ks[] = { 1, 2, 3, 5, 16, std::uint32_t(m_model.size()),
                                     std::uint32_t(m_model.size() + 3) };
        const std::uint32_t k = ks[below(7)];
        HitList hits;
        searchNearest(m_tree->root, px, py, k, hits);
        QVERIFY(sequenceOf(hits) == sequenceOf(bruteNearest(m_model, px, py, k)));
    }
}

} // namespace

void tst_Engine::packedKeyOrdersAsPair()
{
    // The ends of the range and the values around 0, where a packing that keeps the sign bit as it
    // is would rank negative numbers above positive ones, or a negative position would spill into
    // the id.
    const std::int32_t values[] = {std::numeric_limits<std::int32_t>::min(), -2, -1, 0, 1, 2,
                                   std::numeric_limits<std::int32_t>::max()};
    for (std::int32_t idA : values) {
        for (std::int32_t posA : values) {
            const std::uint64_t a = packedKey(idA, posA);
            QCOMPARE(idOfKey(a), idA);
            QCOMPARE(posOfKey(a), posA);
            for (std::int32_t idB : values) {
                for (std::int32_t posB : values) {
                    // std::pair compares the id first and the position only if the ids are equal.
                    // The packed keys must give the same answer with one unsigned comparison, for
                    // all 49 times 49 combinations.
                    const bool pairLess = std::make_pair(idA, posA) < std::make_pair(idB, posB);
                    QCOMPARE(a < packedKey(idB, posB), pairLess);
                }
            }
        }
    }
}

// Keys that differ only in some bytes, in the low or high word: the radix passes skip the
// others and must still give std::sort's order, at every size around the cut-over.
void tst_Engine::keySort_data()
{
    QTest::addColumn<quint64>("highMask");
    QTest::addColumn<quint64>("lowMask");
    QTest::newRow("all bytes") << ~quint64(0) << ~quint64(0);
    QTest::newRow("low byte of the low word") << quint64(0) << quint64(0xff);
    // The first word varies in its lowest byte and the second in its highest, so the passes that
    // do work lie next to each other at the border between the words.
    QTest::newRow("top byte of each word") << quint64(0xff) << 0xff00000000000000ull;
    QTest::newRow("one bit of the high word") << quint64(0x100) << quint64(0);
    // No byte differs at all, so every pass can be skipped. The data must then still end up in the
    // first array and not in the spare one.
    QTest::newRow("all equal") << quint64(0) << quint64(0);
}

void tst_Engine::keySort()
{
    QFETCH(quint64, highMask);
    QFETCH(quint64, lowMask);
    std::mt19937_64 random(7);
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    // Word 0 is the more significant one, which matches the order of std::pair that the expected
    // result is sorted by.
    const auto word = [](const Pair &p, std::size_t w) { return w == 0 ? p.first : p.second; };
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(17),
                          RadixSortFrom - 1, RadixSortFrom, RadixSortFrom + 1,
                          2 * RadixSortFrom, std::size_t(1000)}) {
        std::vector<Pair> pairs(n);
        std::vector<std::uint64_t> keys(n);
        for (std::size_t i = 0; i < n; ++i) {
            pairs[i] = {random() & highMask, random() & lowMask};
            // The single keys reuse the second word of the pairs, so in rows whose low mask is 0
            // they are all equal.
            keys[i] = pairs[i].second;
        }
        std::vector<Pair> expected = pairs;
        std::sort(expected.begin(), expected.end());
        // The sorts need a second array of the same length to move elements through. What it holds
        // afterwards does not matter.
        std::vector<Pair> spare(n);
        sortByWords<2>(pairs.data(), spare.data(), n, word);
        QVERIFY2(pairs == expected, qPrintable(QStringLiteral("pairs, size %1").arg(n)));
        // The radix sort is also called directly, so it is tested at small sizes as well, where
        // the sort above may choose another method. It gets the expected result reversed, with
        // every pair of unequal elements in the wrong order.
        std::vector<Pair> radix = expected;
        std::reverse(radix.begin(), radix.end());
        radixSortByWords<2>(radix.data(), spare.data(), n, word);
        QVERIFY2(radix == expected, qPrintable(QStringLiteral("radix, size %1").arg(n)));

        std::vector<std::uint64_t> expectedKeys = keys;
        std::sort(expectedKeys.begin(), expectedKeys.end());
        std::vector<std::uint64_t> spareKeys(n);
        sortKeys(keys.data(), spareKeys.data(), n);
        QVERIFY2(keys == expectedKeys, qPrintable(QStringLiteral("keys, size %1").arg(n)));
    }
}

void tst_Engine::randomisedAgainstModel_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("seed 1") << quint64(1);
    QTest::newRow("seed 20240607") << quint64(20240607);
    QTest::newRow("seed 987654321") << quint64(987654321);
}

void tst_Engine::randomisedAgainstModel()
{
    QFETCH(quint64, seed);
    RandomRun run(seed);
    for (int step = 1; step <= RandomRun::operations; ++step) {
        // Taken before the change because checkTreeAgainstModel counts a root shrink by comparing
        // the height after it with this one.
        const int heightBefore = run.height();
        run.changeOnce(step);
        if (QTest::currentTestFailed())
            return;
        run.checkTreeAgainstModel(step, heightBefore);
        if (QTest::currentTestFailed())
            return;
        // The tree is checked after every step, but the costly comparisons against brute force run
        // at each hundredth. The second condition keeps the final state covered should the number
        // of operations stop being a multiple of 100.
        if (step % 100 != 0 && step != RandomRun::operations)
            continue;

        run.compareRegionQueries();
        if (QTest::currentTestFailed())
            return;
        run.compareEntriesFound();
        if (QTest::currentTestFailed())
            return;
        run.compareNearest();
        if (QTest::currentTestFailed())
            return;
    }

    qInfo("seed %llu: %d operations (%d insertions, %d removals, %d removals that found nothing), "
          "largest height %d, most entries %d, root shrinks %d, final entries %d",
          static_cast<unsigned long long>(seed), RandomRun::operations, run.inserts, run.removals,
          run.failedRemovals, run.maxHeight, run.maxEntries, run.shrinks, int(run.model().size()));
    // Conditions on the run itself, not on single results: a seed that built only a low tree or
    // never shrank the root would pass everything above without having tested those cases.
    QVERIFY(run.maxHeight >= 5);
    QVERIFY(run.shrinks > 0);
}

// Runs the tests under a QCoreApplication, so no display is needed. The include after it brings in
// the generated meta-object code, which a Q_OBJECT class defined in a source file needs.
QTEST_GUILESS_MAIN(tst_Engine)
#include "tst_engine.moc"
