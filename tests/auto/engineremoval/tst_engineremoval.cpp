// The engine's removal by item key: dissolving, shrinking and the textbook's result.

#include "kvenginetest.h"

class tst_EngineRemoval : public QObject
{
    Q_OBJECT

private slots:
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
};

void tst_EngineRemoval::removeMissingLeavesTreeUnchanged_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<Rect>("r");

    QTest::newRow("key not stored") << 99 << everything();
    QTest::newRow("rectangle misses every cover") << 1 << rect(500, 500, 501, 501);
    QTest::newRow("rectangle misses the entry's cover") << 1 << rect(0, 0, 3, 1);
    QTest::newRow("one ulp below every cover")
            << 1 << rect(100, -1, 101, std::nextafter(0.0, -1.0));
}

void tst_EngineRemoval::removeMissingLeavesTreeUnchanged()
{
    QFETCH(int, id);
    QFETCH(Rect, r);

    TreePtr tree = fiveTree();
    for (int i = 5; i < 30; ++i)
        insertItem(tree.get(), entry(i, 0, rect(i * 3, 5, i * 3 + 1, 6)));
    QVERIFY(tree->root->level >= 2);
    const QByteArray before = imageOf(tree.get());
    QVERIFY(!removeItem(tree.get(), r, entry(id, 0, r)));
    QVERIFY(imageOf(tree.get()) == before);

    // The entry's own box finds it.
    QVERIFY(removeItem(tree.get(), fiveBoxes[1], entry(1, 0, fiveBoxes[1])));
    QVERIFY(checkTree(tree.get()));
}

void tst_EngineRemoval::removeFromLeafRootIgnoresRect()
{
    TreePtr tree = makeTree();
    for (int id = 0; id < 3; ++id)
        insertItem(tree.get(), entry(id, 4, rect(id, id, id + 1, id + 1)));
    QVERIFY(!removeItem(tree.get(), everything(), entry(1, 5, everything())));
    QVERIFY(removeItem(tree.get(), rect(900, 900, 901, 901), entry(1, 4, rect(0, 0, 0, 0))));
    QCOMPARE(leafIds(tree->root), (QVector<int>{0, 2}));
}

void tst_EngineRemoval::removeKeyStoredTwice()
{
    TreePtr tree = makeTree();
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

void tst_EngineRemoval::removeLastEntryOfLeafRoot()
{
    TreePtr tree = makeTree();
    TreeNode *root = tree->root;
    insertItem(tree.get(), entry(3, 3, rect(1, 1, 2, 2)));
    QVERIFY(removeItem(tree.get(), rect(1, 1, 2, 2), entry(3, 3, rect(1, 1, 2, 2))));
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

void tst_EngineRemoval::removeSlotOrder_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<QVector<int>>("expected");
    QTest::newRow("first") << 0 << QVector<int>{3, 1, 2};
    QTest::newRow("second") << 1 << QVector<int>{0, 3, 2};
    QTest::newRow("last") << 3 << QVector<int>{0, 1, 2};
}

void tst_EngineRemoval::removeSlotOrder()
{
    QFETCH(int, slot);
    QFETCH(QVector<int>, expected);

    TreePtr tree = makeTree();
    for (int id = 0; id < 4; ++id)
        insertItem(tree.get(), entry(id, 0, rect(id, 0, id + 0.5, 1)));
    QVERIFY(removeItem(tree.get(), rect(slot, 0, slot, 0), entry(slot, 0, rect(0, 0, 0, 0))));
    QCOMPARE(leafIds(tree->root), expected);
    for (std::uint32_t i = 0; i < tree->root->count; ++i)
        QVERIFY(sameBits(tree->root->rects[i], tree->root->items[i].rect));
}

void tst_EngineRemoval::dissolveAndShrink_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QVector<int>>("expected");
    // The survivor of the dissolved leaf is appended to the other leaf, which becomes the root.
    QTest::newRow("first leaf, slot 0") << 0 << QVector<int>{1, 3, 2};
    QTest::newRow("first leaf, slot 1") << 2 << QVector<int>{1, 3, 0};
    QTest::newRow("second leaf, slot 0") << 1 << QVector<int>{0, 2, 3};
    QTest::newRow("second leaf, slot 1") << 3 << QVector<int>{0, 2, 1};
}

void tst_EngineRemoval::dissolveAndShrink()
{
    QFETCH(int, id);
    QFETCH(QVector<int>, expected);

    TreePtr tree = fiveTree();
    QVERIFY(removeItem(tree.get(), fiveBoxes[4], entry(4, 0, fiveBoxes[4])));
    QCOMPARE(tree->root->level, 1);
    QCOMPARE(leafIds(tree->root->children[0]), (QVector<int>{0, 2}));
    QCOMPARE(leafIds(tree->root->children[1]), (QVector<int>{1, 3}));
    const TreeNode *survivor = tree->root->children[id % 2 == 0 ? 1 : 0];

    QVERIFY(removeItem(tree.get(), fiveBoxes[id], entry(id, 0, fiveBoxes[id])));
    QCOMPARE(tree->root, survivor);
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(leafIds(tree->root), expected);
    QVERIFY(checkTree(tree.get()));
}

void tst_EngineRemoval::dissolvedInnerNodeMovesWhole()
{
    TreePtr tree = makeTree();
    TreeNode *leafA1 = makeLeaf({entry(10, 0, rect(0, 0, 1, 1)), entry(11, 0, rect(2, 0, 3, 1))});
    TreeNode *leafA2
            = makeLeaf({entry(12, 0, rect(0, 10, 1, 11)), entry(13, 0, rect(2, 10, 3, 11))});
    TreeNode *leafB1
            = makeLeaf({entry(20, 0, rect(20, 0, 21, 1)), entry(21, 0, rect(22, 0, 23, 1))});
    TreeNode *leafB2
            = makeLeaf({entry(22, 0, rect(20, 10, 21, 11)), entry(23, 0, rect(22, 10, 23, 11))});
    TreeNode *nodeB = makeInner({leafB1, leafB2});
    replaceRoot(tree.get(), makeInner({makeInner({leafA1, leafA2}), nodeB}));
    QVERIFY(checkTree(tree.get()));
    QCOMPARE(tree->root->level, 2);

    // Leaf A1 drops to 1 and dissolves, then its parent A does; the root keeps only B.
    QVERIFY(removeItem(tree.get(), rect(0, 0, 1, 1), entry(10, 0, rect(0, 0, 1, 1))));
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

void tst_EngineRemoval::removalMatchesTextbook_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("seed 11") << quint64(11);
    QTest::newRow("seed 12") << quint64(12);
}

void tst_EngineRemoval::removalMatchesTextbook()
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
        const IndexItem &some = stored[std::size_t(draw.below(int(stored.size())))];
        IndexItem key = some;
        Rect where = some.rect;
        switch (draw.below(8)) {
        case 0:
            where = draw.box(); // another box: may find another entry of the key, or none
            break;
        case 1:
            key = entry(some.id, some.pos + 3, some.rect); // a key not stored
            break;
        default:
            break;
        }
        const bool result = removeItem(engine.get(), where, key);
        QCOMPARE(result, textbookRemove(textbook.get(), where, key));
        QVERIFY2(shapeOf(engine.get()) == shapeOf(textbook.get()),
                 qPrintable(QStringLiteral("step %1").arg(step)));
        if (result) {
            HitList left;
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
    QVERIFY(removed > 3000);
    QVERIFY(missed > 100);
}

QTEST_GUILESS_MAIN(tst_EngineRemoval)
#include "tst_engineremoval.moc"
