// The engine's insertion: subtree choice and the quadratic split.

#include "kvenginetest.h"

// Pins how an insertion shapes the tree: which child takes a new entry, how five entries are
// divided when a leaf of four overflows, and how ties and NaN are decided. Some tests insert
// through the tree and read back its nodes; others build nodes by hand so that the choice of a
// child can be seen alone. The last one fills and empties a tree with extreme coordinates,
// comparing it with a plain list of the same entries.
class tst_EngineInsertion : public QObject
{
    Q_OBJECT

private slots:
    // Insertion and split
    void insertFourThenFifth();
    void splitPartition_data();
    void splitPartition();
    void pickBranchRule_data();
    void pickBranchRule();
    void chooseSubtreeInTree();
    void nonFiniteCoordinatesKeepTreeValid();
};

// A leaf takes four entries in insertion order. The fifth splits it and puts a new root above, so
// the tree grows at the top and the old root becomes a child.
void tst_EngineInsertion::insertFourThenFifth()
{
    TreePtr tree = makeTree();
    TreeNode *firstRoot = tree->root;
    for (int id = 0; id < 4; ++id)
        insertItem(tree.get(), entry(id, 10 + id, fiveBoxes[id]));
    QCOMPARE(tree->root, firstRoot);
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(leafIds(tree->root), (QVector<int>{0, 1, 2, 3}));
    for (int id = 0; id < 4; ++id) {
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
    // Slot i of an inner node holds the cover of child i, so both covers must match the divided
    // entries.
    QVERIFY2(sameBits(root->rects[0], rect(0, 0, 3, 1)), qPrintable(describe(root->rects[0])));
    QVERIFY2(sameBits(root->rects[1], rect(100, 0, 102, 1)), qPrintable(describe(root->rects[1])));
    QVERIFY(checkTree(tree.get()));
}

// The last row traced: seeds 2 and 4 waste 10, the most. Box 1 grows group 0 by 7 and group 1 by
// 4, the largest difference, and joins group 1, whose cover becomes (10, 0, 12, 2). Box 0 now
// costs 4 or 2 and box 3 costs 4 or 6, both a difference of 2. Box 3 goes first, to group 0 with
// its single entry; that cover, (5, 0, 9, 1), already holds box 0, which follows at no cost.
void tst_EngineInsertion::splitPartition_data()
{
    QTest::addColumn<QVector<Rect>>("boxes");
    QTest::addColumn<QVector<int>>("kept");
    QTest::addColumn<QVector<int>>("moved");

    // With identical boxes the geometry decides nothing, so the result shows the tie rules alone.
    // In the first row 4 goes to group 1, which would otherwise keep a single entry.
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
    // The corners are finite, but 2e300 * 2e300 overflows to Inf, and Inf - Inf gives NaN. Then 2
    // goes to group 0 at counts 1 and 1, 3 to group 1 at 2 and 1, and 4 to group 0 at 2 and 2.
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

void tst_EngineInsertion::splitPartition()
{
    QFETCH(QVector<Rect>, boxes);
    QFETCH(QVector<int>, kept);
    QFETCH(QVector<int>, moved);

    TreePtr tree = makeTree();
    for (int id = 0; id < 5; ++id)
        insertItem(tree.get(), entry(id, 0, boxes[id]));
    const TreeNode *root = tree->root;
    QCOMPARE(root->level, 1);
    QCOMPARE(root->count, 2u);
    QCOMPARE(leafIds(root->children[0]), kept);
    QCOMPARE(leafIds(root->children[1]), moved);
    QVERIFY(checkTree(tree.get()));

    // Whatever the split did with infinite or NaN areas, the covers must still lead a search to
    // each entry by its own box.
    for (int id = 0; id < 5; ++id) {
        HitList hits;
        searchIntersected(tree.get(), boxes[id], hits);
        QVERIFY(idsOf(hits).contains(id));
    }
}

void tst_EngineInsertion::pickBranchRule_data()
{
    QTest::addColumn<QVector<Rect>>("slotRects");
    QTest::addColumn<Rect>("r");
    QTest::addColumn<int>("expected");

    QTest::newRow("least enlargement") << QVector<Rect>{rect(0, 0, 10, 10), rect(20, 20, 21, 21)}
                                       << rect(19, 19, 19.5, 19.5) << 1;
    QTest::newRow("no enlargement, smaller area")
            << QVector<Rect>{rect(0, 0, 10, 10), rect(0, 0, 5, 5)} << rect(1, 1, 2, 2) << 1;
    QTest::newRow("no enlargement, equal area, lower slot")
            << QVector<Rect>{rect(0, 0, 10, 10), rect(-1, -1, 9, 9)} << rect(1, 1, 2, 2) << 0;
    // Both slots grow by 1: from 2 to 3 and from 0.5 to 1.5. The smaller area before growth, 0.5,
    // decides.
    QTest::newRow("equal enlargement, smaller area")
            << QVector<Rect>{rect(0, 0, 2, 1), rect(3, 0, 3.5, 1)} << rect(2, 0, 3, 1) << 1;
    QTest::newRow("full tie, lower slot")
            << QVector<Rect>{rect(0, 0, 1, 1), rect(5, 5, 6, 6), rect(0, 0, 1, 1)}
            << rect(2, 2, 3, 3) << 0;
    // Slots 2 and 3 need no growth, and area 9 beats 16, so the scan must not stop at the first
    // slot that fits.
    QTest::newRow("last slot wins")
            << QVector<Rect>{rect(0, 0, 1, 1), rect(0, 0, 2, 2), rect(0, 0, 4, 4), rect(0, 0, 3, 3)}
            << rect(2.5, 2.5, 2.6, 2.6) << 3;
    // Growth of slot 0 is Inf - Inf = NaN, and 0 < NaN is false, so slot 1 cannot replace it
    // although it needs no growth.
    QTest::newRow("NaN increase in slot 0 stays")
            << QVector<Rect>{rect(-Inf, 0, Inf, 1), rect(0, 0, 1, 1)} << rect(0.2, 0.2, 0.3, 0.3)
            << 0;
    QTest::newRow("NaN increase never replaces")
            << QVector<Rect>{rect(0, 0, 1, 1), rect(-Inf, 0, Inf, 1)} << rect(5, 5, 6, 6) << 0;
}

void tst_EngineInsertion::pickBranchRule()
{
    QFETCH(QVector<Rect>, slotRects);
    QFETCH(Rect, r);
    QFETCH(int, expected);

    TreeNode *node = newNode(1);
    // Fills rectangles without children, which is enough for the choice. A row must not list more
    // than the four a node holds, as nothing here checks it.
    for (const Rect &slot : slotRects)
        node->rects[node->count++] = slot;
    QCOMPARE(int(pickBranch(r, node)), expected);
    node->count = 0; // no children to free
    freeNode(node);
}

void tst_EngineInsertion::chooseSubtreeInTree()
{
    TreePtr tree = makeTree();
    // The covers are (0, 0, 10, 10) and (2, 2, 6, 6). Both leaves end with three entries, so
    // neither splits and the two pointers stay good for the checks.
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

void tst_EngineInsertion::nonFiniteCoordinatesKeepTreeValid()
{
    std::mt19937_64 random(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // 1e154 squared still fits a double, but a side from -1e154 to 1e154 gives 4e308, which
    // overflows, so finite boxes reach infinite areas too.
    const double extremes[] = {Inf, -Inf, 1e300, -1e300, 1e154, -1e154, 0.0};
    auto coordinate = [&]() {
        if (unit(random) < 0.25)
            return extremes[std::size_t(unit(random) * 7) % 7];
        return unit(random) * 200.0 - 100.0;
    };

    TreePtr tree = makeTree();
    HitList model;
    for (int i = 0; i < 400; ++i) {
        // The compiler chooses the order in which these four arguments are drawn, so the boxes may
        // differ between builds; the checks below must not rely on particular ones.
        const IndexItem item
                = entry(i, i % 3, box(coordinate(), coordinate(), coordinate(), coordinate()));
        insertItem(tree.get(), item);
        model.push_back(item);
        QVERIFY2(checkTree(tree.get()), qPrintable(QString::number(i)));
    }
    // Three levels of four slots hold at most 64 entries, so 400 need more; the bound confirms
    // that inner nodes were split as well.
    QVERIFY(treeStats(tree.get()).height >= 4);

    for (const IndexItem &item : model) {
        HitList hits;
        searchIntersected(tree.get(), item.rect, hits);
        const EntryKey key = keyOf(item);
        QVERIFY(std::any_of(hits.begin(), hits.end(),
                            [&](const IndexItem &hit) { return keyOf(hit) == key; }));
    }

    // With infinite coordinates many distances are not finite, yet the order must equal the
    // brute-force ranking, up to k = 400, the whole list.
    const double points[][2] = {{0, 0}, {Inf, 0}, {-Inf, -Inf}, {1e300, -1e300}};
    for (const auto &point : points) {
        for (std::uint32_t k : {1u, 7u, 400u}) {
            HitList hits;
            searchNearest(tree.get(), point[0], point[1], k, hits);
            QVERIFY(sequenceOf(hits)
                    == sequenceOf(KvBruteForce::nearest(model, point[0], point[1], k)));
        }
    }

    // Removing everything with its own box succeeds every time.
    std::shuffle(model.begin(), model.end(), random);
    for (const IndexItem &item : model) {
        QVERIFY(removeItem(tree.get(), item.rect, item));
        QVERIFY(checkTree(tree.get()));
    }
    // An emptied tree keeps a root, a leaf without entries.
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(tree->root->count, 0u);
}

QTEST_GUILESS_MAIN(tst_EngineInsertion)
#include "tst_engineinsertion.moc"
